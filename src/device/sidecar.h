#pragma once
// The device sidecar's one-shot sub-commands: finding the program, running it as a child with a
// time-out, reading the JSON reply on the last line of its standard output, the typed calls, the
// single retry of a dropped link, and the redaction every sidecar line passes before the log.
//
// A run logs each earlier stdout line at INFO and each stderr line at WARN (target `sidecar`, field
// `line`, redacted). A password given on standard input never reaches argv or the log: in the lines
// and in the returned error text each occurrence of it reads "<PASSWORD_REDACTED>".
//
// Thread-safety: every function may be called from any thread; runs share nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_error.h"
#include "device/error_codes.h"
#include "device/records.h"
#include "device/sidecar_timings.h"
#include "log/log.h"
#include "platform/env.h"
#include "runtime/cancellation_token.h"
#include "sys/unique_fd.h"
#include "time/clock.h"

namespace qm::device {

namespace sidecar {

template <class T>
using Outcome = std::expected<T, DeviceError>;

inline constexpr std::string_view kTarget = "sidecar";
// Below the resource folder; QUILLMERE_SIDECAR (an absolute path) overrides it.
inline constexpr std::string_view kRelativePath = "sidecars/quillmere-sidecar/quillmere-sidecar";
inline constexpr std::string_view kPasswordMask = "<PASSWORD_REDACTED>";

// Masks 40-hex and 8-16 hex identifiers, serial numbers after their label, the profile folder and
// USERPROFILE (both to "~"), and caps the text at 4096 bytes plus " <…truncated>".
std::string redact_diagnostics(std::string_view text);

// SidecarMissing when the path cannot be resolved or nothing exists at it.
Outcome<std::filesystem::path> executable_path();

struct RunRequest {
  std::vector<std::string> args;       // args[0] is the sub-command
  std::optional<std::string> stdin_text;  // a secret: wiped once written
  time::Duration timeout = std::chrono::seconds(30);
  time::Duration reader_bound = std::chrono::seconds(5);
};

// One run: the reply's JSON value, or SidecarMissing, SpawnFailed, ExitStatus (no reply line),
// JsonParse, Reported ("ok": false, or DeviceDisconnectedOrTimeout on the time-out), Cancelled (the
// token fired; the child's group is killed and reaped first).
Outcome<Json> run_command(RunRequest request, const runtime::CancellationToken& token);

// Reads one line from a pipe: the bytes up to a line feed (a CR before it dropped), or what is left
// at end of input. Invalid UTF-8 is kept as bytes here; callers decide.
class LineReader {
 public:
  explicit LineReader(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  // Absent at end of input or on a read error.
  std::optional<std::string> next_raw();

 private:
  sys::UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

// The next line with each invalid byte sequence as U+FFFD.
std::optional<std::string> read_line_lossy(LineReader& reader);

// Drains a one-shot run's standard output: returns the newest line (or none). Every earlier line is
// logged at INFO; a line of invalid UTF-8 ends the reply (the line before it stays the last) while the
// rest is read and discarded. `mask`, when not empty, is replaced in logged lines.
// `on_line`, when given, sees each newest line as it arrives (so a run that stops waiting has it).
std::optional<std::string> drain_stdout(LineReader& reader, std::string_view mask = {},
                                        const std::function<void(const std::string&)>& on_line = {});
// Drains standard error: WARN per line; returns the lines, each + "\n", keeping the newest 64 KiB.
// `on_line` sees each (masked) line as it arrives.
std::string drain_stderr(LineReader& reader, std::string_view mask = {},
                         const std::function<void(const std::string&)>& on_line = {});

// The typed calls.
Outcome<ListResult> list(const SidecarTimings& timings, const runtime::CancellationToken& token);
Outcome<DeviceRecord> info(const std::string& udid, const SidecarTimings& timings,
                           const runtime::CancellationToken& token);
Outcome<CheckEnvResult> check_env(const SidecarTimings& timings, const runtime::CancellationToken& token);
Outcome<ValidatePairResult> validate_pair(const std::string& udid, const SidecarTimings& timings,
                                          const runtime::CancellationToken& token);
Outcome<PairResult> pair(const std::string& udid, const SidecarTimings& timings,
                         const runtime::CancellationToken& token);
// The password goes on standard input only; the reply is discarded.
Outcome<void> encryption_off(const std::string& udid, std::string password, const SidecarTimings& timings,
                             const runtime::CancellationToken& token);

// The WARN line of a transient failure about to be retried.
void log_transient_retry(const DeviceError& error, time::Duration pause);

// Runs `call`; when it fails with Reported "LockdowndConnectFailed" or "DeviceDisconnectedOrTimeout",
// logs the WARN, pauses on the token and returns the result of one more run (Cancelled when the token
// fires during the pause).
template <class Call>
auto with_transient_retry(Call&& call, const runtime::CancellationToken& token, time::Duration pause)
    -> decltype(call()) {
  auto first = call();
  if (first || first.error().kind() != DeviceError::Kind::Reported || !codes::is_transient_code(first.error().code())) {
    return first;
  }
  log_transient_retry(first.error(), pause);
  if (!token.sleep_for(pause, platform::env().clock())) return std::unexpected(DeviceError::Cancelled());
  return call();
}

}  // namespace sidecar
}  // namespace qm::device
