/*
 * Installs the Store app by running winget to its end, and starts the installed app by way of a
 * PowerShell script with Explorer as the fallback. During an install a second process polls the
 * Store's queue and prints one line per matching item. A detached thread turns those lines into
 * progress events, while the command itself waits on winget alone, so losing the watcher costs
 * progress but never the result. What the two commands share is the tool starter in the state and
 * the fixed script texts, which are built once.
 */
#include "commands/apple_support.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/sidecar.h"
#include "log/log.h"
#include "runtime/panic.h"
#include "state/app_state.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::commands::apple_support {
namespace {

using nlohmann::ordered_json;
using platform::ToolStart;
using platform::ToolStream;

constexpr std::uint32_t kWingetNoApplicableUpdate = 0x8A15002B;
constexpr std::uint32_t kWingetAlreadyInstalled = 0x8A150061;
// Counted in code points, not bytes, and applied only to the log line; the verdict rests on the
// exit code.
constexpr std::size_t kStdoutTailChars = 600;

constexpr std::string_view kStorePolicyText = "The Microsoft Store is turned off on this PC by your organisation.";
constexpr std::string_view kWingetMissingText = "Windows Package Manager (winget) isn't available on this PC.";
constexpr std::string_view kInstallTimeoutText =
    "Installing Apple Devices took too long. Check your internet connection.";
constexpr std::string_view kNotInstalledText =
    "Apple Devices isn't installed from the Microsoft Store. If you use iTunes, open iTunes or restart your PC.";
// Log text, not an answer to the front end; shared by the three failures of start, wait and
// non-zero exit code.
constexpr std::string_view kBackgroundFailedText = "background start failed; opening Apple Devices instead";

error::AppError apple_io_error(std::string_view context, const sys::OsError& error) {
  return error::AppError::make(error::ErrorKind::Io, qm::error::codes::io_unspecified,
                               fmt::format("{}: {}", context, error.text));
}

// The last `n` code points of valid UTF-8.
std::string_view apple_last_code_points(std::string_view text, std::size_t n) {
  // Byte offset at which each code point starts. For "aéb" that is 0, 1, 3; with n = 2 the cut is
  // at starts[1] = 1, giving "éb". The result is a view into `text`, which must outlive it.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    (void)text::decode_next(text, pos);
  }
  // Also keeps the subtraction below from wrapping when the text is shorter than `n`.
  if (starts.size() <= n) return text;
  return text.substr(starts[starts.size() - n]);
}

std::string apple_trimmed_lossy(std::string_view bytes) { return std::string(text::trim(text::to_valid_utf8(bytes))); }

// Digits with an optional leading "+"; nothing when empty, overflowing or holding anything else.
template <class U>
std::optional<U> apple_progress_number(std::string_view field) {
  // std::from_chars does not accept a leading plus, so one is removed here; "++5" still fails at
  // the digit check.
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  U value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // After the digit check only overflow can fail: "4294967296" gives nothing as a 32-bit number
  // but parses as a 64-bit one.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// An unknown state counts as "preparing" rather than as an error. "Completed" stays "installing",
// because the end of an install is told by winget's exit and not by an event.
std::string apple_install_stage(std::string_view state) {
  if (state == "Downloading") return "downloading";
  if (state == "Installing" || state == "RestoringData" || state == "Completed") return "installing";
  return "preparing";
}

// Doubled braces come out of fmt as single ones, so `{{0}}` reaches PowerShell as its own `-f`
// placeholder. The four printed fields must keep the order `parse_install_progress` reads. The
// loop has no exit of its own: it runs until the process is killed or an error stops the script.
// Each line is flushed so that it arrives while the install is still running.
std::string build_watcher_script() {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "$null = [Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallManager, "
      "Windows.ApplicationModel.Store.Preview, ContentType = WindowsRuntime]\n"
      "$manager = New-Object Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallManager\n"
      "while ($true) {{\n"
      "  foreach ($item in $manager.AppInstallItems) {{\n"
      "    if ($item.ProductId -eq '{}' -or $item.PackageFamilyName -eq '{}') {{\n"
      "      $status = $item.GetCurrentStatus()\n"
      "      [Console]::Out.WriteLine(('{{0}}|{{1}}|{{2}}|{{3}}' -f $status.InstallState, "
      "[int]$status.PercentComplete, $status.BytesDownloaded, $status.DownloadSizeInBytes))\n"
      "      [Console]::Out.Flush()\n"
      "    }}\n"
      "  }}\n"
      "  Start-Sleep -Milliseconds {}\n"
      "}}\n",
      kStoreProductId, kPackageFamilyName, kWatcherPeriod.count());
}

// Exit code 2 means no package and 3 no launcher in it. The caller only tells zero from non-zero,
// so the exact number matters just for the log.
std::string build_background_start_script() {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "$package = Get-AppxPackage -Name {} | Select-Object -First 1\n"
      "if (-not $package) {{ exit 2 }}\n"
      "$launcher = Join-Path $package.InstallLocation '{}'\n"
      "if (-not (Test-Path -LiteralPath $launcher)) {{ exit 3 }}\n"
      "Invoke-CommandInDesktopPackage -PackageFamilyName $package.PackageFamilyName -AppId App -Command $launcher\n"
      "exit 0\n",
      kPackageName, kLauncherExe);
}

// `-Command` has to come last, since PowerShell takes everything after it as part of the script.
ToolStart powershell_start(const std::string& script, ToolStream out, ToolStream err) {
  return ToolStart{std::string(kPowerShell), {"-NoProfile", "-NonInteractive", "-Command", script},
                   ToolStream::discarded, out, err};
}

// The Explorer fallback: started, detached, never awaited.
error::Result<ordered_json> open_apple_devices(platform::WindowsTools& tools) {
  ToolStart request{std::string(kExplorer), {fmt::format("shell:AppsFolder\\{}!App", kPackageFamilyName)},
                    ToolStream::inherited, ToolStream::inherited, ToolStream::inherited};
  // Dropping a process handle ends its program, hence the detach below once the start has worked.
  // A failed start is the final answer, as there is no further fallback.
  auto explorer = tools.start(request);
  if (!explorer) return error::fail(apple_io_error("start Apple Devices", explorer.error()));
  (*explorer)->detach();
  log::info(kLogTarget, "launched Apple Devices");
  return ordered_json(nullptr);
}

}  // namespace

const std::string& watcher_script() {
  static const std::string script = build_watcher_script();
  return script;
}

const std::string& background_start_script() {
  static const std::string script = build_background_start_script();
  return script;
}

bool store_disabled_by_policy(platform::StorePolicy& policy) {
  for (const auto hive : {platform::RegistryHive::local_machine, platform::RegistryHive::current_user}) {
    for (const std::string_view name : {kRemoveStoreValue, kDisableStoreAppsValue}) {
      const auto value = policy.read(hive, kStorePolicyKey, name);
      // A value that cannot be read, has another type or holds another number does not block: the
      // install then goes on and winget decides.
      if (value && value->type == platform::kRegDword && value->number == 1) return true;
    }
  }
  return false;
}

// `hex` is filled on success too, because the log line carries it either way. The digits are not
// padded: 5 gives "0x5".
WingetVerdict winget_verdict(std::uint32_t exit_code) {
  return WingetVerdict{
      exit_code == 0 || exit_code == kWingetNoApplicableUpdate || exit_code == kWingetAlreadyInstalled,
      fmt::format("0x{:x}", exit_code)};
}

std::optional<device::AppleInstallProgressPayload> parse_install_progress(std::string_view line) {
  line = text::trim(line);
  std::string_view fields[4];
  // Cuts at the first three bars. "Installing|100|5|5|x" yields "Installing", "100", "5", "5", and
  // the "x" is dropped; with only two bars the third pass finds none and returns nothing. Spaces
  // around an inner field are kept and make its number invalid.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) {
      if (i < 3) return std::nullopt;
      fields[i] = line;
    } else {
      fields[i] = line.substr(0, bar);
      line.remove_prefix(bar + 1);
    }
  }
  const auto percent = apple_progress_number<std::uint32_t>(fields[1]);
  const auto downloaded = apple_progress_number<std::uint64_t>(fields[2]);
  const auto total = apple_progress_number<std::uint64_t>(fields[3]);
  if (!percent || !downloaded || !total) return std::nullopt;
  // The cap comes before the narrowing cast: 300 becomes 100, where a bare cast to eight bits
  // would give 44.
  return device::AppleInstallProgressPayload{apple_install_stage(fields[0]),
                                             static_cast<std::uint8_t>(std::min<std::uint32_t>(*percent, 100)),
                                             *downloaded, *total};
}

void emit_install_progress(sys::UniqueFd stream, std::shared_ptr<runtime::EventSink> sink,
                           const ProgressParser& parse) {
  device::sidecar::LineReader reader(std::move(stream));
  std::optional<device::AppleInstallProgressPayload> last;
  while (auto line = reader.next_raw()) {
    if (!text::is_valid_utf8(*line)) return;
    auto progress = parse(*line);
    // The watcher repeats itself at every poll, so equal progress is skipped. The comparison is
    // made after parsing: going from "Installing" to "RestoringData" with the same numbers emits
    // nothing. An unreadable line leaves `last` alone.
    if (!progress || progress == last) continue;
    if (sink) (void)sink->emit(device::kAppleInstallProgressEvent, to_json(*progress));
    // Set even when the emit failed, so a lost event is not sent again until the progress changes.
    last = std::move(progress);
  }
}

std::unique_ptr<platform::ToolProcess> watch_store_install(platform::WindowsTools& tools,
                                                           std::shared_ptr<runtime::EventSink> sink) {
  auto watcher = tools.start(powershell_start(watcher_script(), ToolStream::captured, ToolStream::discarded));
  if (!watcher) {
    log::warn(kLogTarget, "progress watcher spawn failed", {{"error", watcher.error().text}});
    return nullptr;
  }
  auto handle = std::move(*watcher);
  try {
    // The thread owns the pipe and the sink and holds no reference to the handle, so it may
    // outlive this call. An exception leaving the thread would end the whole program, hence
    // `run_caught`.
    std::thread([stream = handle->take_stdout(), sink = std::move(sink)]() mutable {
      runtime::run_caught([&] { emit_install_progress(std::move(stream), std::move(sink)); });
    }).detach();
  } catch (const std::system_error& e) {
    // No reader: the install goes on without progress events.
    log::warn(kLogTarget, "progress watcher spawn failed", {{"error", e.what()}});
  }
  return handle;
}

error::Result<ordered_json> install_apple_devices(state::AppState& state) {
  if (store_disabled_by_policy(*state.store_policy)) {
    log::warn(kLogTarget, "Microsoft Store blocked by policy");
    return error::fail(error::AppError::device(std::string(kStorePolicyText)));
  }
  // Without an alias the bare name is tried, so a missing winget shows up as a failed start below.
  const auto alias = platform::app_alias(kWingetAlias);
  ToolStart request{alias ? alias->string() : std::string(kWingetBareName),
                    {"install", "--id", std::string(kStoreProductId), "--source", "msstore", "--exact", "--silent",
                     "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
                    ToolStream::discarded, ToolStream::captured, ToolStream::captured};
  log::info(kLogTarget, "installing Apple Devices via winget");
  auto winget = state.windows_tools->start(request);
  if (!winget) {
    log::warn(kLogTarget, "winget spawn failed", {{"error", winget.error().text}});
    return error::fail(error::AppError::device(std::string(kWingetMissingText)));
  }
  // Dropped (and so killed) on every way out, as is winget.
  const auto watcher = watch_store_install(*state.windows_tools, state.app);

  // Only winget is awaited. A null watcher is not checked for, since the install needs no progress
  // events.
  const auto waited = (*winget)->wait(kInstallLimit);
  if (!waited) return error::fail(apple_io_error("winget", waited.error()));
  if (waited->timed_out) {
    log::warn(kLogTarget, "winget install timed out");
    return error::fail(error::AppError::device(std::string(kInstallTimeoutText)));
  }
  const auto verdict = winget_verdict(waited->exit_code);
  // Kept in a named string because the logged tail is a view into it.
  const std::string out = text::to_valid_utf8((*winget)->captured_stdout());
  log::info(kLogTarget, "winget install finished",
            {{"exit_code", verdict.hex},
             {"stdout_tail", text::trim(apple_last_code_points(out, kStdoutTailChars))},
             {"stderr", apple_trimmed_lossy((*winget)->captured_stderr())}});
  if (!verdict.success) {
    return error::fail(error::AppError::device(
        fmt::format("The Microsoft Store couldn't install Apple Devices (winget error {}).", verdict.hex)));
  }
  return ordered_json(nullptr);
}

error::Result<ordered_json> start_apple_devices(state::AppState& state) {
  // Without the app's alias neither the script nor the Explorer fallback is tried.
  if (!platform::app_alias(kAppAlias)) return error::fail(error::AppError::device(std::string(kNotInstalledText)));
  auto powershell = state.windows_tools->start(
      powershell_start(background_start_script(), ToolStream::discarded, ToolStream::captured));
  if (!powershell) {
    log::warn(kLogTarget, kBackgroundFailedText, {{"error", powershell.error().text}});
    return open_apple_devices(*state.windows_tools);
  }
  // Exit code 0 within the limit is the only outcome that returns from this chain; a failed wait,
  // a timeout or another code is logged and falls through to opening the app.
  const auto waited = (*powershell)->wait(kBackgroundStartLimit);
  if (!waited) {
    log::warn(kLogTarget, kBackgroundFailedText, {{"error", waited.error().text}});
  } else if (waited->timed_out) {
    (*powershell)->kill();
    log::warn(kLogTarget, "background start timed out; opening Apple Devices instead");
  } else if (waited->exit_code == 0) {
    log::info(kLogTarget, "started Apple's iPhone service in the background");
    return ordered_json(nullptr);
  } else {
    log::warn(kLogTarget, kBackgroundFailedText,
              {{"exit_code", waited->exit_code}, {"stderr", apple_trimmed_lossy((*powershell)->captured_stderr())}});
  }
  // `powershell->` reaches the owning pointer inside the result, while `(*powershell)->` reaches
  // the process. This releases the process before Explorer is started, and after its captured
  // error text has been logged.
  powershell->reset();
  return open_apple_devices(*state.windows_tools);
}

}  // namespace qm::commands::apple_support
