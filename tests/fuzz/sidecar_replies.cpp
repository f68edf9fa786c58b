// The device sidecar's one-shot replies (the last line of its output, as JSON).
#include "device/records.h"
#include "fuzz/fuzz_input.h"
#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = qm::json::parse_strict(qm::fuzz::input_text(data, size));
  if (!value) return 0;
  (void)qm::device::read_list_result(*value);
  (void)qm::device::read_device_record(*value);
  (void)qm::device::read_check_env_result(*value);
  (void)qm::device::read_validate_pair_result(*value);
  (void)qm::device::read_pair_result(*value);
  return 0;
}
