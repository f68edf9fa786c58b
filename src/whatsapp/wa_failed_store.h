#pragma once
// The WhatsApp media retry queue in the cache database's `wa_failed_media`: one row per media file the
// service has not confirmed, keyed by (message_id, chat_jid), with the file to send, its name, the
// counted failed attempts and the latest error. A row is retryable while `retry_count` is below
// `transfer::kRowRetryLimit` and exhausted from then on, until `prune_exhausted` deletes it.
//
// The store holds only the database path; every operation opens its own connection ("WA failed
// store") and closes it, so stores on one path are interchangeable and usable from any thread at
// once (SQLite orders the writes). Failures are Database errors (db.unspecified) with a fixed prefix
// naming the step followed by SQLite's text; the list reads drop rows that do not map (logged on
// `row_drop`). The store logs nothing else. Its table is emptied when another account signs in.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace qm::whatsapp {

inline constexpr std::string_view kWaFailedMediaTable = "wa_failed_media";

struct WaFailedMediaRow {
  std::string message_id;
  std::string chat_jid;
  std::string file_path;
  std::string filename;
  std::int32_t retry_count = 0;
  std::string error_message;

  bool operator==(const WaFailedMediaRow&) const = default;
};

// (message_id, chat_jid)
using WaMediaKey = std::pair<std::string, std::string>;
using WaMediaKeySet = std::set<WaMediaKey>;

class WaFailedStore {
 public:
  // Creates the folder and the table (WAL mode). Errors: Io "Cannot create db dir: {error}", the
  // connection's open error, Database "WA failed store init: {error}".
  static error::Result<WaFailedStore> open(std::string path);

  // A failure that counts: a new key is inserted with the row's count, an existing row's count rises
  // by one (whatever the row says) and it keeps its filename; path and error are replaced.
  error::Result<void> save_failed(const WaFailedMediaRow& row) const;
  // A failure that does not count: as `save_failed`, but an existing row keeps its count.
  error::Result<void> save_failed_keep_count(const WaFailedMediaRow& row) const;

  // Rows below the limit.
  error::Result<std::int64_t> pending_count() const;
  // Rows below the limit, in no defined order.
  error::Result<std::vector<WaFailedMediaRow>> load_retryable() const;
  // chat_jid -> rows below the limit; chats without such rows are absent.
  error::Result<std::unordered_map<std::string, std::int64_t>> pending_by_chat() const;
  // Deletes the exhausted rows; answers their file paths (the staged copies are the caller's).
  error::Result<std::vector<std::string>> prune_exhausted() const;
  // Deletes the rows of `keys`, all or none; an empty list never opens the database.
  error::Result<void> remove_succeeded(std::span<const WaMediaKey> keys) const;

  const std::string& path() const { return path_; }

 private:
  explicit WaFailedStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qm::whatsapp
