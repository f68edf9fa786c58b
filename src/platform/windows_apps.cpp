#include "platform/windows_apps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace qm::platform {
namespace {

class LinuxStorePolicy final : public StorePolicy {
 public:
  std::optional<RegistryValue> read(RegistryHive, std::string_view, std::string_view) override { return std::nullopt; }
};

class LinuxWindowsTools final : public WindowsTools {
 public:
  std::expected<std::unique_ptr<ToolProcess>, sys::OsError> start(const ToolStart&) override {
    return std::unexpected(sys::OsError::posix(ENOENT, "not available on this platform"));
  }
};

// One process-wide layer of type T with the Linux default `L`; never destroyed, so threads still
// running at exit can ask for it, and replaced layers are kept so references never dangle.
template <class T, class L>
class WindowsLayerSlot {
 public:
  T& get() {
    std::lock_guard lock(mu_);
    return *current_locked();
  }
  void set(std::shared_ptr<T> layer) {
    std::lock_guard lock(mu_);
    retired_.push_back(current_locked());
    current_ = layer ? std::move(layer) : linux_;
  }

 private:
  std::shared_ptr<T>& current_locked() {
    if (!current_) {
      if (!linux_) linux_ = std::make_shared<L>();
      current_ = linux_;
    }
    return current_;
  }

  std::mutex mu_;
  std::shared_ptr<T> linux_;
  std::shared_ptr<T> current_;
  std::vector<std::shared_ptr<T>> retired_;
};

WindowsLayerSlot<StorePolicy, LinuxStorePolicy>& policy_slot() {
  static auto* const slot = new WindowsLayerSlot<StorePolicy, LinuxStorePolicy>;
  return *slot;
}

WindowsLayerSlot<WindowsTools, LinuxWindowsTools>& tools_slot() {
  static auto* const slot = new WindowsLayerSlot<WindowsTools, LinuxWindowsTools>;
  return *slot;
}

}  // namespace

StorePolicy& store_policy() { return policy_slot().get(); }
void set_store_policy(std::shared_ptr<StorePolicy> policy) { policy_slot().set(std::move(policy)); }
WindowsTools& windows_tools() { return tools_slot().get(); }
void set_windows_tools(std::shared_ptr<WindowsTools> tools) { tools_slot().set(std::move(tools)); }

std::optional<std::filesystem::path> app_alias(std::string_view name) {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0' || name.empty()) return std::nullopt;
  std::filesystem::path path = std::filesystem::path(base) / "Microsoft" / "WindowsApps" / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

}  // namespace qm::platform
