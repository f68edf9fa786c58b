#pragma once
// Where the history of a source starts for the count commands and the runs: a wall-clock date-time
// without zone. Pure.

#include <chrono>
#include <optional>
#include <string_view>

#include "auth/profile_record.h"

namespace qm::auth {

// 1980-01-01T00:00:00 for every profile and source ("imessages" or "whatsapp").
std::chrono::local_seconds sync_window_start(const std::optional<UserProfileResponse>& profile,
                                             std::string_view source);

}  // namespace qm::auth
