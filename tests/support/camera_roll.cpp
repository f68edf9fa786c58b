/*
 * Fills a backup fixture with camera-roll photos. `write_photo_bursts` builds a photo library at a
 * scratch path and collects each asset's path as it goes. Once the commit succeeds, it places the
 * library and hands those paths to `add_camera_roll_files`, so library and files agree.
 */
#include "support/camera_roll.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "support/backup_fixture.h"
#include "support/photos_db_builder.h"

namespace qm::test {

namespace fs = std::filesystem;

void add_camera_roll_files(BackupFixture& backup, const std::vector<std::string>& relative_paths) {
  backup.add_rows(BackupFixture::kCameraRollDomain, relative_paths);
  std::error_code ec;
  for (const auto& rel : relative_paths) {
    const fs::path blob = backup.blob(BackupFixture::file_id_for(BackupFixture::kCameraRollDomain, rel));
    fs::create_directories(blob.parent_path(), ec);
    std::ofstream(blob, std::ios::binary) << "\xFF\xD8\xFF\xE0 photo " << rel;
  }
}

bool write_photo_bursts(BackupFixture& backup, const fs::path& scratch, const PhotoBursts& shape,
                        std::string& error) {
  // At least 1, since the burst number below divides by it.
  const std::int64_t per_second = shape.per_second < 1 ? 1 : shape.per_second;
  std::vector<std::string> files;
  files.reserve(static_cast<std::size_t>(shape.photos));
  {
    PhotosDbBuilder::BulkWriter w(scratch);
    for (std::int64_t i = 0; i < shape.photos; ++i) {
      // Integer division groups the photos: with 3 per second, photos 0 to 2 share burst 0 and
      // photo 3 starts burst 1.
      const std::int64_t burst = i / per_second;
      PhotosDbBuilder::Asset a;
      a.pk = i + 1;
      a.uuid = fmt::format("{:08X}-0000-4000-9000-{:012X}", i + 1, burst);
      a.created = shape.first_apple_s + static_cast<double>(burst) * shape.spacing_s;
      // The folder changes every 1000 photos, so paths stay distinct when names wrap: photo 10000
      // is 110APPLE/IMG_0000.JPG.
      a.directory = fmt::format("DCIM/{}APPLE", 100 + i / 1000);
      a.filename = fmt::format("IMG_{:04}.JPG", i % 10000);
      files.push_back(fmt::format("Media/{}/{}", *a.directory, *a.filename));
      w.asset(a);
    }
    if (!w.commit()) {
      error = "photo library: " + w.error();
      return false;
    }
  }
  backup.place_photos(scratch);
  add_camera_roll_files(backup, files);
  std::error_code ec;
  for (const char* leftover : {"", "-wal", "-shm", "-journal"}) fs::remove(scratch.native() + leftover, ec);
  return true;
}

}  // namespace qm::test
