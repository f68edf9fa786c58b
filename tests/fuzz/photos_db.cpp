// A backup's photo library (Photos.sqlite): the input is the database file, placed in a backup
// whose Manifest.db names it.
#include "fuzz/fuzz_input.h"
#include "gallery/gallery_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::fuzz::Scratch scratch;
  constexpr std::string_view kLibraryId = "fedcba9876543210fedcba9876543210fedcba98";
  [[maybe_unused]] static const bool backup_ready =
      (scratch.write_backup({{"CameraRollDomain", "Media/PhotoData/Photos.sqlite", kLibraryId},
                             {"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC",
                              "76543210fedcba9876543210fedcba9876543210"}}), true);
  scratch.write(qm::fuzz::Scratch::blob_relative(kLibraryId), qm::fuzz::input_text(data, size));
  (void)qm::gallery::gallery_parser::extract_assets(scratch.folder());
  return 0;
}
