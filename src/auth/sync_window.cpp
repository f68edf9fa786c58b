/*
 * Gives one fixed start, 1980-01-01, whatever the profile or source.
 */
#include "auth/sync_window.h"

namespace qm::auth {

std::chrono::local_seconds sync_window_start(const std::optional<UserProfileResponse>&, std::string_view) {
  return std::chrono::local_days{std::chrono::year{1980} / 1 / 1};
}

std::int64_t sync_window_start_apple_s(const std::optional<UserProfileResponse>& profile, std::string_view source) {
  constexpr std::int64_t kAppleEpochUnix = 978'307'200;
  // The start is 315,532,800 in Unix seconds, so the result is negative: -662,774,400.
  return sync_window_start(profile, source).time_since_epoch().count() - kAppleEpochUnix;
}

}  // namespace qm::auth
