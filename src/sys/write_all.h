#pragma once
// Writes a whole buffer to a file descriptor: short writes go on from where they stopped and EINTR is
// retried. Returns 0, or the errno of the write that failed (EIO for one that wrote nothing).

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qm::sys {

inline int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace qm::sys
