/*
 * Answers for Windows-only services on Linux: registry reads find nothing and tool starts fail.
 * `app_alias` does look at the disk, under the folder LOCALAPPDATA names.
 */
#include "platform/windows_apps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qm::platform {
namespace {

class LinuxStorePolicy final : public StorePolicy {
 public:
  std::optional<RegistryValue> read(RegistryHive, std::string_view, std::string_view) override { return std::nullopt; }
};

class LinuxWindowsTools final : public WindowsTools {
 public:
  std::expected<std::unique_ptr<ToolProcess>, sys::OsError> start(const ToolStart&) override {
    // Reported as ENOENT, so callers see a tool that is not there.
    return std::unexpected(sys::OsError::posix(ENOENT, "not available on this platform"));
  }
};

}  // namespace

std::shared_ptr<StorePolicy> linux_store_policy() { return std::make_shared<LinuxStorePolicy>(); }
std::shared_ptr<WindowsTools> linux_windows_tools() { return std::make_shared<LinuxWindowsTools>(); }

std::optional<std::filesystem::path> app_alias(std::string_view name) {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0' || name.empty()) return std::nullopt;
  std::filesystem::path path = std::filesystem::path(base) / "Microsoft" / "WindowsApps" / name;
  struct stat st {};
  // `lstat` looks at the entry itself, so an alias link counts even when its target cannot be
  // reached.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

}  // namespace qm::platform
