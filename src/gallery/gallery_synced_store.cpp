/*
 * Keeps, per user, which content hash was uploaded under which asset id in a SQLite table, and
 * uses those rows to drop photos whose content is already known. The static open must come first,
 * since it creates the folder and table that the other methods rely on. Each later call opens its
 * own connection from the stored path, so instances share state only through the database file.
 * Reads collect distinct hashes or asset ids into a set, while recording and pruning write inside
 * one transaction. The dedup function at the end ties this store to the failed store, and it needs
 * the photos hashed beforehand.
 */
#include "gallery/gallery_synced_store.h"

#include <filesystem>
#include <system_error>

#include "db/cache_db.h"
#include "db/query_lenient.h"
#include "gallery/gallery_photos_db.h"
#include "log/log.h"
#include "transfer/store_sql.h"

namespace qm::gallery {
namespace {

constexpr std::string_view kSyncedLabel = "gallery synced store";

// The key spans all three columns, so one hash may stand under several asset ids and one asset id
// under several hashes. Recording and pruning both depend on this.
constexpr std::string_view kSyncedCreate =
    "CREATE TABLE IF NOT EXISTS gallery_synced_assets ("
    "user_id TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "asset_id TEXT NOT NULL, "
    "synced_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "PRIMARY KEY (user_id, sha256, asset_id))";

std::unexpected<error::AppError> synced_sql(std::string_view prefix, const db::SqlError& e) {
  return error::fail(e.app(prefix));
}

}  // namespace

error::Result<GallerySyncedStore> GallerySyncedStore::open(std::string db_path, std::string user_id) {
  // A bare file name has an empty parent path and needs no folder. A folder that already exists is
  // not an error either.
  if (const std::filesystem::path parent = std::filesystem::path(db_path).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                               "Cannot create db dir: " + ec.message()));
  }
  auto conn = db::open(db_path, kSyncedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // WAL mode is stored in the database file itself, so the connections opened by the other methods
  // do not set it again.
  if (auto r = transfer::enable_wal(*conn); !r) return synced_sql("Gallery synced store init", r.error());
  if (auto r = conn->exec(kSyncedCreate); !r) return synced_sql("Gallery synced store init", r.error());
  return GallerySyncedStore(std::move(db_path), std::move(user_id));
}

// The SQL must take the user id as ?1 and return text in its first column. Failures to open,
// prepare or bind are returned as errors, the latter two under the caller's prefixes.
error::Result<GalleryIdSet> GallerySyncedStore::distinct_values(std::string_view sql, std::string_view prepare_prefix,
                                                                std::string_view query_prefix) const {
  auto conn = db::open(db_path_, kSyncedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(sql);
  if (!st) return synced_sql(prepare_prefix, st.error());
  if (auto b = st->bind(1, user_id_); !b) return synced_sql(query_prefix, b.error());
  GalleryIdSet out;
  for (;;) {
    auto more = st->step();
    // A failed step ends the loop just as the last row does, so the caller gets the values read up
    // to then rather than an error.
    if (!more || !*more) break;
    if (auto v = st->row().get<std::string>(0)) out.insert(std::move(*v));
  }
  return out;
}

error::Result<GalleryIdSet> GallerySyncedStore::synced_sha_set() const {
  return distinct_values("SELECT DISTINCT sha256 FROM gallery_synced_assets WHERE user_id = ?1",
                         "Gallery synced_sha_set prepare", "Gallery synced_sha_set query");
}

error::Result<GalleryIdSet> GallerySyncedStore::synced_asset_ids() const {
  return distinct_values("SELECT DISTINCT asset_id FROM gallery_synced_assets WHERE user_id = ?1",
                         "Gallery synced asset set prepare", "Gallery synced asset set query");
}

error::Result<void> GallerySyncedStore::record_uploaded(const std::vector<GallerySyncedPair>& pairs) const {
  // An empty list returns before any connection or transaction is opened.
  if (pairs.empty()) return {};
  auto conn = db::open(db_path_, kSyncedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return synced_sql("Gallery synced begin", tx.error());
  {
    // OR IGNORE makes recording repeatable: a pair already stored for this user keeps its row and
    // its first synced_at_utc.
    auto st = conn->prepare(
        "INSERT OR IGNORE INTO gallery_synced_assets (user_id, sha256, asset_id, synced_at_utc) "
        "VALUES (?1, ?2, ?3, datetime('now'))");
    if (!st) return synced_sql("Gallery synced exec", st.error());
    for (const auto& pair : pairs) {
      // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
      // each pair. The first failing bind or run skips the rest and returns before the commit.
      st->reset();
      auto r = st->bind(1, user_id_);
      if (r) r = st->bind(2, pair.sha256);
      if (r) r = st->bind(3, pair.asset_id);
      if (r) r = st->run();
      if (!r) return synced_sql("Gallery synced exec", r.error());
    }
  }
  if (auto r = tx->commit(*conn); !r) return synced_sql("Gallery synced commit", r.error());
  return {};
}

// Removes this user's rows whose asset id the server lacks, unless the same hash also stands under
// an id the server has. With rows (h1, a), (h1, b), (h2, c) and server ids {a}, h1 is kept, so b
// stays and only c goes; the result is 1. An empty server set removes every row of the user.
error::Result<std::size_t> GallerySyncedStore::prune_to_server_set(const GalleryIdSet& server_ids) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto conn = db::open(db_path_, kSyncedLabel);
    if (!conn) return error::fail(std::move(conn.error()));
    auto st = conn->prepare("SELECT sha256, asset_id FROM gallery_synced_assets WHERE user_id = ?1");
    if (!st) return synced_sql("Gallery prune read prepare", st.error());
    if (auto b = st->bind(1, user_id_); !b) return synced_sql("Gallery prune read query", b.error());
    auto rows = db::query_lenient(
        *st, [](const db::Row& r) { return r.columns<std::string, std::string>(); }, "gallery prune read");
    pairs.reserve(rows.size());
    for (auto& [sha, asset] : rows) pairs.emplace_back(std::move(sha), std::move(asset));
  }

  // These views, and the pointers in doomed, refer to strings inside pairs, so pairs must not be
  // changed until the deletes and the log are done.
  std::unordered_set<std::string_view> kept_hashes;
  // This needs its own full pass, because the row that keeps a hash may come after the rows it
  // protects.
  for (const auto& [sha, asset] : pairs) {
    if (server_ids.contains(asset)) kept_hashes.insert(sha);
  }
  std::vector<const std::pair<std::string, std::string>*> doomed;
  for (const auto& pair : pairs) {
    if (!server_ids.contains(pair.second) && !kept_hashes.contains(pair.first)) doomed.push_back(&pair);
  }
  if (doomed.empty()) return std::size_t{0};

  auto conn = db::open(db_path_, kSyncedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return synced_sql("Gallery prune tx", tx.error());
  {
    auto st = conn->prepare("DELETE FROM gallery_synced_assets WHERE user_id = ?1 AND sha256 = ?2 AND asset_id = ?3");
    if (!st) return synced_sql("Gallery prune prepare", st.error());
    for (const auto* pair : doomed) {
      st->reset();
      auto r = st->bind(1, user_id_);
      if (r) r = st->bind(2, pair->first);
      if (r) r = st->bind(3, pair->second);
      if (r) r = st->run();
      if (!r) return synced_sql("Gallery prune delete", r.error());
    }
  }
  if (auto r = tx->commit(*conn); !r) return synced_sql("Gallery prune commit", r.error());
  log::info(kGalleryDiag, "Gallery synced-store pruned to the server's set",
            {{"removed", static_cast<std::int64_t>(doomed.size())}});
  return doomed.size();
}

// Erases photos whose hash is in the synced set and returns how many went. With h1 known, a photo
// hashed h1 goes, while one hashed h9 and one without a hash stay, giving 1. Store failures are
// only logged and never stop the run. Two photos in the list sharing an unknown hash both stay.
std::size_t apply_sha_dedup(std::vector<GalleryAsset>& photos, const GallerySyncedStore& synced,
                            const GalleryFailedStore& failed, bool retry_mode) {
  GalleryIdSet known;
  if (auto set = synced.synced_sha_set()) {
    known = std::move(*set);
  } else {
    log::error(kGalleryDiag,
               "Gallery: reading synced SHA set FAILED — dedup disabled this run, every photo will re-upload. "
               "Check cache-DB integrity.",
               {{"error", set.error().display()}});
  }
  log::info(kGalleryDiag, "Gallery: loaded previously-synced SHA set for this user",
            {{"synced_sha_count", static_cast<std::int64_t>(known.size())}});
  if (known.empty()) return 0;

  const auto is_known = [&known](const GalleryAsset& p) { return p.sha256 && known.contains(*p.sha256); };
  std::vector<GallerySyncedPair> pairs;
  for (const auto& p : photos) {
    if (is_known(p)) pairs.push_back({*p.sha256, p.asset_id});
  }
  // The same content can turn up under a new asset id. Recording that id lets synced_asset_ids
  // report it later, before any hashing.
  if (!pairs.empty()) {
    if (auto r = synced.record_uploaded(pairs); !r) {
      log::warn(kGalleryDiag, "Gallery: pre-record of SHA-skipped asset_ids failed (non-fatal)",
                {{"error", r.error().display()}, {"count", static_cast<std::int64_t>(pairs.size())}});
    }
  }
  // The pairs are copied out before this point because erasing destroys the hashes and ids they
  // come from. The photos go even when recording them failed.
  const std::size_t removed = std::erase_if(photos, is_known);
  // In retry mode the skipped photos may still have rows in the failed store. Their content is
  // already uploaded, so those rows are cleared as succeeded.
  if (retry_mode && !pairs.empty()) {
    std::vector<std::string> ids;
    ids.reserve(pairs.size());
    for (const auto& pair : pairs) ids.push_back(pair.asset_id);
    if (auto r = failed.remove_succeeded(ids); !r) {
      log::warn(kGalleryDiag, "Gallery: clearing SHA-skipped retry rows failed (non-fatal)",
                {{"error", r.error().display()}, {"count", static_cast<std::int64_t>(pairs.size())}});
    }
  }
  return removed;
}

}  // namespace qm::gallery
