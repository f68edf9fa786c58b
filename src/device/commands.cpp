/*
 * Runs the phone preparation commands as blocking sidecar calls and turns their results into JSON.
 * Commands that take an identifier first pass it through `validate_udid`, then take the timings
 * from the device manager, run the sidecar function and map a `DeviceError` to an `AppError`.
 * Pairing and its check go through the transient retry; the environment check and turning
 * encryption off run once.
 */
#include "device/commands.h"

#include "auth/credential_backend.h"
#include "device/device_manager.h"
#include "device/sidecar.h"
#include "state/app_state.h"

namespace qm::device::commands {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kMaxUdidBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 512;

bool udid_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Works without a device manager too: the static defaults outlive every call, so returning a
// reference is fine in both cases.
const SidecarTimings& timings_of(const state::AppState& state) {
  static const SidecarTimings kDefaults;
  return state.device ? state.device->timings() : kDefaults;
}

// Wipes the referenced string when the scope ends, whichever return is taken. It keeps a
// reference, so the string must outlive it.
class Wipe {
 public:
  explicit Wipe(std::string& s) : s_(s) {}
  ~Wipe() { auth::wipe_string(s_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& s_;
};

}  // namespace

Result<void> validate_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > kMaxUdidBytes) return fail(AppError::device("invalid UDID: wrong length"));
  // A leading dash could be read as an option once the value stands on a command line: "12-AB"
  // passes, "-12AB" does not.
  if (udid.front() == '-') return fail(AppError::device("invalid UDID: leading dash"));
  for (const char c : udid) {
    if (!udid_char(c)) return fail(AppError::device("invalid UDID: non-hex characters"));
  }
  return {};
}

Result<ordered_json> check_env(state::AppState& state) {
  const runtime::CancellationToken token;
  auto result = sidecar::check_env(timings_of(state), token);
  if (!result) return fail(AppError::from_device(result.error()));
  return to_json(*result);
}

Result<ordered_json> validate_pair(state::AppState& state, std::string udid) {
  if (auto valid = validate_udid(udid); !valid) return fail(std::move(valid.error()));
  const SidecarTimings& timings = timings_of(state);
  // This token is local and the command does not cancel it, so the run is bounded by the timings
  // alone.
  const runtime::CancellationToken token;
  auto result = sidecar::with_transient_retry([&] { return sidecar::validate_pair(udid, timings, token); }, token,
                                              timings.retry_pause);
  if (!result) return fail(AppError::from_device(result.error()));
  return to_json(*result);
}

Result<ordered_json> pair_device(state::AppState& state, std::string udid) {
  if (auto valid = validate_udid(udid); !valid) return fail(std::move(valid.error()));
  const SidecarTimings& timings = timings_of(state);
  const runtime::CancellationToken token;
  auto result =
      sidecar::with_transient_retry([&] { return sidecar::pair(udid, timings, token); }, token, timings.retry_pause);
  if (!result) return fail(AppError::from_device(result.error()));
  // Answers the bare boolean, unlike `validate_pair`, which returns the whole record.
  return ordered_json(result->paired);
}

Result<ordered_json> disable_encryption(state::AppState& state, std::string udid, std::string password) {
  // Comes before the checks so that a rejected identifier or password is wiped as well.
  Wipe wipe(password);
  if (auto valid = validate_udid(udid); !valid) return fail(std::move(valid.error()));
  // Counts bytes, not characters: a password of two-byte UTF-8 letters reaches the limit at 256
  // letters.
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return fail(AppError::device("password: empty or too long"));
  }
  const SidecarTimings& timings = timings_of(state);
  const runtime::CancellationToken token;
  auto result = sidecar::encryption_off(udid, password, timings, token);
  if (!result) return fail(AppError::from_device(result.error()));
  (void)token.sleep_for(timings.after_encryption_off);
  return ordered_json(nullptr);
}

}  // namespace qm::device::commands
