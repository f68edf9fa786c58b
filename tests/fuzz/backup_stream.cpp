// The device sidecar's backup stream: lines of raw bytes, each read lossily and as a backup event.
#include <fcntl.h>
#include <unistd.h>

#include "device/records.h"
#include "device/sidecar.h"
#include "fuzz/fuzz_input.h"
#include "json/reader.h"
#include "sys/unique_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::fuzz::Scratch scratch;
  const auto path = scratch.write("stdout", qm::fuzz::input_text(data, size));
  qm::device::sidecar::LineReader reader(qm::sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  while (auto line = qm::device::sidecar::read_line_lossy(reader)) {
    (void)qm::device::sidecar::redact_diagnostics(*line);
    auto value = qm::json::parse_strict(*line);
    if (!value) continue;
    if (auto event = qm::device::read_backup_event(*value)) (void)qm::device::debug_text(*event);
  }
  return 0;
}
