/*
 * Lists the visible photos of a backup's photo library and finds, for each one, the backup file
 * that holds it. The flow starts in extract_assets, which reads photo rows from the library
 * snapshot, builds two candidate paths per photo and has lookup_blob_paths turn those into fileIDs
 * through Manifest.db. BackupBlobs then checks each matched file on disk, and only a regular file
 * gives its photo a file_path. Photos left without one are still returned, and a small sample of
 * them goes to the diagnostic, which only writes to the log. The two candidate paths of a photo
 * are found by its position in the list, so the order of both vectors must stay in step.
 */
#include "gallery/gallery_parser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/apple_time.h"
#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/connection.h"
#include "db/numbered_placeholders.h"
#include "gallery/gallery_photos_db.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/utf8.h"
#include "time/clock.h"

namespace qm::gallery::gallery_parser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGalleryParserLog = "gallery::gallery_parser";
constexpr std::string_view kPhotoLibrary = "The photo library";
// Both bounds are inclusive, and 0 switches a bound off, which is what bound_seconds gives for an
// absent one. Undated photos pass whatever the bounds are, and SQLite sorts their NULL dates first
// in ascending order.
constexpr std::string_view kExtractSql =
    "SELECT ZUUID, ZDATECREATED, ZFILENAME, ZDIRECTORY, ZLATITUDE, ZLONGITUDE FROM ZASSET "
    "WHERE ZTRASHEDSTATE = 0 AND ZHIDDEN = 0 AND ZKIND = 0 "
    "AND (?1 = 0 OR ZDATECREATED IS NULL OR ZDATECREATED >= ?1) "
    "AND (?2 = 0 OR ZDATECREATED IS NULL OR ZDATECREATED <= ?2) "
    "ORDER BY ZDATECREATED ASC";
// Matches by the end of the path and in every domain, unlike the exact lookup in
// lookup_blob_paths, so it can find a file stored under a folder that the candidate paths don't
// cover.
constexpr std::string_view kDiagnosticSql =
    "SELECT domain, relativePath FROM Files WHERE relativePath LIKE '%' || ?1 AND relativePath NOT LIKE "
    "'%/Thumbnails/%' LIMIT 5";
// 9999-12-31T23:59:59 UTC: "%Y" stays four digits.
constexpr std::int64_t kLastRepresentableSecond = 253'402'300'799;

// One ZASSET row in the column order of kExtractSql. Every field is optional so that a NULL reads
// as absent instead of failing the row; extract_assets decides which ones a photo can't do
// without.
struct Row6 {
  std::optional<std::string> uuid;
  // Seconds counted from the Apple epoch, not the Unix one; taken_at adds the difference.
  std::optional<double> created;
  std::optional<std::string> filename;
  std::optional<std::string> directory;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

// The column types are matched by position, so a change to the SELECT list must be made here as
// well. An error concerns this row alone, and the caller drops it and reads on.
db::SqlResult<Row6> read_row(const db::Row& r) {
  auto t = r.columns<std::optional<std::string>, std::optional<double>, std::optional<std::string>,
                     std::optional<std::string>, std::optional<double>, std::optional<double>>();
  if (!t) return std::unexpected(std::move(t.error()));
  auto& [a, b, c, d, e, f] = *t;
  return Row6{std::move(a), b, std::move(c), std::move(d), e, f};
}

// Gives, for example, [("IMG_1.JPG", "Media/x/IMG_1.JPG")], or [] without examples. Names are not
// escaped, as the text is only meant for the log.
std::string examples_text(const UnresolvedSample& s) {
  std::vector<std::string> parts;
  for (const auto& [name, path] : s.examples) parts.push_back(fmt::format("(\"{}\", \"{}\")", name, path));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Runs the caller's diagnostic if one was passed, else unresolved_diagnostic. A failure is logged
// and swallowed, because the photo list is already complete by then. One parser miss in the sample
// is enough to raise the message from info to warning.
void log_diagnostic(std::string_view manifest_path, const std::vector<GalleryAsset>& assets,
                    const UnresolvedDiagnostic& diagnostic) {
  const auto names = unresolved_filenames(assets);
  auto sample = diagnostic ? diagnostic(manifest_path, names) : unresolved_diagnostic(manifest_path, names);
  if (!sample) {
    log::warn(kGalleryDiag, "Gallery unresolved diagnostic skipped (Manifest.db reopen failed)",
              {{"error", sample.error().display()}});
    return;
  }
  if (sample->parser_miss > 0) {
    log::warn(kGalleryDiag,
              fmt::format("Gallery unresolved diagnostic: {}/{} are parser-coverage misses (file IS in backup at a "
                          "path we don't probe), {}/{} are iCloud / truly absent",
                          sample->parser_miss, sample->sampled, sample->truly_absent, sample->sampled),
              {{"sampled", sample->sampled},
               {"parser_miss_in_sample", sample->parser_miss},
               {"truly_absent_in_sample", sample->truly_absent},
               {"example_parser_miss", log::Display{examples_text(*sample)}}});
  } else {
    log::info(kGalleryDiag,
              fmt::format("Gallery unresolved diagnostic: {}/{} are iCloud / truly absent (no parser-coverage "
                          "misses in sample)",
                          sample->truly_absent, sample->sampled),
              {{"sampled", sample->sampled},
               {"parser_miss_in_sample", sample->parser_miss},
               {"truly_absent_in_sample", sample->truly_absent}});
  }
}

}  // namespace

// Converts Apple seconds to a UTC text with milliseconds. Absent, non-finite, zero and negative
// values all give kEpochText, and so do dates after the year 9999. For example, 0.5 becomes
// 2001-01-01T00:00:00.500.
std::string taken_at(std::optional<double> apple_seconds) {
  if (!apple_seconds || !std::isfinite(*apple_seconds) || *apple_seconds <= 0) return std::string(kEpochText);
  const double u = *apple_seconds + static_cast<double>(backup::kAppleEpochUnixSeconds);
  constexpr double kMax = 9223372036854775807.0;
  // Casting a double beyond the int64 range is undefined behaviour, so huge values are pinned to
  // the maximum first; the year check below then turns them into kEpochText.
  const std::int64_t s = u >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  double ms = std::round((u - static_cast<double>(s)) * 1000.0);  // halves away from zero
  // Rounding can reach 1000, which would need a fourth digit. A fraction of 0.9996 therefore stays
  // at 999 and does not carry into the next second.
  ms = std::clamp(ms, 0.0, 999.0);
  if (s > kLastRepresentableSecond) return std::string(kEpochText);
  using namespace std::chrono;
  const sys_seconds at{seconds{s}};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  // Written by hand: this runs once per photo and fmt's parsing dominated the whole row.
  std::string out = "0000-00-00T00:00:00.000";
  // Writes v right to left, with its last digit at index end, over the zeros of the template.
  // put(6, 3, 2) sets index 6 to 3 and index 5 to 0, giving month 03. Digits beyond width are cut
  // off, so the year check above has to come first.
  const auto put = [&out](std::size_t end, long long v, int width) {
    for (int i = 0; i < width; ++i, v /= 10) out[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  put(3, static_cast<int>(ymd.year()), 4);
  put(6, static_cast<unsigned>(ymd.month()), 2);
  put(9, static_cast<unsigned>(ymd.day()), 2);
  put(12, hms.hours().count(), 2);
  put(15, hms.minutes().count(), 2);
  put(18, hms.seconds().count(), 2);
  put(22, static_cast<long long>(ms), 3);
  return out;
}

// Treats -180 as the mark for no location, in latitude and longitude alike. The comparison is
// negated so that NaN, for which every ordering test is false, also comes out as absent.
std::optional<double> location_value(std::optional<double> degrees) {
  if (!degrees || !(std::fabs(*degrees - (-180.0)) > std::numeric_limits<double>::epsilon())) return std::nullopt;
  return degrees;
}

// Turns a bound into the Apple seconds that ZDATECREATED is compared with. Fractions are floored,
// so a bound of 12:00:00.900 acts as 12:00:00.
double bound_seconds(std::optional<GalleryTime> bound) {
  if (!bound) return 0.0;
  const auto whole = std::chrono::floor<std::chrono::seconds>(*bound).time_since_epoch().count();
  return static_cast<double>(whole - backup::kAppleEpochUnixSeconds);
}

// Keeps the photos' order and repeats a filename shared by several of them. A photo with a refusal
// still has its file_path, so it is not listed.
std::vector<std::string> unresolved_filenames(std::span<const GalleryAsset> assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) {
    if (!a.file_path) out.push_back(a.filename);
  }
  return out;
}

// path_ starts as the backup folder with exactly one slash added if it lacks one, and folder_size_
// marks where that prefix ends. With an empty path looks_ stays unset, and the look methods then
// return default results without touching the disk.
BackupBlobs::BackupBlobs(const fs::path& backup) : path_(backup.native()) {
  if (!path_.empty()) {
    looks_.emplace(backup);
    if (path_.back() != '/') path_ += '/';
  }
  folder_size_ = path_.size();
}

BackupBlobs::~BackupBlobs() = default;

// Cuts the shared buffer back to the folder and appends the file's place, so "ab12" becomes
// "<folder>/ab/ab12". The returned reference points into that buffer, and the next call to name or
// look overwrites it.
const std::string& BackupBlobs::name(std::string_view file_id) {
  path_.resize(folder_size_);
  path_.append(file_id.substr(0, 2)).append(1, '/').append(file_id);
  return path_;
}

// Checks many files in one call and returns the results in the order of file_ids. Only the kind is
// filled in; use look when the size matters.
std::vector<BackupBlobs::Look> BackupBlobs::look_all(std::span<const std::string_view> file_ids) {
  std::vector<Look> out(file_ids.size());
  if (!looks_) return out;
  // Must equal the length of what the loop below appends, since it serves both the reservation and
  // the cutting of the views. A 40-character fileID takes 2 + 1 + 40 = 43 bytes.
  const auto relative_size = [](std::string_view id) { return std::min<std::size_t>(id.size(), 2) + 1 + id.size(); };
  std::size_t total = 0;
  for (const std::string_view id : file_ids) total += relative_size(id);
  std::string text;  // "<xx>/<fileID>" each, reserved whole so that the views stay valid
  text.reserve(total);
  std::vector<std::string_view> relatives;
  relatives.reserve(file_ids.size());
  for (const std::string_view id : file_ids) {
    const std::size_t at = text.size();
    text.append(id.substr(0, 2)).append(1, '/').append(id);
    relatives.push_back(std::string_view(text).substr(at, relative_size(id)));
  }
  const auto problems = looks_->regular_files(relatives);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // No problem at this index means a regular file. Missing is kept apart from other because
    // extract_assets counts only the latter, after look, as a rejected entry.
    out[i].kind = !problems[i]                                         ? Kind::regular
                  : *problems[i] == backup::BackupFileProblem::missing ? Kind::missing
                                                                       : Kind::other;
  }
  return out;
}

BackupBlobs::Look BackupBlobs::look(std::string_view file_id) {
  // Comes before the early return so that the buffer names this file in every case; extract_assets
  // reads path() right after a look.
  name(file_id);
  if (!looks_) return {};
  // Passes only the part after the folder, such as "ab/ab12", because looks_ was set up with the
  // backup folder itself.
  const auto st = looks_->stat_file(std::string_view(path_).substr(folder_size_));
  if (!st) return {.kind = st.error().problem == backup::BackupFileProblem::missing ? Kind::missing : Kind::other};
  return {.kind = Kind::regular, .size = static_cast<std::uint64_t>(st->st_size)};
}

// Maps each path found in the camera roll domain to its fileID; paths without a row are simply
// absent from the result. Both rejected and sizes may be null. Rejected is added to rather than
// reset, and sizes is keyed by fileID, not by path.
error::Result<BlobMap> lookup_blob_paths(std::string_view manifest_path, std::span<const std::string> paths,
                                         std::size_t* rejected, RecordedSizes* sizes) {
  const auto started = platform::env().clock().now_mono();
  auto conn = backup::open_backup_db(std::filesystem::path(manifest_path));
  if (!conn) return error::fail(conn.error().app("Cannot open Manifest.db for gallery"));
  BlobMap found;
  // extract_assets passes two candidates per photo, of which usually no more than one matches.
  found.reserve(paths.size() / 2);
  // Preparing 500 numbered parameters costs more than running the lookup: full chunks share one statement.
  std::optional<db::Statement> full_chunk, last_chunk;
  for (std::size_t start = 0; start < paths.size(); start += backup::manifest::kBatchSize) {
    const auto chunk = paths.subspan(start, std::min(backup::manifest::kBatchSize, paths.size() - start));
    // With a batch size of 500, 1,200 paths make two full chunks that share one statement and a
    // last chunk of 200 with its own. The placeholder count is fixed in the SQL, so the two sizes
    // can't share.
    auto& slot = chunk.size() == backup::manifest::kBatchSize ? full_chunk : last_chunk;
    if (slot) {
      // SQLite refuses to bind to a statement that has been stepped until it is reset.
      slot->reset();
      slot->clear_bindings();
    } else {
      // The unary plus keeps SQLite from using an index on domain, which would walk the whole
      // camera roll; the rows are then looked up by relativePath.
      const std::string sql =
          fmt::format("SELECT relativePath, fileID, file FROM Files WHERE +domain = ?1 AND relativePath IN ({})",
                      fmt::join(db::numbered_placeholders(chunk.size()), ", "));
      auto prepared = conn->prepare(sql);
      if (!prepared) return error::fail(prepared.error().app("Gallery manifest prepare"));
      // Parameter 1 is the domain and the paths begin at 2, so n paths must give n + 1 parameters.
      // If the placeholder numbering ever shifted, this stops the call before values are bound to
      // the wrong places.
      if (prepared->parameter_count() != static_cast<int>(chunk.size()) + 1) {
        return error::fail(error::AppError::database("Gallery manifest query",
                                                     fmt::format("{} parameters for {} paths",
                                                                 prepared->parameter_count(), chunk.size())));
      }
      slot = std::move(*prepared);
    }
    db::Statement* st = &*slot;
    db::SqlResult<void> b = st->bind(1, kCameraRollDomain);
    for (std::size_t i = 0; b && i < chunk.size(); ++i) b = st->bind(static_cast<int>(i) + 2, chunk[i]);
    if (!b) return error::fail(b.error().app("Gallery manifest query"));
    std::size_t dropped = 0;
    for (;;) {
      auto more = st->step();
      // A failed step ends this chunk only: rows already read are kept and the next chunk still
      // runs. A row that merely fails to convert, below, is skipped by itself.
      if (!more) {
        ++dropped;
        log::debug(kGalleryDiag, "Manifest.db gallery row dropped", {{"error", more.error().text}});
        break;
      }
      if (!*more) break;
      auto row = st->row().columns<std::string, std::string>();
      if (!row) {
        ++dropped;
        log::debug(kGalleryDiag, "Manifest.db gallery row dropped", {{"error", row.error().text}});
        continue;
      }
      auto& [path, id] = *row;
      // The fileID becomes part of a path on disk, so a malformed one is dropped here, before
      // BackupBlobs can build a name from it.
      if (!backup::manifest::is_valid_file_id(id)) {
        if (rejected) ++*rejected;
        log::debug("parse::manifest", "Manifest row with a malformed fileID ignored",
                   {{"domain", kCameraRollDomain}, {"relative_path", path}});
        continue;
      }
      // Must run before the insert below, which moves id away.
      if (sizes != nullptr) {
        // A record of another type only lacks its size; the row still names the photo's file.
        if (auto record = st->row().get<std::optional<std::vector<std::uint8_t>>>(2); record && *record) {
          const std::string_view bytes(reinterpret_cast<const char*>((*record)->data()), (*record)->size());
          if (const auto size = backup::manifest::recorded_file_size(bytes)) sizes->insert_or_assign(id, *size);
        }
      }
      // If two rows carry the same path, the later one wins.
      found.insert_or_assign(std::move(path), std::move(id));
    }
    if (dropped > 0) {
      log::warn(kGalleryDiag, "Manifest.db gallery batch: rows dropped due to row-level mapping errors",
                {{"dropped_manifest_rows", dropped}});
    }
  }
  log::info(
      kGalleryParserLog, "[PERF] gallery manifest lookup",
      {{"paths", paths.size()}, {"found", found.size()}, {"ms", time::millis_since(started, platform::env().clock())}});
  return found;
}

// Takes at most the first ten names and counts each as either a parser miss or truly absent, so
// the two counts add up to sampled. With 25 unresolved photos, sampled is 10. At most three
// examples are kept.
error::Result<UnresolvedSample> unresolved_diagnostic(std::string_view manifest_path,
                                                      std::span<const std::string> filenames) {
  auto conn = backup::open_backup_db(std::filesystem::path(manifest_path));
  if (!conn) return error::fail(conn.error().app("Cannot open Manifest.db for gallery diagnostic"));
  auto st = conn->prepare(kDiagnosticSql);
  if (!st) return error::fail(st.error().app("Gallery diagnostic prepare"));
  if (st->parameter_count() != 1) {
    return error::fail(error::AppError::database("Gallery diagnostic query", "unexpected parameter count"));
  }
  UnresolvedSample sample;
  // The min is required, since calling first with more than the span holds is undefined behaviour.
  for (const auto& name : filenames.first(std::min<std::size_t>(10, filenames.size()))) {
    st->reset();
    if (auto b = st->bind(1, name); !b) return error::fail(b.error().app("Gallery diagnostic query"));
    auto more = st->step();
    if (more && *more) {
      ++sample.parser_miss;
      auto row = st->row().columns<std::string, std::string>();
      if (row && sample.examples.size() < 3) sample.examples.emplace_back(name, std::get<1>(*row));
      while (more && *more) more = st->step();
    } else {
      ++sample.truly_absent;
    }
    ++sample.sampled;
  }
  return sample;
}

// Returns the photos oldest first, with or without a file. Failing to open or read either database
// ends the call with an error, while a single bad row, a missing file or a failed diagnostic does
// not.
error::Result<std::vector<GalleryAsset>> extract_assets(const fs::path& backup, std::optional<GalleryTime> from,
                                                        std::optional<GalleryTime> to,
                                                        const UnresolvedDiagnostic& diagnostic) {
  const std::string manifest_path = manifest_path_text(backup);
  auto opened = photos_snapshot(backup);
  if (!opened) return error::fail(std::move(opened.error()));
  // An empty snapshot is not an error from photos_snapshot, so it is turned into one here. The
  // second path lookup only chooses the message: incomplete if the library's paths can be found,
  // not found otherwise.
  if (!*opened) {
    return error::fail(
        error::AppError::parse(std::string(photos_db_relative_paths(backup) ? kLibraryIncomplete : kLibraryNotFound)));
  }
  PhotosSnapshot& snapshot = **opened;

  std::vector<GalleryAsset> assets;
  {
    auto st = snapshot.connection.prepare(kExtractSql);
    if (!st) return error::fail(st.error().app("Gallery extract_assets prepare"));
    db::SqlResult<void> b = st->bind(1, bound_seconds(from));
    if (b) b = st->bind(2, bound_seconds(to));
    if (!b) return error::fail(b.error().app("Gallery extract_assets query"));
    std::size_t dropped = 0, no_uuid = 0, no_name = 0;
    for (;;) {
      auto more = st->step();
      // Stops with an error instead of returning the photos read so far, which would look like a
      // complete but shorter library.
      if (!more) return error::fail(more.error().read_stopped(kPhotoLibrary, "photos"));
      if (!*more) break;
      auto row = read_row(st->row());
      if (!row) {
        ++dropped;
        log::debug(kGalleryDiag, "Photos.sqlite ZASSET row dropped", {{"error", row.error().text}});
        continue;
      }
      // The UUID becomes the asset_id and the filename is needed to build the candidate paths, so
      // a row lacking either is counted and skipped.
      if (!row->uuid) {
        ++no_uuid;
        continue;
      }
      if (!row->filename) {
        ++no_name;
        continue;
      }
      GalleryAsset a;
      a.asset_id = std::move(*row->uuid);
      a.taken_at = taken_at(row->created);
      a.filename = std::move(*row->filename);
      a.directory = row->directory.value_or("");
      a.latitude = location_value(row->latitude);
      a.longitude = location_value(row->longitude);
      assets.push_back(std::move(a));
    }
    if (dropped > 0) {
      log::warn(kGalleryDiag, "Photos.sqlite: rows dropped due to row-level mapping errors",
                {{"dropped_rows", dropped}});
    }
    if (no_uuid > 0) log::warn(kGalleryDiag, "Photos.sqlite: rows skipped due to missing ZUUID", {{"skipped", no_uuid}});
    if (no_name > 0) {
      log::warn(kGalleryDiag, "Photos.sqlite: rows skipped due to missing ZFILENAME", {{"skipped", no_name}});
    }
    log::info(kGalleryDiag, "Extracted gallery assets from Photos.sqlite", {{"count", assets.size()}});
  }
  // Without photos there is nothing to resolve, so Manifest.db is not opened at all.
  if (assets.empty()) return assets;

  std::vector<std::string> candidates;
  candidates.reserve(assets.size() * 2);
  for (const auto& a : assets) {
    // Pushes exactly two entries per photo, so photo i owns candidates 2i and 2i + 1; photo 3 has
    // 6 and 7. Skipping a photo here would pair all later ones with the wrong files.
    candidates.push_back(fmt::format("Media/{}/{}", a.directory, a.filename));
    candidates.push_back(fmt::format("{}/{}", a.directory, a.filename));
  }
  std::size_t rejected = 0;
  RecordedSizes recorded;
  auto blobs = lookup_blob_paths(manifest_path, candidates, &rejected, &recorded);
  if (!blobs) return error::fail(std::move(blobs.error()));
  log::info(kGalleryDiag, "Resolved gallery blob paths via Manifest.db",
            {{"resolved", blobs->size()}, {"candidates", candidates.size()}});

  BackupBlobs blob_files(backup);
  std::size_t resolved = 0, unresolved = 0, oversized = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto& a = assets[i];
    if (!blobs->empty()) {
      auto it = blobs->find(candidates[2 * i]);
      // The path under Media/ is preferred, and the bare one is tried only when the first has no
      // manifest row. A first match whose file is missing on disk does not fall back to the
      // second.
      if (it == blobs->end()) it = blobs->find(candidates[2 * i + 1]);
      if (it != blobs->end()) {
        const auto look = blob_files.look(it->second);
        if (look.kind == BackupBlobs::Kind::regular) {
          // Copies the path out of the shared buffer before the next look overwrites it.
          a.file_path = text::to_valid_utf8(blob_files.path());
          // The manifest entry's size is the only record a photo has.
          if (const auto size = recorded.find(it->second);
              size != recorded.end() && backup::far_over_recorded_size(look.size, size->second)) {
            ++oversized;
            // file_path stays set beside the refusal, so the photo counts as resolved and is kept
            // out of the diagnostic sample.
            a.refusal = fmt::format("The backup's file is {} bytes, far larger than the {} bytes its manifest entry "
                                    "records; it was not uploaded",
                                    look.size, size->second);
            log::warn(kGalleryDiag, "Gallery: backup file far larger than its manifest entry records — not uploaded",
                      {{"asset_id", a.asset_id}, {"bytes_on_disk", look.size}, {"manifest_size", size->second}});
          }
        } else if (look.kind == BackupBlobs::Kind::other) {
          ++rejected;  // a link or a folder where a photo should be
        }
      }
    }
    // A photo without a manifest row and one whose file is missing or not a regular file both
    // count as unresolved.
    ++(a.file_path ? resolved : unresolved);
  }
  log::info(kGalleryDiag, "Gallery asset resolution complete (unresolved likely iCloud-only)",
            {{"resolved", resolved}, {"unresolved", unresolved}});
  // Adds up malformed fileIDs from the lookup and matched entries that were neither a regular file
  // nor missing.
  if (rejected > 0) log::warn(kGalleryDiag, "gallery: manifest entries rejected", {{"rejected", rejected}});
  if (oversized > 0) log::warn(kGalleryDiag, "gallery: photos far larger than recorded", {{"oversized", oversized}});
  if (unresolved > 0) log_diagnostic(manifest_path, assets, diagnostic);
  return assets;
}

}  // namespace qm::gallery::gallery_parser
