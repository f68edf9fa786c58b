#pragma once
// The soft limit on open files, raised to the hard limit at start as long-running desktop programs do:
// the window's process holds many descriptors of its own, and a sync adds its connections and files.

#include <cstdint>
#include <expected>

#include "sys/os_error.h"

namespace qm::app {

struct OpenFileLimit {
  std::uint64_t soft_before = 0;
  std::uint64_t soft = 0;  // now; equals `hard` after a raise
  std::uint64_t hard = 0;
};

// Raises the process's soft RLIMIT_NOFILE to its hard limit (nothing to do when they are equal). The
// error of getrlimit or setrlimit leaves the limit as it was.
std::expected<OpenFileLimit, sys::OsError> raise_open_file_limit();

}  // namespace qm::app
