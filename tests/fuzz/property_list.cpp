// A backup's property lists: the input is an Info.plist (either form) or a manifest row's record.
#include "backup/manifest.h"
#include "backup/property_list.h"
#include "browse/backup_discovery.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = qm::fuzz::input_text(data, size);
  (void)qm::browse::device_name_from_plist(bytes);
  (void)qm::backup::manifest::recorded_file_size(bytes);
  if (const auto list = qm::backup::PropertyList::parse(bytes)) {
    const auto root = list->root();
    (void)root["Last Backup Date"].date();
    (void)root["$objects"].at(0)["Size"].integer();
  }
  return 0;
}
