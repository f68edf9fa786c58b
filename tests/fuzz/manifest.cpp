// A backup's Manifest.db: the input is the database file.
#include <array>
#include <string>

#include "backup/manifest.h"
#include "fuzz/fuzz_input.h"
#include "gallery/gallery_parser.h"

// Overwrites one Manifest.db per input in a scratch folder kept for the whole process, then runs
// the batch, single-file and gallery lookups against it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::fuzz::Scratch scratch;
  const auto path = scratch.write("Manifest.db", qm::fuzz::input_text(data, size));
  // The first two paths match rows in the seeded manifest, so lookups can succeed before any
  // mutation; the third covers an empty path.
  const std::array<std::string, 3> paths = {"Library/SMS/Attachments/ab/IMG_1.HEIC",
                                            "Library/SMS/Attachments/cd/a.jpg", ""};
  if (auto ids = qm::backup::manifest::lookup_attachment_file_ids(path, paths)) {
    for (const auto& [relative, id] : *ids) (void)qm::backup::manifest::blob_path(scratch.folder(), id);
  }
  (void)qm::backup::manifest::lookup_file_id(path, "HomeDomain", "Library/SMS/sms.db");
  std::size_t rejected = 0;
  (void)qm::gallery::gallery_parser::lookup_blob_paths(path.string(), paths, &rejected);
  return 0;
}
