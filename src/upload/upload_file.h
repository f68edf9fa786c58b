#pragma once
// Opening a file that an upload request streams: opened once and sized, so the body's declared length
// and its bytes come from the same file even if the path changes while the request runs.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/unique_fd.h"

namespace qm::upload {

struct OpenedFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

struct OpenFailure {
  bool not_found = false;  // the path or one of its folders does not exist
  std::string text;        // the system's text
};

// Opens and sizes `path` following links; a FIFO or device is refused instead of blocking.
std::expected<OpenedFile, OpenFailure> open_for_upload(const std::string& path);

}  // namespace qm::upload
