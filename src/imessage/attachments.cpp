#include "imessage/attachments.h"

#include "sys/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/query_lenient.h"
#include "imessage/sms_types.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::imessage::sms_parser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAttachmentsLog = "parse::sms_parser";
constexpr std::string_view kExtractor = "extract_attachments";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr int kWindowParameters = 5;
// Longest file name most file systems accept, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;
// Length of a backup blob's name, and of the prefix taken from it.
constexpr std::size_t kFileIdLength = 40;
constexpr std::size_t kBlobPrefixLength = 8;

constexpr std::string_view kModernSql =
    "SELECT DISTINCT a.ROWID, a.filename, a.transfer_name, a.total_bytes, a.mime_type\n"
    "FROM attachment a\n"
    "INNER JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id\n"
    "INNER JOIN message m ON maj.message_id = m.ROWID\n"
    "WHERE m.ROWID > ?1\n"
    "AND (?2 = 0 OR m.date >= ?2)\n"
    "AND (?4 = 0 OR m.date > ?4)\n"
    "AND (   (?3 = 0 AND ?5 = 0)\n"
    "OR (?5 != 0 AND (m.date IS NULL OR m.date <= ?5))\n"
    "OR (?3 != 0 AND m.ROWID < ?3))\n"
    "AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)\n"
    "AND COALESCE(m.item_type, 0) = 0\n"
    "AND COALESCE(m.associated_message_type, 0) = 0\n"
    "AND (a.mime_type IS NULL OR a.mime_type NOT LIKE 'video/%')";

constexpr std::string_view kLegacySql =
    "SELECT DISTINCT ZATTACHMENT.ZROWID, ZATTACHMENT.ZFILENAME, ZATTACHMENT.ZTRANSFERNAME, "
    "ZATTACHMENT.ZTOTALBYTES, ZATTACHMENT.ZMIMETYPE\n"
    "FROM ZATTACHMENT\n"
    "INNER JOIN ZMESSAGEATTACHMENTJOIN ON ZATTACHMENT.ZROWID = ZMESSAGEATTACHMENTJOIN.ZATTACHMENT\n"
    "INNER JOIN ZMESSAGE ON ZMESSAGEATTACHMENTJOIN.ZMESSAGE = ZMESSAGE.ZROWID\n"
    "WHERE ZMESSAGE.ZROWID > ?1\n"
    "AND (?2 = 0 OR ZMESSAGE.ZDATE >= ?2)\n"
    "AND (?4 = 0 OR ZMESSAGE.ZDATE > ?4)\n"
    "AND (   (?3 = 0 AND ?5 = 0)\n"
    "OR (?5 != 0 AND (ZMESSAGE.ZDATE IS NULL OR ZMESSAGE.ZDATE <= ?5))\n"
    "OR (?3 != 0 AND ZMESSAGE.ZROWID < ?3))\n"
    "AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL)\n"
    "AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0\n"
    "AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0\n"
    "AND (ZATTACHMENT.ZMIMETYPE IS NULL OR ZATTACHMENT.ZMIMETYPE NOT LIKE 'video/%')";

constexpr std::string_view kProbeSql =
    "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('message','ZMESSAGE') ORDER BY name";
constexpr std::string_view kModernDateSql = "SELECT date FROM message WHERE ROWID = ?1 LIMIT 1";
constexpr std::string_view kLegacyDateSql = "SELECT ZDATE FROM ZMESSAGE WHERE ZROWID = ?1 LIMIT 1";

struct MimeByExtension {
  std::string_view extension;
  std::string_view mime;
};

constexpr MimeByExtension kMimeTable[] = {
    {"jpg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heics", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"caf", "audio/x-caf"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"amr", "audio/amr"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"flac", "audio/flac"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"csv", "text/csv"},
    {"rtf", "application/rtf"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"vcf", "text/vcard"},
    {"vcard", "text/vcard"},
    {"ics", "text/calendar"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"gzip", "application/gzip"},
    {"tar", "application/x-tar"},
    {"rar", "application/vnd.rar"},
    {"7z", "application/x-7z-compressed"},
};

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The last component of a '/'-separated path, "." components ignored; empty for a path ending in
// ".." or holding no component.
std::string_view last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  return last == ".." ? std::string_view{} : last;
}

// Text of a path for the records; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  return text::is_valid_utf8(raw) ? raw : text::to_valid_utf8(raw);
}

std::string filename_for(std::int64_t rowid, const std::optional<std::string>& stored_path,
                         const std::optional<std::string>& transfer_name) {
  if (transfer_name && !is_blank(*transfer_name)) return *transfer_name;
  if (stored_path) {
    const std::string_view last = last_component(*stored_path);
    if (!last.empty()) return text::to_valid_utf8(last);
  }
  return fmt::format("attachment_{}", rowid);
}

void log_row_dropped(std::size_t dropped_so_far, std::string_view error) {
  log::debug("parse", "iMessage attachments: row dropped (mapping error)",
             {{"extractor", kExtractor},
              {"dropped_so_far", dropped_so_far},
              {"error_code", error::codes::parse_row_drop},
              {"error", error}});
}

// ---- staging names

bool is_file_id(std::string_view name) {
  return name.size() == kFileIdLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string staging_prefix(const AttachmentDto& a) {
  const std::string_view last = last_component(*a.source_path);
  if (is_file_id(last)) return std::string(last.substr(0, kBlobPrefixLength));
  return fmt::format("mac{}", a.rowid);
}

// Separators and control characters would let a name leave the folder or confuse whoever reads it.
std::string safe_name(std::string_view filename) {
  std::string out(filename);
  for (char& c : out) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return out;
}

// `s` cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// "<prefix>_<stem><suffix><ext>", the stem shortened (its end cut) to fit the file-name limit.
std::string compose_name(std::string_view prefix, std::string_view stem, std::string_view suffix,
                         std::string_view ext) {
  const std::size_t fixed = prefix.size() + 1 + suffix.size();
  if (fixed + ext.size() > kMaxFileNameBytes) {
    // An extension that leaves no room is no extension worth keeping.
    const std::string whole = std::string(stem) + std::string(ext);
    return fmt::format("{}_{}{}", prefix, utf8_cut(whole, kMaxFileNameBytes - fixed), suffix);
  }
  return fmt::format("{}_{}{}{}", prefix, utf8_cut(stem, kMaxFileNameBytes - fixed - ext.size()), suffix,
                     ext);
}

// The destination name of `a` within this staging call. A name produced earlier in the call gets
// "_<rowid>" before the extension, so two attachments never share one staged file.
std::string staged_name(const AttachmentDto& a, std::unordered_set<std::string>& used) {
  const std::string prefix = staging_prefix(a);
  const std::string name = safe_name(a.filename);
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string_view stem = has_ext ? std::string_view(name).substr(0, dot) : std::string_view(name);
  const std::string_view ext = has_ext ? std::string_view(name).substr(dot) : std::string_view{};

  std::string candidate = compose_name(prefix, stem, "", ext);
  for (int n = 1; used.contains(candidate); ++n) {
    const std::string suffix = n == 1 ? fmt::format("_{}", a.rowid) : fmt::format("_{}_{}", a.rowid, n);
    candidate = compose_name(prefix, stem, suffix, ext);
  }
  used.insert(candidate);
  return candidate;
}

// ---- Mac paths

// `p` without a trailing empty component ("/home/u/" -> "/home/u").
fs::path without_trailing_separator(fs::path p) {
  if (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Whether normalised `p` lies strictly below normalised `root`.
bool strictly_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  for (; q != p.end(); ++q) {
    if (!q->empty()) return true;
  }
  return false;
}

bool is_regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using Fd = sys::UniqueFd;

}  // namespace

std::string mime_type_for_path(std::string_view relative_path) {
  const std::string_view last = last_component(relative_path);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(kOctetStream);
  const std::string ext = text::ascii_lower(last.substr(dot + 1));
  if (ext.empty()) return std::string(kOctetStream);
  for (const auto& entry : kMimeTable) {
    if (entry.extension == ext) return std::string(entry.mime);
  }
  return std::string(kOctetStream);
}

error::Result<std::vector<AttachmentDto>> extract_attachments(db::Connection& conn, backup::SmsSchema schema,
                                                              const SmsParseOptions& options) {
  auto st = conn.prepare(schema == backup::SmsSchema::Modern ? kModernSql : kLegacySql);
  if (!st) return error::fail(st.error().app("Attachments prepare"));
  if (st->parameter_count() != kWindowParameters) {
    return error::fail(
        error::AppError::database("Attachments query", fmt::format("expected {} parameters, found {}",
                                                                   kWindowParameters, st->parameter_count())));
  }
  const SmsWindow w = window_parameters(options, schema);
  const std::array<std::int64_t, kWindowParameters> values{w.after_rowid, w.from_date, w.upper_rowid,
                                                           w.after_date, w.upper_date};
  for (int i = 0; i < kWindowParameters; ++i) {
    if (auto bound = st->bind(i + 1, values[static_cast<std::size_t>(i)]); !bound) {
      return error::fail(bound.error().app("Attachments query"));
    }
  }

  std::vector<AttachmentDto> out;
  std::size_t dropped = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return error::fail(more.error().read_stopped(kMessageDatabase, "attachments"));
    if (!*more) break;
    auto row = st->row()
                   .columns<std::int64_t, std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::int64_t>, std::optional<std::string>>();
    if (!row) {
      log_row_dropped(++dropped, row.error().text);
      continue;
    }
    auto& [rowid, stored_path, transfer_name, total_bytes, stored_mime] = *row;
    AttachmentDto a;
    a.rowid = rowid;
    a.relative_path = stored_path ? backup::manifest::attachment_relative_path(*stored_path) : std::string{};
    a.filename = filename_for(rowid, stored_path, transfer_name);
    a.mime_type = stored_mime && !is_blank(*stored_mime) ? std::move(*stored_mime)
                                                         : mime_type_for_path(a.relative_path);
    a.total_bytes = total_bytes.value_or(0);
    out.push_back(std::move(a));
  }

  if (dropped > 0) {
    log::warn("im_diag", "iMessage attachments: row-level mapping errors",
              {{"extractor", kExtractor},
               {"dropped_rows", dropped},
               {"kept_rows", out.size()},
               {"total_rows", out.size() + dropped}});
  }
  return out;
}

error::Result<void> resolve_attachments(const fs::path& backup_dir, const fs::path& manifest_path,
                                        std::vector<AttachmentDto>& attachments) {
  std::vector<std::string> paths;
  paths.reserve(attachments.size());
  for (const auto& a : attachments) paths.push_back(a.relative_path);
  auto ids = backup::manifest::lookup_attachment_file_ids(manifest_path, paths);
  if (!ids) return error::fail(std::move(ids.error()));

  std::size_t resolved = 0;
  std::size_t miss_manifest = 0;
  std::size_t miss_disk = 0;
  std::size_t refused = 0;
  std::size_t oversized = 0;
  std::string first_refused;
  backup::BackupFileLooks blobs(backup_dir);
  for (auto& a : attachments) {
    const auto found = ids->find(a.relative_path);
    if (found == ids->end()) {
      ++miss_manifest;
      log::debug(kAttachmentsLog,
                 fmt::format("Attachment not in Manifest.db: id={} path={}", a.rowid, a.relative_path));
      continue;
    }
    const fs::path blob = backup::manifest::blob_path(backup_dir, found->second);
    const auto file = blobs.stat_file(backup::manifest::blob_relative_path(found->second));
    if (!file) {
      ++miss_disk;
      log::debug(kAttachmentsLog,
                 fmt::format("Attachment file missing on disk: id={} src={}", a.rowid, path_text(blob)),
                 {{"reason", file.error().message()}});
      if (file.error().problem != backup::BackupFileProblem::missing && refused++ == 0)
        first_refused = file.error().message();
      continue;
    }
    const auto on_disk = static_cast<std::uintmax_t>(file->st_size);
    if (backup::far_over_recorded_size(on_disk, a.total_bytes)) {
      ++oversized;
      log::warn("im_diag",
                "iMessage resolve_attachments: backup file far larger than the backup records — not uploaded",
                {{"attachment_id", a.rowid}, {"bytes_on_disk", on_disk}, {"total_bytes", a.total_bytes}});
      continue;
    }
    a.source_path = path_text(blob);
    ++resolved;
  }
  if (refused > 0) {
    log::warn("im_diag", "iMessage resolve_attachments: backup files refused, counted as missing",
              {{"refused", refused}, {"first", first_refused}});
  }

  if (miss_manifest + miss_disk + oversized > 0) {
    log::warn("im_diag",
              "iMessage resolve_attachments: some attachments could not be resolved on disk; refs to these "
              "IDs will be dropped from the upload payload so no NULL-s3_url rows are created server-side",
              {{"total", attachments.size()},
               {"resolved", resolved},
               {"miss_manifest", miss_manifest},
               {"miss_disk", miss_disk},
               {"oversized", oversized}});
  } else {
    log::info("im_diag", "iMessage resolve_attachments: all attachments resolved",
              {{"total", attachments.size()}, {"resolved", resolved}});
  }
  return {};
}

std::optional<fs::path> mac_file_inside_home(const fs::path& home, const fs::path& stored_path) {
  const fs::path root = without_trailing_separator(home.lexically_normal());
  const fs::path candidate = stored_path.is_absolute() ? stored_path : home / stored_path;
  // A crafted database must not reach files outside the profile folder, by ".." or otherwise.
  fs::path normal = candidate.lexically_normal();
  if (strictly_inside(root, normal) && is_regular_file_at(normal)) return normal;
  return std::nullopt;
}

error::Result<void> resolve_mac_attachments(std::vector<AttachmentDto>& attachments) {
  const auto home = platform::env().home_dir();
  if (!home || home->empty()) {
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, "Cannot resolve home directory"));
  }
  std::size_t resolved = 0;
  std::size_t missing = 0;
  for (auto& a : attachments) {
    const fs::path stored(a.relative_path);
    if (auto found = mac_file_inside_home(*home, stored)) {
      a.source_path = path_text(*found);
      ++resolved;
    } else {
      const fs::path candidate = stored.is_absolute() ? stored : *home / stored;
      ++missing;
      log::debug(kAttachmentsLog,
                 fmt::format("Mac attachment missing on disk: id={} src={}", a.rowid, path_text(candidate)));
    }
  }
  log::info("im_diag", "Mac Messages resolve_attachments",
            {{"total", attachments.size()}, {"resolved", resolved}, {"missing", missing}});
  return {};
}

std::expected<void, sys::OsError> copy_new_file(const fs::path& from, const fs::path& to) {
  if (backup::split_backup_path(from).relative.find('/') != std::string::npos)
    return backup::copy_backup_file(from, to);
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(sys::OsError::posix(errno));
  return backup::copy_to_new_file(in.get(), to);
}

error::Result<std::vector<AttachmentDto>> stage_attachments(std::vector<AttachmentDto> attachments,
                                                            const fs::path& outdir,
                                                            const runtime::CancellationToken& cancel,
                                                            const CopyFileFn& copy) {
  const bool any_source = std::any_of(attachments.begin(), attachments.end(),
                                      [](const AttachmentDto& a) { return a.source_path.has_value(); });
  if (!any_source) return attachments;

  // Private, so that nobody else can plant links in it or read the copies.
  if (auto made = platform::make_private_dir(outdir); !made) {
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                              fmt::format("Cannot create attachment output dir: {}", made.error().message)));
  }

  std::unordered_set<std::string> used;
  std::size_t copied = 0;
  std::size_t copy_fail = 0;
  for (auto& a : attachments) {
    if (cancel.cancelled()) return error::fail(error::AppError::cancelled("iMessage: while staging attachments"));
    if (!a.source_path) continue;

    const fs::path dest = outdir / staged_name(a, used);
    // Whatever lies at the destination (a stale copy, a planted link) goes first; the copy then
    // creates a fresh file and never writes through a link.
    std::expected<void, sys::OsError> result;
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
      result = std::unexpected(sys::OsError::posix(errno));
    } else {
      result = copy(fs::path(*a.source_path), dest);
    }
    if (!result) {
      if (result.error().is_storage_full()) {
        std::error_code ignored;
        fs::remove(dest, ignored);
        return error::fail(error::AppError::io("staging iMessage attachments", result.error()));
      }
      ++copy_fail;
      log::warn(kAttachmentsLog, fmt::format("Failed to copy attachment id={} {}: {}", a.rowid, a.filename,
                                     result.error().text));
      continue;
    }
    a.resolved_path = path_text(dest);
    ++copied;
  }

  log::info("im_diag", "iMessage: staged attachments for upload",
            {{"copied", copied}, {"copy_fail", copy_fail}});
  return attachments;
}

error::Result<std::optional<std::int64_t>> apple_date_for_rowid(std::string_view db_path, std::int64_t rowid) {
  if (rowid < 1) return std::optional<std::int64_t>{};

  auto conn = db::Connection::open(db_path, db::kReadOnly);
  if (!conn) return error::fail(conn.error().app("apple_date_for_rowid open"));
  return apple_date_for_rowid(*conn, rowid);
}

error::Result<std::optional<std::int64_t>> apple_date_for_rowid(db::Connection& conn, std::int64_t rowid) {
  if (rowid < 1) return std::optional<std::int64_t>{};

  auto probe = conn.prepare(kProbeSql);
  if (!probe) return error::fail(probe.error().app("date-for-rowid probe prepare"));
  if (probe->parameter_count() != 0) {
    return error::fail(error::AppError::database(
        "date-for-rowid probe query", fmt::format("expected 0 parameters, found {}", probe->parameter_count())));
  }
  const auto names = db::query_lenient(
      *probe, [](const db::Row& r) { return r.get<std::string>(0); },
      "sms_parser::apple_date_for_rowid probe");
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };

  std::string_view sql;
  if (has("message")) {
    sql = kModernDateSql;
  } else if (has("ZMESSAGE")) {
    sql = kLegacyDateSql;
  } else {
    return error::fail(error::AppError::parse("apple_date_for_rowid: no known message table"));
  }

  std::optional<std::int64_t> date;
  if (auto st = conn.prepare(sql); st && st->bind(1, rowid)) {
    if (auto more = st->step(); more && *more) {
      if (auto value = st->row().get<std::optional<std::int64_t>>(0)) date = *value;
    }
  }
  if (!date) {
    log::info("im_diag", "apple_date_for_rowid: row missing or NULL date — caller falls back to full scan",
              {{"rowid", rowid}});
  }
  return date;
}

}  // namespace qm::imessage::sms_parser
