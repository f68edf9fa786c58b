/*
 * Keeps the cache database tied to one signed-in user. The recorded owner is read without a
 * transaction first, and only a missing or different owner leads to an immediate transaction that
 * reads again, clears the registered tables if someone else was recorded, writes the new owner and
 * commits. Folders of copied files are emptied only after that commit. The overload taking just a
 * user id finds the real database and folders and leaves the database work to the other one.
 */
#include "auth/account_owner.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "db/cache_db.h"
#include "db/connection.h"
#include "log/log.h"
#include "media/retry_stage.h"
#include "sys/os_error.h"

namespace qm::auth::account_owner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccountOwnerLog = "auth::account_owner";

// Every SQL failure here passes through this, so the step name tells which statement group failed:
// "read" gives the context "account_owner read".
error::AppError sql_error(std::string_view step, const db::SqlError& e) {
  return e.app(fmt::format("account_owner {}", step));
}

// An empty optional means the table has no row, which is a normal first run and not an error.
// Failures to prepare, step or read the column come back as errors, so they are never mistaken for
// "no owner yet".
error::Result<std::optional<std::string>> read_owner(db::Connection& conn) {
  auto st = conn.prepare("SELECT user_id FROM account_owner LIMIT 1");
  if (!st) return error::fail(sql_error("read", st.error()));
  auto row = st->step();
  if (!row) return error::fail(sql_error("read", row.error()));
  if (!*row) return std::optional<std::string>{};
  auto id = st->row().get<std::string>(0);
  if (!id) return error::fail(sql_error("read", id.error()));
  return std::optional<std::string>(std::move(*id));
}

// Deleting before inserting keeps the table at one row, which the LIMIT 1 read relies on. The two
// statements are atomic only inside the caller's transaction.
error::Result<void> write_owner(db::Connection& conn, std::string_view user_id) {
  if (auto r = conn.exec("DELETE FROM account_owner"); !r) return error::fail(sql_error("write", r.error()));
  auto st = conn.prepare("INSERT INTO account_owner(user_id) VALUES (?1)");
  if (!st) return error::fail(sql_error("write", st.error()));
  if (auto b = st->bind(1, user_id); !b) return error::fail(sql_error("write", b.error()));
  if (auto r = st->run(); !r) return error::fail(sql_error("write", r.error()));
  return {};
}

// Removes everything inside `dir` (links themselves, never their targets).
void empty_folder(const fs::path& dir) {
  // The error_code overloads keep file system errors from throwing; each failed removal is logged
  // and the loop goes on to the next entry.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that was never created has nothing to remove, so it is passed over without a
    // warning.
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn(kAccountOwnerLog, "account_owner: cannot list a folder of copies",
                {{"dir", dir.string()}, {"error", ec.message()}});
    }
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (remove_ec) {
      log::warn(kAccountOwnerLog, "account_owner: cannot remove a copy",
                {{"path", it->path().string()}, {"error", remove_ec.message()}});
    }
    if (ec) break;
  }
}

// Builds the log value: tables a with 3 rows and b with 0 give "a=3,b=0", and no tables give an
// empty string.
std::string tables_text(const std::vector<user_scoped_state::ClearedTable>& tables) {
  std::string out;
  for (const auto& t : tables) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}={}", t.table, t.rows);
  }
  return out;
}

}  // namespace

error::Result<Outcome> reconcile(const std::string& db_path, std::string_view user_id,
                                 std::span<const fs::path> copy_dirs) {
  auto conn = db::open(db_path, "cache DB");
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec("CREATE TABLE IF NOT EXISTS account_owner (user_id TEXT NOT NULL)"); !r) {
    return error::fail(sql_error("create", r.error()));
  }

  Outcome outcome;
  // The usual case, the same person again, needs no write lock on the database.
  auto seen = read_owner(*conn);
  if (!seen) return error::fail(std::move(seen.error()));
  if (*seen && **seen == user_id) return outcome;

  // Immediate mode takes the write lock at the start, so the owner read next cannot be changed by
  // another connection before the commit.
  auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::immediate);
  if (!tx) return error::fail(sql_error("begin", tx.error()));
  auto owner = read_owner(*conn);  // again: another fetch may have got here first
  if (!owner) return error::fail(std::move(owner.error()));
  if (*owner && **owner == user_id) return outcome;
  if (!*owner) {
    outcome.recorded_first = true;
  } else {
    // Clearing and recording the new owner must stay in the same transaction. Otherwise a failure
    // between them could leave the old user's rows under the new owner, or the tables emptied with
    // the old owner still recorded.
    auto cleared = user_scoped_state::clear_all(*conn);
    if (!cleared) return error::fail(std::move(cleared.error()));
    outcome.cleared = true;
    outcome.tables = std::move(*cleared);
    for (const auto& t : outcome.tables) outcome.rows += t.rows;
  }
  if (auto w = write_owner(*conn, user_id); !w) return error::fail(std::move(w.error()));
  if (auto c = tx->commit(); !c) return error::fail(sql_error("commit", c.error()));

  // File removal cannot be rolled back, so it waits until the commit has succeeded. A failed
  // commit returns above with the copies still matching their rows.
  if (outcome.cleared) {
    for (const auto& dir : copy_dirs) empty_folder(dir);
    log::warn("lifecycle", "local sync state belonged to another account — cleared",
              {{"tables", tables_text(outcome.tables)}, {"rows", outcome.rows}});
  }
  return outcome;
}

// Passes no folders to the other overload and empties them itself afterwards, using the outcome to
// decide whether that is needed.
error::Result<Outcome> reconcile(std::string_view user_id) {
  auto path = db::cache_db_path();
  if (!path) return error::fail(std::move(path.error()));
  // The folders are only looked up (the retry folder's look-up creates it) when they have to be emptied.
  auto outcome = reconcile(*path, user_id, {});
  // A folder whose look-up fails is skipped without failing the call, since the new owner is
  // already committed by then.
  if (outcome && outcome->cleared) {
    // The copies belong to the failed rows just cleared.
    if (auto dir = media::retry_stage::staging_dir()) empty_folder(*dir);
    if (auto dir = db::gallery_cache_dir()) empty_folder(*dir);
    if (auto dir = db::photo_tiles_dir()) empty_folder(*dir);
  }
  return outcome;
}

}  // namespace qm::auth::account_owner
