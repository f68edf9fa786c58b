#pragma once
// What a backup's WhatsApp chat store holds beyond the service's per-chat cursors: new messages with
// content, new media whose file is in the backup (non-empty blob), and the Unix dates of that media.
// A cursor is read as UTC, or as local time when only that reading meets a message of its chat to the
// second (the same rule as the WhatsApp runs).
//
// Blocking, read-only (immutable open of the store, read-only open of Manifest.db).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "browse/wa_counts.h"
#include "whatsapp/wa_parser.h"

namespace qm::browse {

struct WhatsappNewCounts {
  std::int64_t messages = 0;
  std::int64_t media = 0;
  std::vector<std::int64_t> media_dates;  // Unix seconds, in statement order

  bool operator==(const WhatsappNewCounts&) const = default;
};

// `cursors`: chat JID -> Apple seconds; `floor` in Apple seconds, 0 for none. Nothing when the store
// cannot be opened or its statement cannot run.
std::optional<WhatsappNewCounts> count_whatsapp_new_by_chat(const std::filesystem::path& store,
                                                           const std::filesystem::path& backup,
                                                           const std::unordered_map<std::string, std::int64_t>& cursors,
                                                           std::int64_t floor);
std::optional<WhatsappNewCounts> count_whatsapp_new_by_chat(const std::filesystem::path& store,
                                                           const std::filesystem::path& backup,
                                                           const std::unordered_map<std::string, std::int64_t>& cursors,
                                                           std::int64_t floor, const whatsapp::WaFileOps& ops);
// The same with the media files judged through `media` (of the same backup), which keeps what it learns.
std::optional<WhatsappNewCounts> count_whatsapp_new_by_chat(const std::filesystem::path& store,
                                                           const std::unordered_map<std::string, std::int64_t>& cursors,
                                                           std::int64_t floor, commands::WaMediaPresence& media);

}  // namespace qm::browse
