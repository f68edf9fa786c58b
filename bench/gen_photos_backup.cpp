// Writes a device backup folder with a large photo library, for the gallery benchmarks and for trying
// the reader by hand.
//
//   gen_photos_backup OUT_DIR ASSETS [wal]
//
// Shape (deterministic, fixed seed): ASSETS assets, one every ten minutes from 2015-01-01 UTC, in
// folders "DCIM/1NNAPPLE" of 1000; 5 % videos, 1 % trashed, 1 % hidden; of the photos 10 % live, 8 %
// screenshots, 3 % panoramas, 5 % favourites, 2 % bursts, 60 % with a location. About 10 % of the photos
// are iCloud-only (no manifest row, no file); the others have a small file under "Media/<dir>/<name>".
// min(300, ASSETS/100) albums in min(20, ASSETS/2000) folders, each photo in an album with 30 %
// chance; min(200, ASSETS/500) memories of 20 photos; one day highlight per day. With "wal" the
// library's log holds frames, as a phone's live library does.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/connection.h"
#include "support/backup_fixture.h"
#include "support/camera_roll.h"
#include "support/photos_db_builder.h"

namespace {

namespace fs = std::filesystem;
using qm::test::BackupFixture;
using qm::test::PhotosDbBuilder;

constexpr std::uint64_t kPhotosSeed = 20241215;
constexpr double kStartApple = 441763200.0;  // 2015-01-01T00:00:00Z in seconds since 2001
constexpr double kStep = 600.0;

int usage() {
  std::fputs("usage: gen_photos_backup OUT_DIR ASSETS [wal]\n", stderr);
  return 2;
}

int failed(std::string_view what) {
  std::fprintf(stderr, "gen_photos_backup: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

// Gives the library a log with frames: WAL mode, no automatic checkpoint, one write, and both files
// copied while the writer is open (closing would checkpoint).
bool add_wal_frames(const fs::path& db, const fs::path& copy) {
  auto conn = qm::db::Connection::open(db.native(), qm::db::kReadWriteCreate);
  if (!conn) return false;
  // SQLite leaves a page alone when a write does not change it, so the frames come from a change and
  // its undoing: the library reads as it was, but only through the log.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
                          "UPDATE ZASSET SET ZFAVORITE = ZFAVORITE + 1 WHERE Z_PK % 100 = 0",
                          "UPDATE ZASSET SET ZFAVORITE = ZFAVORITE - 1 WHERE Z_PK % 100 = 0"}) {
    if (!conn->exec(sql)) return false;
  }
  std::error_code ec;
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::copy_file(db.native() + "-wal", copy.native() + "-wal", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  const fs::path out = argv[1];
  std::int64_t count = 0;
  const std::string_view count_text = argv[2];
  const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc{} || end != count_text.data() + count_text.size() || count < 1) return usage();
  const bool wal = argc == 4 && std::string_view(argv[3]) == "wal";
  if (argc == 4 && !wal) return usage();

  std::error_code fs_ec;
  if (fs::exists(out / "Manifest.db", fs_ec)) return failed("OUT_DIR already holds a backup");
  fs::create_directories(out, fs_ec);
  if (fs_ec) return failed(fs_ec.message());

  const std::int64_t albums = std::clamp<std::int64_t>(count / 100, 1, 300);
  const std::int64_t folders = std::clamp<std::int64_t>(count / 2000, 1, 20);
  const std::int64_t memories = std::clamp<std::int64_t>(count / 500, 1, 200);
  const std::int64_t per_day = static_cast<std::int64_t>(86400 / kStep);
  std::mt19937_64 rng(kPhotosSeed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::int64_t> pick_album(1, albums);
  std::uniform_int_distribution<std::int64_t> pick_asset(1, count);
  std::uniform_real_distribution<double> lat(-60, 70), lon(-170, 170);

  const fs::path library = out / "Photos.sqlite.building";
  std::vector<std::string> files;  // relative paths on the device, each with a manifest row and a blob
  std::vector<std::vector<std::int64_t>> album_members(static_cast<std::size_t>(albums));
  {
    PhotosDbBuilder::BulkWriter w(library);
    for (std::int64_t i = 1; i <= count; ++i) {
      PhotosDbBuilder::Asset a;
      a.pk = i;
      a.uuid = fmt::format("{:08X}-0000-4000-8000-{:012X}", i, i * 7919);
      a.created = kStartApple + static_cast<double>(i) * kStep;
      a.directory = fmt::format("DCIM/{}APPLE", 100 + (i - 1) / 1000);
      const int roll = percent(rng);
      a.kind = roll < 5 ? 1 : 0;
      a.filename = fmt::format("IMG_{:04}.{}", (i - 1) % 10000, a.kind == 1 ? "MOV" : "HEIC");
      a.trashed = percent(rng) == 0 ? 1 : 0;
      a.hidden = percent(rng) == 0 ? 1 : 0;
      const int sub = percent(rng);
      a.kind_subtype = sub < 10 ? 2 : sub < 18 ? 10 : sub < 21 ? 1 : 0;
      a.favorite = percent(rng) < 5 ? 1 : 0;
      if (percent(rng) < 2) a.burst = fmt::format("BURST-{}", i / 10);
      if (percent(rng) < 60) {
        a.latitude = lat(rng);
        a.longitude = lon(rng);
      }
      a.highlight = (i - 1) / per_day + 1;
      w.asset(a);
      if (percent(rng) < 30) album_members[static_cast<std::size_t>(pick_album(rng) - 1)].push_back(i);
      const std::string rel = fmt::format("Media/{}/{}", *a.directory, *a.filename);
      if (percent(rng) >= 10) files.push_back(rel);
    }
    for (std::int64_t f = 1; f <= folders; ++f) {
      w.album({.title = fmt::format("Folder {}", f), .kind = 4000, .pk = f});
    }
    for (std::int64_t al = 1; al <= albums; ++al) {
      w.album({.title = fmt::format("Album {:03}", al),
               .parent = al % 3 == 0 ? std::optional<std::int64_t>(al % folders + 1) : std::nullopt,
               .assets = album_members[static_cast<std::size_t>(al - 1)],
               .pk = folders + al});
    }
    for (std::int64_t m = 1; m <= memories; ++m) {
      PhotosDbBuilder::Memory mem{.uuid = fmt::format("MEM-{:05}", m),
                                  .title = fmt::format("Memory {}", m % 150),  // some titles repeat
                                  .subtitle = m % 2 ? std::optional<std::string>("Trip") : std::nullopt,
                                  .start = kStartApple + static_cast<double>(m) * 86400.0,
                                  .pk = m};
      for (int k = 0; k < 20; ++k) mem.assets.push_back(pick_asset(rng));
      w.memory(mem);
    }
    const std::int64_t days = (count - 1) / per_day + 1;
    for (std::int64_t d = 1; d <= days; ++d) {
      w.highlight({.title = fmt::format("Day {}", d), .subtitle = "Home",
                   .start = kStartApple + static_cast<double>(d) * 86400.0, .pk = d});
    }
    if (!w.commit()) return failed(w.error());
  }

  BackupFixture backup(out);
  qm::test::add_camera_roll_files(backup, files);
  if (wal) {
    const fs::path copy = out / "Photos.sqlite.wal-copy";
    if (!add_wal_frames(library, copy)) return failed("cannot give the library a log with frames");
    backup.place_photos(copy);
    backup.add_file_copy(BackupFixture::kCameraRollDomain, std::string(BackupFixture::kPhotosPath) + "-wal",
                         copy.native() + "-wal");
    fs::remove(copy.native() + "-wal", fs_ec);
    fs::remove(copy, fs_ec);
  } else {
    backup.place_photos(library);
  }
  for (const char* leftover : {"", "-wal", "-shm"}) fs::remove(library.native() + leftover, fs_ec);
  std::printf("%s: %lld assets, %zu files, %lld albums, %lld memories\n", out.c_str(),
              static_cast<long long>(count), files.size(), static_cast<long long>(albums),
              static_cast<long long>(memories));
  return 0;
}
