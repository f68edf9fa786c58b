#pragma once
// Camera-roll libraries for the generator tools: the photo files of a library under the camera-roll
// domain, and a library of photo bursts (many photos taken in one second) with a file for each.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

class BackupFixture;

// A manifest row and a small JPEG-headed blob for each of `relative_paths` ("Media/<dir>/<name>").
void add_camera_roll_files(BackupFixture& backup, const std::vector<std::string>& relative_paths);

struct PhotoBursts {
  std::int64_t photos = 0;        // 0: a library without assets
  std::int64_t per_second = 1;    // photos taken in each burst's second
  double first_apple_s = 0;       // the first burst's second, Apple time
  double spacing_s = 1;           // between one burst and the next
};

// Writes the library (built at `scratch`, removed afterwards) with every photo on the device, places
// it as the backup's Photos.sqlite and gives each photo its file. False with `error` on a failure.
bool write_photo_bursts(BackupFixture& backup, const std::filesystem::path& scratch, const PhotoBursts& shape,
                        std::string& error);

}  // namespace qm::test
