/*
 * Tests the queue of attachments waiting for another attempt, held in the SQLite table
 * failed_attachments, which shares a database file with the import checkpoint, the GUID ledger and
 * the Mac cursor. Opening a store creates or upgrades its table; rows then move between pending
 * and failed until they are removed or pruned at three attempts. Tests set up rows through the
 * store or by plain SQL and read them back by plain SQL, so an error in the store's own reading
 * cannot hide one in its writing. Other tests cover schemas, rollback, error texts and clearing
 * the tables for another account.
 */
#include "imessage/failed_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/user_scoped_tables.h"
#include "auth/user_scoped_state.h"
#include "db/connection.h"
#include "imessage/im_checkpoint_store.h"
#include "media/retry_stage.h"
#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/upload_test_util.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScratchDir;
using namespace test::upload;

// Every value differs from what insert_raw writes (message_id is 900 + id here and 100 + id
// there), so after an upsert each column shows whether the old or the new value won. The optional
// fields are filled as well, which lets a round trip be compared as a whole.
FailedAttachmentRow make_row(std::int64_t id, std::string file_path = "/new/f", std::int32_t count = 0,
                             std::string error = "new error") {
  FailedAttachmentRow r;
  r.attachment_id = id;
  r.message_id = 900 + id;
  r.chat_id = "chat-new";
  r.file_path = std::move(file_path);
  r.filename = "new.jpg";
  r.mime_type = "image/jpeg";
  r.retry_count = count;
  r.error_message = std::move(error);
  r.backup_path = "/b";
  r.latitude = 1.5;
  r.longitude = -2.25;
  return r;
}

// A row written behind the store's back, as an earlier run would have left it.
void insert_raw(const fs::path& db, std::int64_t id, std::string_view state, int count, std::string_view file_path,
                std::string_view chat = "chat-old", std::string_view created = "2024-01-01 00:00:00",
                std::string_view backup = "/b") {
  // The values are pasted between quotes, so none may contain a single quote. Coordinates stay
  // NULL, and created is a parameter because the load order depends on it.
  exec_sql(db, fmt::format("INSERT INTO failed_attachments (attachment_id, message_id, chat_id, file_path, filename, "
                           "mime_type, retry_count, error_message, state, backup_path, created_at_utc) VALUES "
                           "({}, {}, '{}', '{}', 'old.jpg', 'image/heic', {}, 'old error', '{}', '{}', '{}')",
                           id, 100 + id, chat, file_path, count, state, backup, created));
}

// Holds the columns that tell the upserts apart: state, count, path and error may change, while
// filename and message_id show whether the row was replaced or updated.
struct RawState {
  std::string state;
  std::int64_t retry_count = 0;
  std::string file_path;
  std::string error_message;
  std::string filename;
  std::int64_t message_id = 0;

  bool operator==(const RawState&) const = default;
};

// Lets GoogleTest print both rows when a comparison fails. It must stay in the namespace of
// RawState to be found.
std::ostream& operator<<(std::ostream& os, const RawState& s) {
  return os << "{" << s.state << ", count " << s.retry_count << ", " << s.file_path << ", '" << s.error_message << "', "
            << s.filename << ", msg " << s.message_id << "}";
}

std::optional<RawState> read_raw(const fs::path& db, std::int64_t id) {
  // The count comes first because a NULL column is read as an empty string below, which would make
  // a missing row look like a blank one.
  if (query_int(db, fmt::format("SELECT COUNT(*) FROM failed_attachments WHERE attachment_id = {}", id)) == 0) {
    return std::nullopt;
  }
  auto text = [&](const char* col) {
    return query_text(db, fmt::format("SELECT {} FROM failed_attachments WHERE attachment_id = {}", col, id)).value_or("");
  };
  auto num = [&](const char* col) {
    return query_int(db, fmt::format("SELECT {} FROM failed_attachments WHERE attachment_id = {}", col, id));
  };
  return RawState{text("state"), num("retry_count"), text("file_path"), text("error_message"), text("filename"),
                  num("message_id")};
}

// A queue on a database of its own.
struct QueueDb {
  // The order of the members matters: path is built from dir and store from path, and on
  // destruction the store goes before the folder.
  ScratchDir dir;
  fs::path path = dir.path() / "cache.db";
  FailedStore store = FailedStore::open(path.string()).value();
};

TEST(FailedStore, FreshSchema) {
  const fs::path db = fresh_out_db("fresh.db");
  ASSERT_TRUE(FailedStore::open(db.string()));
  {
    LogCapture cap;
    ASSERT_TRUE(ImCheckpointStore::init(db.string()));
    const auto added = cap.find_all("added missing column on legacy table");
    // On this new database the first init already reports two added columns, so the wording about
    // a legacy table does not prove that an old file was opened.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].target, "cache_db");
    EXPECT_EQ(added[0].field("column"), "run_start_anchor");
    EXPECT_EQ(added[1].field("column"), "run_in_progress");
  }
  {
    // A second init must find both columns in place and add nothing.
    LogCapture cap;
    ASSERT_TRUE(ImCheckpointStore::init(db.string()));
    EXPECT_EQ(cap.count("added missing column on legacy table"), 0u);
  }
  ASSERT_TRUE(GuidLedger::open(db.string(), "user-1"));

  // Each entry joins name, type, NOT NULL, default and place in the primary key, so a change to
  // any of these fails the test, as does a change in column order.
  EXPECT_EQ(column_names(db, "failed_attachments"),
            (std::vector<std::string>{"attachment_id INTEGER NOT NULL PK1", "message_id INTEGER NOT NULL",
                                      "chat_id TEXT NOT NULL", "file_path TEXT NOT NULL", "filename TEXT NOT NULL",
                                      "mime_type TEXT", "retry_count INTEGER NOT NULL DEFAULT 0",
                                      "error_message TEXT NOT NULL DEFAULT ''", "state TEXT NOT NULL DEFAULT 'failed'",
                                      "backup_path TEXT NOT NULL DEFAULT ''", "latitude REAL", "longitude REAL",
                                      "created_at_utc TEXT NOT NULL DEFAULT datetime('now')",
                                      "updated_at_utc TEXT NOT NULL DEFAULT datetime('now')"}));
  // WAL mode is stored in the database file, so it can be read back after the store has set it.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(column_names(db, "im_checkpoint"),
            (std::vector<std::string>{"id INTEGER PK1", "last_known_id INTEGER NOT NULL DEFAULT 0",
                                      "first_known_id INTEGER NOT NULL DEFAULT 0",
                                      "updated_at_utc TEXT NOT NULL DEFAULT datetime('now')",
                                      "run_start_anchor INTEGER NOT NULL DEFAULT 0",
                                      "run_in_progress INTEGER NOT NULL DEFAULT 0"}));
  // The key starts with message_guid (PK1) although user_id is the first column. The same GUID can
  // therefore be recorded once for each user.
  EXPECT_EQ(column_names(db, "im_guid_ledger"),
            (std::vector<std::string>{"user_id TEXT NOT NULL PK2", "message_guid TEXT NOT NULL PK1",
                                      "source TEXT NOT NULL", "message_id INTEGER NOT NULL",
                                      "attachments_total INTEGER NOT NULL", "attachments_resolved INTEGER NOT NULL",
                                      "backup_seen INTEGER NOT NULL DEFAULT 0"}));
  EXPECT_EQ(column_names(db, "mac_messages_cursor"),
            (std::vector<std::string>{"user_id TEXT PK1", "last_id INTEGER NOT NULL"}));
}

TEST(FailedStore, LegacyUpgrade) {
  ScratchDir dir;
  const fs::path db = dir.path() / "legacy.db";
  exec_sql(db, read_file(fixture_path("cache_db/legacy.sql")));
  {
    LogCapture cap;
    cap.set_filter("debug");
    auto store = FailedStore::open(db.string());
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(cap.count("failed_attachments: added missing `state` column on legacy store"), 1u);
    EXPECT_EQ(cap.count("failed_attachments: added missing `backup_path` column on legacy store"), 1u);
    // The two column additions must be the only events for this target, even with debug messages
    // captured.
    EXPECT_EQ(cap.for_target("im_diag").size(), 2u);

    const auto columns = column_names(db, "failed_attachments");
    ASSERT_EQ(columns.size(), 14u);
    // SQLite appends added columns, so state is at index 10 here but at 8 in a fresh table, and
    // backup_path at 11 instead of 9. Statements that relied on column positions would read the
    // wrong fields in one of the two layouts.
    EXPECT_EQ(columns[10], "state TEXT NOT NULL DEFAULT 'failed'");
    EXPECT_EQ(columns[11], "backup_path TEXT NOT NULL DEFAULT ''");
    EXPECT_EQ(columns[12], "latitude REAL");
    EXPECT_EQ(columns[13], "longitude REAL");
    // Rows that were there before the upgrade take the defaults of the new columns. That makes
    // them failed rows, which load_retryable then picks up.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM failed_attachments WHERE state = 'failed' AND backup_path = ''"), 2);

    auto rows = store->load_retryable();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].attachment_id, 101);
    EXPECT_EQ((*rows)[0].retry_count, 1);
    EXPECT_EQ((*rows)[0].error_message, "HTTP 500");
    EXPECT_EQ((*rows)[0].backup_path, "");
    EXPECT_EQ((*rows)[0].latitude, std::nullopt);
    EXPECT_EQ((*rows)[1].mime_type, std::nullopt);
  }
  // All three stores are opened once before the silent round below, so that any upgrade of their
  // own tables is already done.
  ASSERT_TRUE(ImCheckpointStore::init(db.string()));
  ASSERT_TRUE(GuidLedger::open(db.string(), "user-1"));

  LogCapture again;
  again.set_filter("debug");
  ASSERT_TRUE(FailedStore::open(db.string()));
  ASSERT_TRUE(ImCheckpointStore::init(db.string()));
  ASSERT_TRUE(GuidLedger::open(db.string(), "user-1"));
  // The second round must not report any added column, which shows that the upgrades are not
  // repeated.
  for (const auto& e : again.events()) {
    EXPECT_EQ(e.message.find("added"), std::string::npos) << e.message;
  }
}

TEST(FailedStore, ConcurrentOpensOfLegacyTable) {
  ScratchDir dir;
  const fs::path db = dir.path() / "legacy.db";
  exec_sql(db, read_file(fixture_path("cache_db/legacy.sql")));
  // Prefilled with failures, so a thread that never stored its result would show up as an error.
  std::vector<error::Result<FailedStore>> results(4, error::fail(error::AppError::internal("not run")));
  {
    // Each thread writes only its own element and the vector is not resized, so no lock is needed.
    // The scope joins the threads before the results are read.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &db] { r = FailedStore::open(db.string()); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  // The four openers may all find the same columns missing, yet the table must end up with each of
  // them once and no opener may fail.
  EXPECT_EQ(column_names(db, "failed_attachments").size(), 14u);
}

enum class Op { seed, save_failed, keep_count, set_retry_count, remove, delete_by_backup, prune };

struct TransitionCase {
  const char* name;
  // Nullopt stands for no row before the operation, which turns the upserts into plain inserts.
  std::optional<std::pair<const char*, int>> before;  // state, retry_count; file "/old/f", error "old error"
  Op op;
  int count;  // the row's retry_count for the upserts, the new count for set_retry_count
  // Nullopt means the row must be gone, or must not have been created.
  std::optional<RawState> after;
};

// Existing rows keep message_id 107 and filename "old.jpg"; new rows take the given ones.
RawState old_with(std::string state, int count, std::string file, std::string error) {
  return RawState{std::move(state), count, std::move(file), std::move(error), "old.jpg", 107};
}
RawState new_with(std::string state, int count, std::string error = "new error") {
  return RawState{std::move(state), count, "/new/f", std::move(error), "new.jpg", 907};
}

// Seeding sets a row to pending and clears its error, but keeps its count and path: failed with
// count 1, seeded with 4, stays at 1 and "/old/f". A new seeded row starts at 0 whatever count it
// brings. save_failed takes the given count even when it is lower (2 becomes 1), while the
// keep-count variant holds on to 2 and uses the given count only for a new row. set_retry_count
// turns a pending row into a failed one and creates nothing for an unknown id. Pruning needs both
// the failed state and a count of 3.
const TransitionCase kTransitions[] = {
    {"seed_new", std::nullopt, Op::seed, 4, new_with("pending", 0, "")},
    {"seed_failed", std::pair{"failed", 1}, Op::seed, 4, old_with("pending", 1, "/old/f", "")},
    {"seed_pending", std::pair{"pending", 2}, Op::seed, 0, old_with("pending", 2, "/old/f", "")},
    {"save_new", std::nullopt, Op::save_failed, 1, new_with("failed", 1)},
    {"save_failed", std::pair{"failed", 2}, Op::save_failed, 1, old_with("failed", 1, "/new/f", "new error")},
    {"save_pending", std::pair{"pending", 0}, Op::save_failed, 1, old_with("failed", 1, "/new/f", "new error")},
    {"keep_new", std::nullopt, Op::keep_count, 1, new_with("failed", 1)},
    {"keep_failed", std::pair{"failed", 2}, Op::keep_count, 1, old_with("failed", 2, "/new/f", "new error")},
    {"keep_pending", std::pair{"pending", 1}, Op::keep_count, 0, old_with("failed", 1, "/new/f", "new error")},
    {"set_count_pending", std::pair{"pending", 0}, Op::set_retry_count, 2, old_with("failed", 2, "/old/f", "old error")},
    {"set_count_failed", std::pair{"failed", 1}, Op::set_retry_count, 3, old_with("failed", 3, "/old/f", "old error")},
    {"set_count_unknown", std::nullopt, Op::set_retry_count, 2, std::nullopt},
    {"remove", std::pair{"failed", 1}, Op::remove, 0, std::nullopt},
    {"delete_by_backup", std::pair{"pending", 0}, Op::delete_by_backup, 0, std::nullopt},
    {"prune_exhausted", std::pair{"failed", 3}, Op::prune, 0, std::nullopt},
    {"prune_keeps_below_limit", std::pair{"failed", 2}, Op::prune, 0, old_with("failed", 2, "/old/f", "old error")},
    {"prune_keeps_pending_past_limit", std::pair{"pending", 5}, Op::prune, 0,
     old_with("pending", 5, "/old/f", "old error")},
};

TEST(FailedStore, Transitions) {
  test::TempFolder temp;  // removals clear retry copies in the roaming folder: the test's own
  for (const TransitionCase& c : kTransitions) {
    SCOPED_TRACE(c.name);
    // Each case gets a new database, so no row carries over to the next.
    QueueDb q;
    constexpr std::int64_t id = 7;
    if (c.before) insert_raw(q.path, id, c.before->first, c.before->second, "/old/f");
    // Built for each operation, though only the upserts use it. Its "/new/f" against the stored
    // "/old/f" shows which path survives.
    const std::vector<FailedAttachmentRow> rows{make_row(id, "/new/f", c.count)};
    const std::vector<std::int64_t> ids{id};
    error::Result<void> r;
    switch (c.op) {
      case Op::seed: r = q.store.seed_pending_batch(rows); break;
      case Op::save_failed: r = q.store.save_failed(rows); break;
      case Op::keep_count: r = q.store.save_failed_keep_count(rows); break;
      case Op::set_retry_count: r = q.store.set_retry_count(id, c.count); break;
      case Op::remove: r = q.store.remove_succeeded(ids); break;
      // "/b" is the backup path insert_raw writes by default, so the row set up above matches.
      case Op::delete_by_backup: r = q.store.delete_by_backup_path("/b"); break;
      case Op::prune: {
        // Pruning returns a list of paths instead of nothing, so only its error is passed on. On
        // success r keeps its default value, which counts as success.
        auto p = q.store.prune_exhausted();
        if (!p) r = error::fail(p.error());
        break;
      }
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_raw(q.path, id), c.after);
  }
}

// An empty table is an ordinary success for each of these calls, with zero counts and empty lists
// instead of errors.
TEST(FailedStore, EmptyTable) {
  QueueDb q;
  EXPECT_EQ(q.store.count_retryable(), 0);
  EXPECT_EQ(q.store.count_pending_or_failed(), 0);
  EXPECT_EQ(q.store.load_retryable()->size(), 0u);
  EXPECT_EQ(q.store.prune_exhausted()->size(), 0u);
  EXPECT_TRUE(q.store.pending_by_chat()->empty());
}

TEST(FailedStore, PendingRowPastLimitIsLoadedButNotCountedOrPruned) {
  QueueDb q;
  // The three rows cover both sides of the limit of 3: pending beyond it, failed below it, and
  // failed exactly at it.
  insert_raw(q.path, 1, "pending", 5, "/f/1", "chat-a");
  insert_raw(q.path, 2, "failed", 1, "/f/2", "chat-a");
  insert_raw(q.path, 3, "failed", 3, "/f/3", "chat-b");

  auto loaded = q.store.load_retryable();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].attachment_id, 1);
  EXPECT_EQ((*loaded)[0].retry_count, 5);
  EXPECT_EQ(q.store.count_pending_or_failed(), 2);
  // A chat whose only row is exhausted is left out of the map instead of appearing with 0.
  EXPECT_EQ(q.store.pending_by_chat(), (std::map<std::string, std::int64_t>{{"chat-a", 2}}));
  EXPECT_EQ(q.store.count_retryable(), 1);  // only the failed row below the limit
  // The result lists the file_path of each removed row, which is no longer in the table
  // afterwards.
  EXPECT_EQ(q.store.prune_exhausted(), (std::vector<std::string>{"/f/3"}));
  EXPECT_TRUE(read_raw(q.path, 1));
}

TEST(FailedStore, ExhaustedRowLeavesLoadAndIsPruned) {
  QueueDb q;
  const std::vector<FailedAttachmentRow> rows{make_row(1, "/staged/1"), make_row(2, "/staged/2")};
  ASSERT_TRUE(q.store.save_failed(rows));
  // A count of 3 is already exhausted: loading takes failed rows below 3, and pruning takes those
  // from 3 up.
  ASSERT_TRUE(q.store.set_retry_count(1, 3));
  auto loaded = q.store.load_retryable();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], rows[1]);  // every field survives the round trip
  EXPECT_EQ(q.store.prune_exhausted(), (std::vector<std::string>{"/staged/1"}));
  EXPECT_FALSE(read_raw(q.path, 1));
  EXPECT_EQ(q.store.prune_exhausted()->size(), 0u);
}

TEST(FailedStore, EqualCreationTimesLoadInAttachmentIdOrder) {
  QueueDb q;
  // Inserted out of order, so the expected 10, 20, 30 cannot come from insertion order. Row 5 is
  // one second younger and loads last despite the lowest id. The tie-break matters in practice
  // because datetime('now') counts whole seconds, so rows of one batch often share a time.
  for (const std::int64_t id : {30, 10, 20}) insert_raw(q.path, id, "failed", 0, "/f", "c", "2024-01-01 00:00:00");
  insert_raw(q.path, 5, "failed", 0, "/f", "c", "2024-01-01 00:00:01");
  auto loaded = q.store.load_retryable();
  ASSERT_TRUE(loaded);
  std::vector<std::int64_t> ids;
  for (const auto& r : *loaded) ids.push_back(r.attachment_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 20, 30, 5}));

  // Saving again keeps the place: created_at_utc never changes.
  const std::vector<FailedAttachmentRow> again{make_row(10)};
  ASSERT_TRUE(q.store.save_failed(again));
  EXPECT_EQ(q.store.load_retryable()->front().attachment_id, 10);
}

TEST(FailedStore, RemoveSucceededLongListIsChunkedAndAtomic) {
  QueueDb q;
  std::vector<FailedAttachmentRow> rows;
  std::vector<std::int64_t> ids;
  // 1200 ids are too many for one statement of the store and are split over three.
  for (std::int64_t id = 1; id <= 1200; ++id) {
    rows.push_back(make_row(id));
    ids.push_back(id);
  }
  ASSERT_TRUE(q.store.seed_pending_batch(rows));

  // A delete refused in the last statement undoes the two before it.
  exec_sql(q.path, "CREATE TRIGGER keep_1150 BEFORE DELETE ON failed_attachments WHEN OLD.attachment_id = 1150 "
                  "BEGIN SELECT RAISE(ABORT, 'kept by trigger'); END");
  auto refused = q.store.remove_succeeded(ids);
  ASSERT_FALSE(refused);
  // rfind with position 0 looks only at the start, so this tests for a prefix. The rest of the
  // message comes from SQLite.
  EXPECT_EQ(refused.error().message.rfind("Failed store remove: ", 0), 0u) << refused.error().message;
  EXPECT_EQ(query_int(q.path, "SELECT COUNT(*) FROM failed_attachments"), 1200);
  exec_sql(q.path, "DROP TRIGGER keep_1150");

  // Started after the refused attempt, so the counts below belong to the successful call alone.
  test::SqliteTrace trace;
  ASSERT_TRUE(q.store.remove_succeeded(ids));
  EXPECT_EQ(query_int(q.path, "SELECT COUNT(*) FROM failed_attachments"), 0);
  // The pattern stops after the third placeholder and so matches the statements whatever the chunk
  // size. Three deletes inside one transaction are what made the rollback above possible.
  EXPECT_EQ(trace.count_containing("DELETE FROM failed_attachments WHERE attachment_id IN (?1, ?2, ?3"), 3u);
  EXPECT_EQ(trace.count_containing("BEGIN DEFERRED"), 1u);

  trace.clear();
  // Both ids are already gone, and removing an absent id still succeeds. A short list needs a
  // single statement, which SQLite applies whole or not at all, so no explicit transaction is
  // opened.
  const std::vector<std::int64_t> few{1, 2};
  ASSERT_TRUE(q.store.remove_succeeded(few));
  EXPECT_EQ(trace.count_containing("DELETE FROM failed_attachments WHERE attachment_id IN (?1, ?2)"), 1u);
  EXPECT_EQ(trace.count_containing("BEGIN"), 0u);
}

struct AbortCase {
  const char* name;
  Op op;
  const char* prefix;
};

TEST(FailedStore, BatchIsWrittenWholeOrNotAtAll) {
  const AbortCase cases[] = {{"save_failed", Op::save_failed, "Failed store save: "},
                             {"keep_count", Op::keep_count, "Failed store keep-count save: "},
                             {"seed", Op::seed, "Failed store seed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDb q;
    insert_raw(q.path, 1, "failed", 2, "/old/1");
    // The trigger lets the statement prepare and fails it only when id 3 is written, so the error
    // names the write step and not the prepare step.
    exec_sql(q.path, "CREATE TRIGGER refuse_3 BEFORE INSERT ON failed_attachments WHEN NEW.attachment_id = 3 "
                     "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    std::vector<FailedAttachmentRow> rows;
    for (std::int64_t id = 1; id <= 5; ++id) rows.push_back(make_row(id, "/new", 1));
    // By the time id 3 is refused, id 2 has been inserted and id 1 updated. The rollback therefore
    // has to undo both kinds of change, which the row count and the comparison with before check
    // separately.
    std::swap(rows[0], rows[1]);  // the existing row is written second, id 3 third
    const auto before = read_raw(q.path, 1);

    error::Result<void> r = c.op == Op::seed         ? q.store.seed_pending_batch(rows)
                            : c.op == Op::keep_count ? q.store.save_failed_keep_count(rows)
                                                     : q.store.save_failed(rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
    EXPECT_EQ(r.error().code, "db.unspecified");
    EXPECT_EQ(r.error().operation, "unknown");
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    EXPECT_EQ(query_int(q.path, "SELECT COUNT(*) FROM failed_attachments"), 1);
    EXPECT_EQ(read_raw(q.path, 1), before);
  }
}

TEST(FailedStore, RowWithTextInIntegerColumnIsDropped) {
  QueueDb q;
  insert_raw(q.path, 1, "failed", 0, "/f/1");
  // SQLite keeps text that is not a number as text even in an INTEGER column, so the insert
  // succeeds and only the typed read fails. The omitted state and retry_count take their defaults,
  // so the row does qualify for loading.
  exec_sql(q.path, "INSERT INTO failed_attachments (attachment_id, message_id, chat_id, file_path, filename) "
                  "VALUES (2, 'abc', 'c', '/f/2', 'x.jpg')");
  LogCapture cap;
  // The message for a single dropped row is logged at debug level and would otherwise not be
  // captured.
  cap.set_filter("debug");
  auto loaded = q.store.load_retryable();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].attachment_id, 1);

  const auto* dropped = cap.find("row dropped", "row_drop");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->level, log::Level::debug);
  EXPECT_EQ(dropped->field("context"), "failed_store::load_retryable");
  // Besides the debug line for the row there is one warning for the whole load, with the number of
  // rows dropped and kept. The load itself succeeds with the readable rows.
  const auto* summary = cap.find("rows dropped due to row-level mapping errors", "row_drop");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->level, log::Level::warn);
  EXPECT_EQ(summary->field("context"), "failed_store::load_retryable");
  EXPECT_EQ(summary->field("dropped"), "1");
  EXPECT_EQ(summary->field("kept"), "1");
}

TEST(FailedStore, DeleteByBackupPathRemovesOnlyStagedFiles) {
  test::TempFolder temp;
  // Asked for only after temp exists, so that the staging folder lies in the test's own folder and
  // not in the user's.
  const auto staging = media::retry_stage::staging_dir();
  ASSERT_TRUE(staging);
  const fs::path staged = *staging / "1_IMG_1.jpg";
  const fs::path outside = temp.root() / "outside.jpg";
  for (const auto& p : {staged, outside}) std::ofstream(p) << "bytes";

  const fs::path db = temp.root() / "cache.db";
  auto store = FailedStore::open(db.string());
  ASSERT_TRUE(store);
  // Rows 1 and 2 share a backup path and differ in state and in where their file lies. Both rows
  // must go, but only the file in the staging folder may be deleted with them; the other one does
  // not belong to the queue.
  insert_raw(db, 1, "failed", 1, staged.string(), "c", "2024-01-01 00:00:00", "/b1");
  insert_raw(db, 2, "pending", 0, outside.string(), "c", "2024-01-01 00:00:00", "/b1");
  insert_raw(db, 3, "failed", 1, "/elsewhere/3", "c", "2024-01-01 00:00:00", "/b2");
  insert_raw(db, 4, "pending", 0, "/elsewhere/4", "c", "2024-01-01 00:00:00", "/b2");

  ASSERT_TRUE(store->delete_by_backup_path("/b1"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM failed_attachments WHERE backup_path = '/b1'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM failed_attachments WHERE backup_path = '/b2'"), 2);

  // A backup path that no row has is a success that changes nothing.
  ASSERT_TRUE(store->delete_by_backup_path("/nobody"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM failed_attachments"), 2);
}

TEST(FailedStore, EmptyListsReturnBeforeOpening) {
  ScratchDir dir;
  const fs::path folder = dir.path() / "sub";
  // The folder does not exist yet, so open has to create it. The store keeps only the path and
  // connects anew for each call, which is why replacing the folder afterwards affects the calls
  // below.
  const FailedStore store = FailedStore::open((folder / "cache.db").string()).value();
  // From now on every open of the store's path fails: its folder is a regular file.
  fs::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  EXPECT_TRUE(store.seed_pending_batch({}));
  EXPECT_TRUE(store.remove_succeeded({}));
  // The counter-check: a list with one row does reach the broken path and fails, so the two
  // successes above mean that empty lists never got that far.
  const std::vector<FailedAttachmentRow> one{make_row(1)};
  auto r = store.seed_pending_batch(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
}

struct FailureCase {
  const char* name;
  std::function<error::Result<void>(const FailedStore&)> call;
  // Start of the expected message. It names the step that failed, since kind, code and operation
  // are the same for all these failures.
  const char* prefix;
};

// Drops the value and keeps the error, so that calls with different result types fit the one
// signature in FailureCase.
template <class T>
error::Result<void> discard(error::Result<T> r) {
  if (!r) return error::fail(std::move(r.error()));
  return {};
}

TEST(FailedStore, FailuresNameTheStep) {
  // The lists must not be empty, because an empty one returns success without touching the
  // database. They are captured by reference and have to outlive the cases.
  const std::vector<FailedAttachmentRow> one_row{make_row(1)};
  const std::vector<std::int64_t> one_id{1};
  const FailureCase cases[] = {
      {"save", [&](const FailedStore& s) { return s.save_failed(one_row); }, "Failed store save prepare: "},
      {"keep_count", [&](const FailedStore& s) { return s.save_failed_keep_count(one_row); },
       "Failed store keep-count prepare: "},
      {"seed", [&](const FailedStore& s) { return s.seed_pending_batch(one_row); }, "Failed store seed prepare: "},
      {"set_retry_count", [](const FailedStore& s) { return s.set_retry_count(1, 2); }, "Failed store set_retry_count: "},
      {"remove", [&](const FailedStore& s) { return s.remove_succeeded(one_id); }, "Failed store remove: "},
      {"count", [](const FailedStore& s) { return discard(s.count_retryable()); }, "Failed store count: "},
      {"pending_or_failed", [](const FailedStore& s) { return discard(s.count_pending_or_failed()); },
       "Failed store pending+failed count: "},
      {"load", [](const FailedStore& s) { return discard(s.load_retryable()); }, "Failed store load prepare: "},
      {"per_chat", [](const FailedStore& s) { return discard(s.pending_by_chat()); },
       "Failed store per-chat count prepare: "},
      {"prune", [](const FailedStore& s) { return discard(s.prune_exhausted()); }, "Failed store prune prepare: "},
      {"delete_by_backup", [](const FailedStore& s) { return s.delete_by_backup_path("/b"); },
       "Failed store backup-path select: "},
  };
  QueueDb q;
  // Dropped after open, which is what creates the table. The calls do not create it again, so each
  // one fails at its first statement that names it.
  exec_sql(q.path, "DROP TABLE failed_attachments");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call(q.store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
    EXPECT_EQ(r.error().code, "db.unspecified");
    EXPECT_EQ(r.error().operation, "unknown");
    // The message is compared in full: the store's prefix followed directly by SQLite's own text.
    EXPECT_EQ(r.error().message, std::string(c.prefix) + "no such table: failed_attachments");
  }
}

TEST(FailedStore, OpenFailuresNameTheStep) {
  ScratchDir dir;
  const fs::path garbage = dir.path() / "garbage.db";
  // A file of 4096 bytes without the SQLite header can be opened but is refused at the first read,
  // so the failure is reported for the init step.
  std::ofstream(garbage) << std::string(4096, 'x');
  auto init = FailedStore::open(garbage.string());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message, "Failed store init: file is not a database");

  const fs::path db = dir.path() / "cache.db";
  // A view under the table's name gets past the creation step. The failure then comes from adding
  // the missing columns, because SQLite cannot add a column to a view.
  exec_sql(db, "CREATE VIEW failed_attachments AS SELECT 1 AS attachment_id");
  auto r = FailedStore::open(db.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Failed store ALTER: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace qm::imessage

namespace qm::imessage {
namespace {

TEST(FailedStore, IMessageStateIsClearedForAnotherAccount) {
  test::ScratchDir dir;
  const auto db = dir.path() / "cache.db";
  const auto queue = FailedStore::open(db.string()).value();
  const auto checkpoint = ImCheckpointStore::init(db.string()).value();
  const auto ledger = GuidLedger::open(db.string(), "user-1").value();
  const std::vector<FailedAttachmentRow> rows{make_row(1), make_row(2)};
  // The stores are written to before anything is cleared, since zero counts on tables that were
  // never filled would prove nothing.
  ASSERT_TRUE(queue.save_failed(rows));
  ASSERT_TRUE(checkpoint.mark_forward_run_started());
  const std::vector<GuidLedgerRow> guids{{"G", "backup", 1, 1, 1}};
  ASSERT_TRUE(ledger.record_guid_ledger(guids));
  ASSERT_TRUE(ledger.write_mac_cursor(5));

  // Registration has to come before both the lookup and clear_all, which works from the registered
  // tables.
  app::register_user_scoped_tables();
  const auto registered = auth::user_scoped_state::tables();
  for (const auto table : {kFailedAttachmentsTable, kImCheckpointTable, kGuidLedgerTable, kMacCursorTable}) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), table), registered.end()) << table;
  }
  auto conn = db::Connection::open(db.string(), db::kReadWriteCreate).value();
  ASSERT_TRUE(auth::user_scoped_state::clear_all(conn));
  // The names are spelled out here instead of taken from the constants, so a constant that no
  // longer matches its real table is noticed.
  for (const auto table : {"failed_attachments", "im_checkpoint", "im_guid_ledger", "mac_messages_cursor"}) {
    EXPECT_EQ(test::upload::query_int(db, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
}

}  // namespace
}  // namespace qm::imessage
