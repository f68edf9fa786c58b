/*
 * Takes the parent of the path `/proc/self/exe` points to, so the working directory and `argv[0]`
 * play no part.
 */
#include "platform/resource_dir.h"

#include <system_error>

namespace qm::platform {

std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace qm::platform
