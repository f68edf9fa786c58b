#pragma once
// Where the history of a source starts for the count commands and the runs: a wall-clock date-time
// without zone. Pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/profile_record.h"

namespace qm::auth {

// 1980-01-01T00:00:00 for every profile and source ("imessages" or "whatsapp").
std::chrono::local_seconds sync_window_start(const std::optional<UserProfileResponse>& profile,
                                             std::string_view source);

// The same wall-clock reading taken as UTC, in seconds since 2001-01-01T00:00:00Z (Apple seconds).
std::int64_t sync_window_start_apple_s(const std::optional<UserProfileResponse>& profile, std::string_view source);

}  // namespace qm::auth
