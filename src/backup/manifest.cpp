/*
 * Finds which blob holds a backed-up file by querying the manifest's `Files` table, for one path
 * or for many in batches. Both lookups open their connection through `open_manifest_db` and pass
 * identifiers through `is_valid_file_id` before handing them out, because the blob path builders
 * join whatever text they get. A row that fails the check is logged and treated as absent. Batched
 * lookups expect paths already in manifest form, which `attachment_relative_path` produces from a
 * stored one.
 */
#include "backup/manifest.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/backup_file.h"
#include "backup/property_list.h"
#include "db/numbered_placeholders.h"
#include "db/query_lenient.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/utf8.h"
#include "time/clock.h"

namespace qm::backup::manifest {
namespace {

constexpr std::string_view kManifestLog = "parse::manifest";
constexpr std::string_view kSingleLookup =
    "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 LIMIT 1";
// The unary plus keeps SQLite from using an index for the domain term, leaving the planner to
// search by path; nearly all attachment rows could share that one domain. The open parenthesis is
// closed by `batch_statement`.
constexpr std::string_view kBatchHead =
    "SELECT relativePath, fileID FROM Files WHERE +domain = 'MediaDomain' AND relativePath IN (";

// The domain is a literal here, so the paths number from ?1.
std::string batch_statement(std::size_t n) {
  // For three paths the statement ends in "?1, ?2, ?3)".
  return fmt::format("{}{})", kBatchHead, fmt::join(db::numbered_placeholders(n, -1), ", "));
}

// A crafted identifier is reported by where it came from, never as the path it would make.
void log_rejected(std::string_view domain, std::string_view relative_path) {
  log::debug(kManifestLog, "Manifest row with a malformed fileID ignored",
             {{"domain", domain}, {"relative_path", relative_path}});
}

}  // namespace

bool is_valid_file_id(std::string_view text) {
  // Plain ranges do not depend on the locale and, unlike `std::isxdigit`, are well defined for a
  // negative `char`.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::int64_t> recorded_file_size(std::string_view record) {
  if (record.empty()) return std::nullopt;
  const auto archive = PropertyList::parse(record, "the manifest record");
  if (!archive) return std::nullopt;
  const auto root = archive->root();
  // A keyed archive names its root object by reference into `$objects`; a plain dictionary is read as is.
  auto file = root;
  // The reference is an index: a `$top` root of 1 means the file's dictionary is entry 1 of
  // `$objects`.
  if (const auto ref = root["$top"]["root"].uid()) file = root["$objects"].at(*ref);
  return file["Size"].integer();
}

// The message prefix is added here, so callers pass the error on unchanged.
error::Result<db::Connection> open_manifest_db(const std::filesystem::path& manifest_path) {
  auto conn = open_backup_db(manifest_path);
  if (!conn) return error::fail(conn.error().app("Cannot open Manifest.db"));
  return std::move(*conn);
}

error::Result<std::optional<std::string>> lookup_file_id(const std::filesystem::path& manifest_path,
                                                         std::string_view domain, std::string_view relative_path) {
  auto conn = open_manifest_db(manifest_path);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(kSingleLookup);
  if (!st) return error::fail(st.error().app("Manifest prepare"));
  if (auto b = st->bind(1, domain); !b) return error::fail(b.error().app("Manifest query"));
  if (auto b = st->bind(2, relative_path); !b) return error::fail(b.error().app("Manifest query"));
  auto more = st->step();
  if (!more) return error::fail(more.error().app("Manifest query"));
  // No row is a normal answer, kept apart from an error by the empty optional inside a successful
  // result.
  if (!*more) return std::optional<std::string>{};
  auto id = st->row().get<std::string>(0);
  if (!id) return error::fail(id.error().app("Manifest query"));
  if (!is_valid_file_id(*id)) {
    log_rejected(domain, relative_path);
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(*id)};
}

std::filesystem::path blob_path(const std::filesystem::path& backup_folder, std::string_view file_id) {
  const std::string sub = text::utf8_prefix(file_id, 2);
  // "ab12…" gives "<folder>/ab/ab12…". Joining an absolute path with `/` discards the left side,
  // so an unchecked identifier could leave the backup folder; validate it first.
  return backup_folder / std::filesystem::path(sub) / std::filesystem::path(std::string(file_id));
}

// Must keep the same layout as `blob_path`.
std::string blob_relative_path(std::string_view file_id) {
  std::string out = text::utf8_prefix(file_id, 2);
  out += '/';
  out += file_id;
  return out;
}

std::string attachment_relative_path(std::string_view stored_path) {
  constexpr std::string_view kHome = "~/";
  constexpr std::string_view kMobile = "/var/mobile/";
  while (stored_path.starts_with(kHome)) stored_path.remove_prefix(kHome.size());
  // "~/Library/SMS/a.jpg" and "/var/mobile/Library/SMS/a.jpg" both become "Library/SMS/a.jpg"; a
  // path with neither prefix is returned as it is.
  if (stored_path.starts_with(kMobile)) stored_path.remove_prefix(kMobile.size());
  return std::string(stored_path);
}

error::Result<FileIdMap> lookup_attachment_file_ids(const std::filesystem::path& manifest_path,
                                                    std::span<const std::string> relative_paths) {
  const auto started = platform::env().clock().now_mono();
  auto conn = open_manifest_db(manifest_path);
  if (!conn) return error::fail(std::move(conn.error()));

  FileIdMap found;
  // Every full batch runs the one statement of its size again, rebound; only the last may differ.
  std::optional<db::Statement> full;
  // 1,200 paths run as 500, 500 and 200 with two statements prepared: the first serves both full
  // batches, the second the remainder. No paths means no pass and an empty map.
  for (std::size_t start = 0; start < relative_paths.size(); start += kBatchSize) {
    const auto chunk = relative_paths.subspan(start, std::min(kBatchSize, relative_paths.size() - start));
    std::optional<db::Statement> partial;
    if (chunk.size() != kBatchSize || !full) {
      auto st = conn->prepare(batch_statement(chunk.size()));
      if (!st) return error::fail(st.error().app("Manifest batch prepare"));
      // Checks the generated SQL against the chunk before binding, as a surplus placeholder would
      // stay NULL and match nothing.
      if (st->parameter_count() != static_cast<int>(chunk.size())) {
        return error::fail(error::AppError::database(
            "Manifest batch query", fmt::format("{} parameters for {} paths", st->parameter_count(), chunk.size())));
      }
      (chunk.size() == kBatchSize ? full : partial).emplace(std::move(*st));
    }
    db::Statement& st = chunk.size() == kBatchSize ? *full : *partial;
    // SQLite refuses to bind to a statement that has been stepped and not reset. Old values need
    // no clearing, since every parameter of a full batch is bound again.
    st.reset();
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // SQLite numbers parameters from 1, the chunk from 0.
      if (auto b = st.bind(static_cast<int>(i) + 1, chunk[i]); !b) {
        return error::fail(b.error().app("Manifest batch query"));
      }
    }
    db::for_each_lenient(
        st, [](const db::Row& r) { return r.columns<std::string_view, std::string_view>(); },
        [&found](const auto& row) {
          const auto& [path, id] = row;
          if (!is_valid_file_id(id)) {
            log_rejected(kMediaDomain, path);
            return;
          }
          // The row's views point into SQLite's memory and lapse at the next step, so both strings
          // are copied. A path repeated in a later batch just writes its entry again.
          found.insert_or_assign(std::string(path), std::string(id));
        },
        "manifest::lookup_attachment_file_ids");
  }

  // `found` counts distinct paths, so with duplicates in the input it can be below `paths` though
  // nothing is missing.
  log::info(kManifestLog, "[PERF] manifest attachment lookup",
            {{"paths", relative_paths.size()},
             {"found", found.size()},
             {"ms", time::millis_since(started, platform::env().clock())}});
  return found;
}

}  // namespace qm::backup::manifest
