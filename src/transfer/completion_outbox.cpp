#include "transfer/completion_outbox.h"

#include <fmt/format.h>

#include "auth/user_scoped_state.h"
#include "db/cache_db.h"
#include "transfer/store_sql.h"

namespace qm::transfer {

namespace {

constexpr std::string_view kOutboxLabel = "completion outbox DB";

// A window without a start is kept as "" with `open_start` set, so the unique key sees it.
constexpr std::string_view kOutboxCreate =
    "CREATE TABLE IF NOT EXISTS owed_completions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pass TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "chat_ref TEXT NOT NULL, "
    "chat_name TEXT NOT NULL DEFAULT '', "
    "chat_type TEXT NOT NULL DEFAULT '', "
    "target_from TEXT NOT NULL DEFAULT '', "
    "open_start INTEGER NOT NULL DEFAULT 0, "
    "target_to TEXT NOT NULL DEFAULT '', "
    "due INTEGER NOT NULL DEFAULT 0, "
    "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "UNIQUE (pass, kind, chat_ref, target_from, open_start, target_to)"
    ");";

constexpr std::string_view kOutboxUpsert =
    "INSERT INTO owed_completions (pass, kind, chat_ref, chat_name, chat_type, target_from, open_start, target_to, due) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (pass, kind, chat_ref, target_from, open_start, target_to) DO UPDATE SET due = max(due, excluded.due) "
    "RETURNING id";

std::string_view kind_text(OwedKind kind) { return kind == OwedKind::range ? "range" : "chat"; }

error::Result<std::vector<std::int64_t>> upsert(const std::string& path, std::span<const OwedCompletion> rows, bool due,
                                                std::string_view step) {
  std::vector<std::int64_t> ids;
  if (rows.empty()) return ids;
  auto conn = db::open(path, kOutboxLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = DeferredTx::begin(*conn);
  if (!tx) return error::fail(tx.error().app(step));
  auto st = conn->prepare(kOutboxUpsert);
  if (!st) return error::fail(st.error().app(step));
  for (const auto& r : rows) {
    st->reset();
    auto b = st->bind(1, r.pass);
    if (b) b = st->bind(2, kind_text(r.kind));
    if (b) b = st->bind(3, r.chat_ref);
    if (b) b = st->bind(4, r.chat_name);
    if (b) b = st->bind(5, r.chat_type);
    if (b) b = st->bind(6, r.target_from.value_or(std::string()));
    if (b) b = st->bind(7, std::int64_t{r.target_from ? 0 : 1});
    if (b) b = st->bind(8, r.target_to);
    if (b) b = st->bind(9, std::int64_t{due ? 1 : 0});
    if (!b) return error::fail(b.error().app(step));
    auto more = st->step();
    if (!more) return error::fail(more.error().app(step));
    if (!*more) return error::fail(error::AppError::database(step, "no id returned"));
    auto id = st->row().get<std::int64_t>(0);
    if (!id) return error::fail(id.error().app(step));
    ids.push_back(*id);
    // RETURNING needs the statement stepped to its end before the next row.
    if (auto end = st->step(); !end) return error::fail(end.error().app(step));
  }
  if (auto done = tx->commit(*conn); !done) return error::fail(done.error().app(step));
  return ids;
}

}  // namespace

error::Result<CompletionOutbox> CompletionOutbox::open(std::string path) {
  auth::user_scoped_state::register_table(kOwedCompletionsTable);
  auto conn = db::open(path, kOutboxLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec(kOutboxCreate); !r) return error::fail(r.error().app("completion outbox init"));
  if (auto r = enable_wal(*conn); !r) return error::fail(r.error().app("completion outbox init"));
  return CompletionOutbox(std::move(path));
}

error::Result<void> CompletionOutbox::note_opened(std::span<const OwedCompletion> rows) const {
  auto ids = upsert(path_, rows, false, "completion outbox note_opened");
  if (!ids) return error::fail(std::move(ids.error()));
  return {};
}

error::Result<std::vector<std::int64_t>> CompletionOutbox::owe(std::span<const OwedCompletion> rows) const {
  return upsert(path_, rows, true, "completion outbox owe");
}

error::Result<void> CompletionOutbox::make_due(std::string_view pass,
                                               const std::optional<std::unordered_set<std::string>>& chats) const {
  constexpr std::string_view step = "completion outbox make_due";
  auto conn = db::open(path_, kOutboxLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = DeferredTx::begin(*conn);
  if (!tx) return error::fail(tx.error().app(step));
  auto st = conn->prepare(chats ? "UPDATE owed_completions SET due = 1 WHERE due = 0 AND pass = ?1 AND chat_ref = ?2"
                                : "UPDATE owed_completions SET due = 1 WHERE due = 0 AND pass = ?1");
  if (!st) return error::fail(st.error().app(step));
  const auto run = [&](const std::string* chat) -> error::Result<void> {
    st->reset();
    auto b = st->bind(1, pass);
    if (b && chat != nullptr) b = st->bind(2, *chat);
    if (b) b = st->run();
    if (!b) return error::fail(b.error().app(step));
    return {};
  };
  if (chats) {
    for (const auto& chat : *chats) {
      if (auto r = run(&chat); !r) return r;
    }
  } else if (auto r = run(nullptr); !r) {
    return r;
  }
  if (auto done = tx->commit(*conn); !done) return error::fail(done.error().app(step));
  return {};
}

error::Result<std::vector<OwedCompletion>> CompletionOutbox::select(std::string_view where,
                                                                    std::span<const std::string_view> passes) const {
  constexpr std::string_view step = "completion outbox read";
  auto conn = db::open(path_, kOutboxLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  std::string in;
  for (std::size_t i = 0; i < passes.size(); ++i) in += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 1);
  const std::string sql = fmt::format(
      "SELECT id, pass, kind, chat_ref, chat_name, chat_type, target_from, open_start, target_to FROM owed_completions "
      "WHERE {}{} ORDER BY id",
      where, passes.empty() ? std::string() : fmt::format(" AND pass IN ({})", in));
  auto st = conn->prepare(sql);
  if (!st) return error::fail(st.error().app(step));
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (auto b = st->bind(static_cast<int>(i + 1), passes[i]); !b) return error::fail(b.error().app(step));
  }
  std::vector<OwedCompletion> out;
  for (;;) {
    auto more = st->step();
    if (!more) return error::fail(more.error().app(step));
    if (!*more) break;
    auto cols = st->row().columns<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                                   std::string, std::int64_t, std::string>();
    if (!cols) return error::fail(cols.error().app(step));
    auto& [id, pass, kind, chat_ref, chat_name, chat_type, target_from, open_start, target_to] = *cols;
    OwedCompletion row;
    row.id = id;
    row.pass = std::move(pass);
    row.kind = kind == "chat" ? OwedKind::chat : OwedKind::range;
    row.chat_ref = std::move(chat_ref);
    row.chat_name = std::move(chat_name);
    row.chat_type = std::move(chat_type);
    if (open_start == 0) row.target_from = std::move(target_from);
    row.target_to = std::move(target_to);
    out.push_back(std::move(row));
  }
  return out;
}

error::Result<std::vector<OwedCompletion>> CompletionOutbox::owed(std::span<const std::string_view> passes) const {
  if (passes.empty()) return std::vector<OwedCompletion>{};
  return select("due = 1", passes);
}

error::Result<std::vector<OwedCompletion>> CompletionOutbox::all() const { return select("1", {}); }

error::Result<void> CompletionOutbox::remove(std::span<const std::int64_t> ids) const {
  constexpr std::string_view step = "completion outbox remove";
  if (ids.empty()) return {};
  auto conn = db::open(path_, kOutboxLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = DeferredTx::begin(*conn);
  if (!tx) return error::fail(tx.error().app(step));
  auto st = conn->prepare("DELETE FROM owed_completions WHERE id = ?1");
  if (!st) return error::fail(st.error().app(step));
  for (const std::int64_t id : ids) {
    st->reset();
    auto b = st->bind(1, id);
    if (b) b = st->run();
    if (!b) return error::fail(b.error().app(step));
  }
  if (auto done = tx->commit(*conn); !done) return error::fail(done.error().app(step));
  return {};
}

}  // namespace qm::transfer
