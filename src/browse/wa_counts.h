#pragma once
// What a WhatsApp sync would upload from a backup's chat store, for the backup-browsing page: messages
// with text and messages whose media file resolves in the backup, in total and new since the service's
// last known row. The same gate as the reader, and media counted only when the file resolves the way
// the media resolution resolves it, so the page agrees with what a sync sends.
//
// The store is read in place through an immutable open: nothing is locked or created beside it.
// Blocking; run it on the blocking pool. Each call uses connections of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "whatsapp/wa_parser.h"

namespace qm::browse::commands {

struct WaRowCounts {
  std::uint64_t total_count = 0;
  std::uint64_t new_count = 0;
  std::uint64_t total_media = 0;
  std::uint64_t new_media = 0;

  bool operator==(const WaRowCounts&) const = default;
};

// `server_last_wa_pk` 0 or less: no anchor; above the store's highest Z_PK (a backup of another
// device) the anchor falls back to 0 with a WARN. `apple_secs_floor` 0: no floor; it bounds the totals
// only when `floor_applies_to_totals`. A row without a date passes every floor. Nothing when the store
// cannot be opened or the count cannot run; a missing or unreadable Manifest.db counts no media.
std::optional<WaRowCounts> count_whatsapp_rows(const std::filesystem::path& chat_store_path,
                                               const std::filesystem::path& backup_dir, std::int64_t server_last_wa_pk,
                                               std::int64_t apple_secs_floor, bool floor_applies_to_totals);
std::optional<WaRowCounts> count_whatsapp_rows(const std::filesystem::path& chat_store_path,
                                               const std::filesystem::path& backup_dir, std::int64_t server_last_wa_pk,
                                               std::int64_t apple_secs_floor, bool floor_applies_to_totals,
                                               const whatsapp::WaFileOps& ops);
class WaMediaPresence;
// The same with the media files judged through `media` (of the same backup), which keeps what it learns;
// when the store cannot be read, `unreadable` (when given) gets the sentence that says why.
std::optional<WaRowCounts> count_whatsapp_rows(const std::filesystem::path& chat_store_path,
                                               std::int64_t server_last_wa_pk, std::int64_t apple_secs_floor,
                                               bool floor_applies_to_totals, WaMediaPresence& media,
                                               std::string* unreadable = nullptr);

// The gated rows (pk, whole-second date, type, media local path, content[, chat JID]) in a fixed join
// order, the type test kept off an index.
std::string wa_gated_rows_sql(bool with_jid);

// The WhatsApp domain's relative path -> fileID of a backup's manifest (read-only open); empty when
// the manifest cannot be read.
backup::manifest::FileIdMap wa_media_file_map(const std::filesystem::path& backup_dir);

// Whether a media local path's file is in the backup ("Message/" + path in the manifest, a blob larger
// than 0 bytes), asked of the disk once per path.
class WaMediaPresence {
 public:
  WaMediaPresence(std::filesystem::path backup_dir, const whatsapp::WaFileOps& ops);
  bool present(std::string_view local_path);
  std::size_t manifest_files() const { return files_.size(); }

 private:
  std::filesystem::path backup_dir_;
  const whatsapp::WaFileOps& ops_;
  backup::BackupFileLooks looks_;
  backup::manifest::FileIdMap files_;
  // Looked up by view, so that a streamed row's path is copied only when first seen.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, bool, PathHash, std::equal_to<>> cache_;
};

}  // namespace qm::browse::commands
