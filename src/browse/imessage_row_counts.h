#pragma once
// What a backup's message database holds for the source page: visible messages and countable media
// (images and audio of the shared allowlist), in total and as new figures above a forward anchor and
// on or after a history floor. Nothing is written to the backup and no error leaves here: a count that
// cannot be made is absent.
//
// Blocking; each call opens (immutable) and closes its own connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backup/apple_time.h"
#include "db/connection.h"

namespace qm::browse {

struct ImessageRowCounts {
  std::int64_t messages_total = 0;
  std::int64_t messages_new = 0;
  std::int64_t attachments_total = 0;
  std::int64_t attachments_new = 0;

  bool operator==(const ImessageRowCounts&) const = default;
};

// Whether attachment paths' files are in the backup: what one counting job has already asked of the
// manifest and the disk, so that its later counts ask only about paths not seen yet.
using AttachmentPresence = std::unordered_map<std::string, bool>;

// `floor_s` is used with the Legacy schema, `floor_ns` with the Modern one; 0 is no floor.
std::optional<ImessageRowCounts> count_imessage_rows(const std::filesystem::path& db, std::int64_t anchor,
                                                     std::int64_t floor_s, std::int64_t floor_ns,
                                                     const std::optional<std::filesystem::path>& backup);
// The same with what earlier counts learnt of the attachments; when the database cannot be read,
// `unreadable` (when given) gets the sentence that says why.
std::optional<ImessageRowCounts> count_imessage_rows(const std::filesystem::path& db, std::int64_t anchor,
                                                     std::int64_t floor_s, std::int64_t floor_ns,
                                                     const std::optional<std::filesystem::path>& backup,
                                                     AttachmentPresence& presence, std::string* unreadable = nullptr);

// Runs a COUNT(DISTINCT ...) attachment statement with `params` bound as ?1..?n. With a backup folder
// the statement is turned into a listing of file names and only files the manifest holds and the disk
// has are counted. Nothing when the parameter count differs or the statement cannot run.
std::optional<std::int64_t> count_imessage_attachments(db::Connection& conn, std::string_view statement,
                                                       std::span<const std::int64_t> params,
                                                       const std::optional<std::filesystem::path>& backup);
std::optional<std::int64_t> count_imessage_attachments(db::Connection& conn, std::string_view statement,
                                                       std::span<const std::int64_t> params,
                                                       const std::optional<std::filesystem::path>& backup,
                                                       AttachmentPresence& presence);

// Diagnostic lines on `im_diag`: the looser visible count and the per-kind breakdown.
void log_imessage_visible_subset(db::Connection& conn, backup::SmsSchema schema, std::int64_t anchor,
                                 std::int64_t floor);

// Modern when a `message` table exists (also beside `ZMESSAGE`), else Legacy with `ZMESSAGE`, else
// nothing; unreadable name rows are skipped, with a DEBUG line when asked.
std::optional<backup::SmsSchema> probe_sms_schema(db::Connection& conn, bool log_dropped_rows);

// The message and media count statements (anchor ?1, floor ?2).
std::string_view imessage_message_count_sql(backup::SmsSchema schema);
std::string imessage_media_count_sql(backup::SmsSchema schema);

}  // namespace qm::browse
