#pragma once
// Installing Apple's "Apple Devices" app from the Microsoft Store through winget, with progress events
// from a watcher of the Store's install queue, and starting Apple's device launcher (or the app). All
// programs are started through the state's `windows_tools`: on Linux every start fails, so the commands
// answer as for a missing package.
//
// Thread-safety: stateless; overlapping calls each start their own processes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/events.h"
#include "error/app_error.h"
#include "platform/windows_apps.h"
#include "runtime/event_sink.h"
#include "sys/unique_fd.h"
#include "time/clock.h"

namespace qm::state {
struct AppState;
}

namespace qm::commands::apple_support {

inline constexpr std::string_view kLogTarget = "device::apple_support";

inline constexpr std::string_view kStoreProductId = "9NP83LWLPZ9K";
inline constexpr std::string_view kPackageFamilyName = "AppleInc.AppleDevices_nzyj5cx40ttqa";
inline constexpr std::string_view kPackageName = "AppleInc.AppleDevices";
inline constexpr std::string_view kLauncherExe = "AppleMobileDeviceLauncher.exe";
inline constexpr std::string_view kAppAlias = "AppleDevices.exe";
inline constexpr std::string_view kWingetAlias = "winget.exe";
inline constexpr std::string_view kWingetBareName = "winget";
inline constexpr std::string_view kPowerShell = "powershell.exe";
inline constexpr std::string_view kExplorer = "explorer.exe";
inline constexpr std::string_view kStorePolicyKey = "SOFTWARE\\Policies\\Microsoft\\WindowsStore";
inline constexpr std::string_view kRemoveStoreValue = "RemoveWindowsStore";
inline constexpr std::string_view kDisableStoreAppsValue = "DisableStoreApps";

inline constexpr time::Duration kInstallLimit = std::chrono::seconds(1200);
inline constexpr time::Duration kBackgroundStartLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kWatcherPeriod{500};

// The fixed PowerShell texts; nothing from outside goes into them.
const std::string& watcher_script();
const std::string& background_start_script();

// Both policy values, HKLM first, then HKCU: true at the first REG_DWORD equal to 1.
bool store_disabled_by_policy(platform::StorePolicy& policy);

// winget's exit code: success for 0, 0x8A15002B (no applicable update) and 0x8A150061 (already
// installed); `hex` is "0x" and lower-case digits ("0x8a150011").
struct WingetVerdict {
  bool success = false;
  std::string hex;
};
WingetVerdict winget_verdict(std::uint32_t exit_code);

// One watcher line "State|Percent|Bytes|Total" (trimmed; text after a fourth "|" ignored); nothing for
// fewer than four fields or a number that is empty, overflows or holds anything but digits after an
// optional "+". Percent capped at 100.
std::optional<device::AppleInstallProgressPayload> parse_install_progress(std::string_view line);

using ProgressParser = std::function<std::optional<device::AppleInstallProgressPayload>(std::string_view)>;

// Reads `stream` line by line and emits `apple-devices-install-progress` for each parsed line that
// differs from the last one emitted; ends silently at end of input, on a read error or at a line that
// is not valid UTF-8. Emit failures are ignored; a null sink drops the events.
void emit_install_progress(sys::UniqueFd stream, std::shared_ptr<runtime::EventSink> sink,
                           const ProgressParser& parse = parse_install_progress);

// Starts the PowerShell watcher and a detached reader of its output; null (after a WARN) when
// PowerShell does not start. Dropping the handle kills the watcher, which ends the reader.
std::unique_ptr<platform::ToolProcess> watch_store_install(platform::WindowsTools& tools,
                                                           std::shared_ptr<runtime::EventSink> sink);

// The front end's commands; both answer null.
error::Result<nlohmann::ordered_json> install_apple_devices(state::AppState& state);
error::Result<nlohmann::ordered_json> start_apple_devices(state::AppState& state);

}  // namespace qm::commands::apple_support
