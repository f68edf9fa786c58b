/*
 * Gets the profile for a count command and turns a failed fetch into one logged warning and an
 * empty result, so the caller decides how to go on.
 */
#include "browse/count_job.h"

#include "browse/browse_state.h"

namespace qm::browse {

std::optional<auth::UserProfileResponse> fetch_count_profile(BrowseState& state, std::string_view target,
                                                             std::string_view warning) {
  // Having no profile service is reported as a missing session, through the same warning.
  auto fetched = state.profile ? state.profile->fetch_profile() : std::unexpected(error::AuthError::NoSession());
  if (fetched) return std::move(*fetched);
  log::warn(target, warning, {{"error", error::AppError::from_auth(fetched.error()).display()}});
  return std::nullopt;
}

}  // namespace qm::browse
