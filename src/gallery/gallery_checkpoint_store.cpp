/*
 * Keeps the time and photo count of the last recorded gallery run in a single database row. The
 * store holds only the database path, and each operation opens its own connection. Opening the
 * store creates the table, which recording and reading rely on; recording then replaces the row.
 */
#include "gallery/gallery_checkpoint_store.h"

#include "db/cache_db.h"
#include "transfer/store_sql.h"

namespace qm::gallery {
namespace {

constexpr std::string_view kCheckpointLabel = "gallery checkpoint DB";

// The CHECK on `id` limits the table to one row, which lets `record` use a fixed key.
constexpr std::string_view kCheckpointCreate =
    "CREATE TABLE IF NOT EXISTS gallery_checkpoint ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "last_synced_at TEXT, "
    "last_photo_count INTEGER NOT NULL DEFAULT 0, "
    "updated_at_utc TEXT NOT NULL DEFAULT (datetime('now')))";

}  // namespace

error::Result<GalleryCheckpointStore> GalleryCheckpointStore::open(std::string db_path) {
  auto conn = db::open(db_path, kCheckpointLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // Table first, then the log mode: the reverse of the other gallery stores.
  if (auto r = conn->exec(kCheckpointCreate); !r) return error::fail(r.error().app("Gallery checkpoint store init"));
  if (auto r = transfer::enable_wal(*conn); !r) return error::fail(r.error().app("Gallery checkpoint store init"));
  return GalleryCheckpointStore(std::move(db_path));
}

error::Result<void> GalleryCheckpointStore::record(std::int64_t photo_count) const {
  auto conn = db::open(db_path_, kCheckpointLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // The first call inserts row 1; later ones hit the conflict and update it, with `excluded`
  // holding the count just passed.
  auto st = conn->prepare(
      "INSERT INTO gallery_checkpoint (id, last_synced_at, last_photo_count, updated_at_utc) "
      "VALUES (1, datetime('now'), ?1, datetime('now')) ON CONFLICT(id) DO UPDATE SET "
      "last_synced_at = datetime('now'), last_photo_count = excluded.last_photo_count, "
      "updated_at_utc = datetime('now')");
  if (!st) return error::fail(st.error().app("Gallery checkpoint record"));
  auto r = st->bind(1, photo_count);
  if (r) r = st->run();
  if (!r) return error::fail(r.error().app("Gallery checkpoint record"));
  return {};
}

error::Result<GalleryCheckpoint> GalleryCheckpointStore::read_checkpoint() const {
  auto conn = db::open(db_path_, kCheckpointLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  GalleryCheckpoint out;
  auto st = conn->prepare("SELECT last_synced_at, last_photo_count FROM gallery_checkpoint WHERE id = 1");
  // An unreadable checkpoint looks the same as one never recorded, so callers can't tell them
  // apart.
  if (!st) return out;
  auto more = st->step();
  if (!more || !*more) return out;
  // Both columns must convert, otherwise both fields keep their defaults.
  if (auto row = st->row().columns<std::optional<std::string>, std::int64_t>()) {
    out.last_synced_at = std::move(std::get<0>(*row));
    out.last_photo_count = std::get<1>(*row);
  }
  return out;
}

}  // namespace qm::gallery
