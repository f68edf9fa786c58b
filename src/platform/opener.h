#pragma once
// Opens URLs and shows files with the desktop's own handlers.
//
// The system opener runs `xdg-open TARGET` as a child process (one argument, never a shell) and
// reveals a file through the file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems on
// the session bus), opening the parent folder when no file manager answers. With
// QUILLMERE_OPENER_LOG=<file> in the environment, `make_opener` returns an opener that only appends one
// JSON line {"op":…,"target":…} per call to that file (for black-box tests).
//
// A call may block for a few seconds (a handler that is slow to hand over); call it off the UI thread.
// Thread-safety: every method may be called from any thread.

#include <filesystem>
#include <memory>
#include <string_view>

#include "error/app_error.h"

namespace qm::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Io error when the handler cannot be started or reports a failure; a target that is empty, starts
  // with "-" (xdg-open would read it as an option) or holds a NUL is refused (Other) before anything runs.
  virtual error::Result<void> open_url(std::string_view url) = 0;
  virtual error::Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

// The system opener, or the log-file opener when QUILLMERE_OPENER_LOG is set.
std::shared_ptr<Opener> make_opener();

// The system opener's two operations.
error::Result<void> open_url(std::string_view url);
error::Result<void> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace qm::platform
