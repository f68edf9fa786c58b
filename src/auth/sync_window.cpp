#include "auth/sync_window.h"

namespace qm::auth {

std::chrono::local_seconds sync_window_start(const std::optional<UserProfileResponse>&, std::string_view) {
  return std::chrono::local_days{std::chrono::year{1980} / 1 / 1};
}

}  // namespace qm::auth
