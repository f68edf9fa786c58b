/*
 * Reads the descriptor limits, lifts the soft one to the hard one and returns the values from
 * before and after.
 */
#include "app/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace qm::app {

std::expected<OpenFileLimit, sys::OsError> raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(sys::OsError::posix(errno));
  // Both soft fields start at the old value, so an unchanged limit shows as `soft == soft_before`,
  // which `run` does not log.
  OpenFileLimit out{static_cast<std::uint64_t>(lim.rlim_cur), static_cast<std::uint64_t>(lim.rlim_cur),
                    static_cast<std::uint64_t>(lim.rlim_max)};
  if (lim.rlim_cur == lim.rlim_max) return out;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(sys::OsError::posix(errno));
  out.soft = out.hard;
  return out;
}

}  // namespace qm::app
