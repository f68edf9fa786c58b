#pragma once
// Message attachments from listing to staging: the attachment rows of a message database within the
// parse window, the file behind each one (a blob of a device backup, found through its manifest, or a
// file under the profile folder for a Mac snapshot), and the copies in a staging folder that the
// upload reads.
//
// All functions are synchronous and blocking (SQLite and file copies); run them off the asynchronous
// runtime. Each works on the caller's connection or on connections and files it owns for the call, so
// calls on different lists may run in parallel. Databases are opened read-only and never written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/apple_time.h"
#include "db/connection.h"
#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "sys/os_error.h"

namespace qm::imessage {

struct SmsParseOptions;

// One attachment as the rest of the system sees it.
struct AttachmentDto {
  std::int64_t rowid = 0;
  // Display and upload name: the transfer name when not blank, else the stored path's last component,
  // else "attachment_<rowid>". Never empty.
  std::string filename;
  // Manifest relative path of the stored path; empty when the stored path is NULL.
  std::string relative_path;
  // The stored type when not blank (as stored), else the type inferred from the extension.
  std::optional<std::string> mime_type;
  std::int64_t total_bytes = 0;
  // The file that holds the attachment (backup blob or Mac file); set by resolution.
  std::optional<std::string> source_path;
  // The staged copy that the upload reads; set by staging.
  std::optional<std::string> resolved_path;
  // Filled later by the media processing from the image's location tags.
  std::optional<double> latitude;
  std::optional<double> longitude;
};

namespace sms_parser {

// Attachment rows joined to at least one ordinary message of the window (the five bound values of
// `options`, as the message listing binds them), each listed once; rows whose stored MIME type begins
// with "video/" are left out. Rows that do not map are dropped, counted and logged. Database error
// "Attachments prepare: …" / "Attachments query: …" when the statement cannot run at all, and the
// damaged-file error ("… reading attachments stopped early (…)") when a step fails between rows.
error::Result<std::vector<AttachmentDto>> extract_attachments(db::Connection& conn, backup::SmsSchema schema,
                                                              const SmsParseOptions& options);

// The type for `relative_path`'s extension (last component, after its last dot, ASCII lower-cased;
// a leading only dot is no extension), or "application/octet-stream".
std::string mime_type_for_path(std::string_view relative_path);

// Sets `source_path` of every attachment whose relative path the manifest holds in "MediaDomain" and
// whose blob is a regular file reached without following a link (backup/backup_file.h), with one
// batched lookup. Only a manifest failure fails (its error unchanged, the list untouched); misses are
// counted, logged (a refused link or other non-file with its reason) and left without `source_path`.
error::Result<void> resolve_attachments(const std::filesystem::path& backup_dir,
                                        const std::filesystem::path& manifest_path,
                                        std::vector<AttachmentDto>& attachments);

// Sets `source_path` of every attachment whose path (absolute, or relative to the profile folder) is,
// after lexical normalisation, a regular file inside the profile folder. Io error "Cannot resolve
// home directory" when there is no profile folder; misses are counted and logged.
error::Result<void> resolve_mac_attachments(std::vector<AttachmentDto>& attachments);

// The normalised path a Mac attachment path names (absolute, or relative to `home`) when it is a
// regular file inside `home`; nothing otherwise.
std::optional<std::filesystem::path> mac_file_inside_home(const std::filesystem::path& home,
                                                          const std::filesystem::path& stored_path);

// Copies one file, replacing nothing: the destination must not exist. On failure no partial file is
// left behind.
using CopyFileFn = std::function<std::expected<void, sys::OsError>(const std::filesystem::path& from,
                                                                        const std::filesystem::path& to)>;
// The real copy: streamed in blocks, destination created 0600 and never followed through a link. A
// backup blob (`<backup>/<xx>/<fileID>`) is read through `copy_backup_file`, so neither it nor its
// sub-folder is followed through a link; any other source (a Mac file) is opened as named.
std::expected<void, sys::OsError> copy_new_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// Copies every attachment with a `source_path` into `outdir` (created private, 0700) as
// "<prefix>_<filename>" and sets its `resolved_path`; returns the list. The prefix is a backup blob's
// first 8 characters or "mac<rowid>"; separators and control characters in the name become "_", a
// name over 255 bytes is shortened, and a name already produced by this call gets "_<rowid>" before
// its extension. Whatever lies at a destination is removed first. Nothing to copy: success without
// creating the folder. Fails with Io "Cannot create attachment output dir: …", with Cancelled
// "iMessage: while staging attachments" when `cancel` fires (checked before each attachment; what was
// copied stays), or with the disk-full error of context "staging iMessage attachments" (the partial
// file removed). Any other copy failure is counted and logged and leaves that `resolved_path` empty.
error::Result<std::vector<AttachmentDto>> stage_attachments(std::vector<AttachmentDto> attachments,
                                                            const std::filesystem::path& outdir,
                                                            const runtime::CancellationToken& cancel,
                                                            const CopyFileFn& copy = copy_new_file);

// The stored date of message `rowid` in the database's own units (nanoseconds or seconds since
// 2001-01-01). Nothing for a rowid below 1 (nothing is opened), a missing row or a NULL date. Fails
// only when the file cannot be opened or probed or has no message table.
error::Result<std::optional<std::int64_t>> apple_date_for_rowid(std::string_view db_path, std::int64_t rowid);
// The same on a connection already open on the database.
error::Result<std::optional<std::int64_t>> apple_date_for_rowid(db::Connection& conn, std::int64_t rowid);

}  // namespace sms_parser
}  // namespace qm::imessage
