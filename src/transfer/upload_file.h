#pragma once
// Opening a file that an upload request streams: opened once and sized, so the body's declared length
// and its bytes come from the same file even if the path changes while the request runs.
//
// A batch of many files checks each one when the batch is built (`check_for_upload`: opened, sized and
// closed again) and opens it only when the client reaches its part (`reopen_for_upload`), so a batch
// holds one descriptor at a time, not one per file. The file opened then must be the one checked.

#include <cstdint>
#include <expected>
#include <string>

#include "sys/unique_fd.h"

namespace qm::transfer {

struct OpenedFile {
  sys::UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // with `inode`, which file this is
  std::uint64_t inode = 0;
};

struct OpenFailure {
  bool not_found = false;  // the path or one of its folders does not exist
  std::string text;        // the system's text
};

// Opens and sizes `path` following links; a FIFO or device is refused instead of blocking.
std::expected<OpenedFile, OpenFailure> open_for_upload(const std::string& path);

// What a checked file's part needs to open it again.
struct CheckedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// `open_for_upload`, keeping the facts and closing the file.
std::expected<CheckedFile, OpenFailure> check_for_upload(const std::string& path);

// Opens `file.path` again; refused ("the file was replaced after it was checked") when another file
// now stands under the path.
std::expected<OpenedFile, OpenFailure> reopen_for_upload(const CheckedFile& file);

}  // namespace qm::transfer
