#pragma once
// The account commands of the front end: sign-in, sign-out, the session and the profile, the front
// end's log lines, the support bundle and the update hand-off. Each body answers the command's JSON
// (null JSON for "nothing") or an `AppError`; they block, so the command table runs each as a task.
//
//   login                 signs in, keeps the session in memory and in the credential store, answers
//                         the session summary. When the store cannot be reached at all (no keyring on
//                         this desktop) or is reached but declines (a cancelled prompt, a locked
//                         keyring), the session is kept in memory for this run, a WARN gives the
//                         store's error and the summary gains `"remembered": false` with `"keyring"`
//                         "unreachable" or "declined", so the page can say so. Any other save failure
//                         (a misnamed store) puts back the session held before and is the answer.
//   logout                "Session ended", cancels a running sync, clears the log identity, the
//                         session and its stored copy (an unreachable store has none to clear); never
//                         talks to the service.
//   get_current_session   waits (at most 3 s) for the start-up restore, then the summary or null.
//   get_user_profile      the profile fetch; the reply object exactly as the service sent it.
//   log_from_frontend     one line under a "frontend" target; never fails.
//   export_logs           the support bundle; exports run one at a time.
//   set_update_pending, take_update_outcome   the update marker and the kept outcome.
//
// Thread-safety: every command may run concurrently with any other.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "log/log.h"
#include "platform/opener.h"
#include "state/app_state.h"

namespace qm::commands {

// Longest compact JSON text of a front-end line's `fields`; a longer one is logged as "".
inline constexpr std::size_t kMaxFrontendFieldsBytes = 2048;
// Longest front-end message kept; a longer one is cut (at a character boundary) and the line gains
// `message_truncated=true`.
inline constexpr std::size_t kMaxFrontendMessageBytes = 65536;
// Pause before a support bundle is taken, so lines the front end has just sent reach the files.
inline constexpr std::chrono::milliseconds kExportPause{200};

error::Result<nlohmann::ordered_json> login(state::AppState& state, std::string email, std::string password);
error::Result<nlohmann::ordered_json> logout(state::AppState& state);
error::Result<nlohmann::ordered_json> get_current_session(state::AppState& state);
error::Result<nlohmann::ordered_json> get_user_profile(state::AppState& state);

// Reveals the archive through the desktop opener (`platform::make_opener`) when no destination is given.
error::Result<nlohmann::ordered_json> export_logs(state::AppState& state, std::optional<std::string> destination_path);
// The same with the given opener.
error::Result<nlohmann::ordered_json> export_logs(state::AppState& state, std::optional<std::string> destination_path,
                                                  platform::Opener& opener);

error::Result<nlohmann::ordered_json> log_from_frontend(std::string level, std::optional<std::string> target,
                                                        std::string message,
                                                        std::optional<nlohmann::ordered_json> fields);
error::Result<nlohmann::ordered_json> set_update_pending(bool pending, std::optional<std::string> target_version);
error::Result<nlohmann::ordered_json> take_update_outcome();

// Helpers of `log_from_frontend`, exposed for tests.
// `text` without any line feed or carriage return.
std::string strip_line_breaks(std::string_view text);
// The target when it is exactly "frontend::auth", "frontend::sync", "frontend::ui" or "frontend";
// "frontend" otherwise.
std::string_view frontend_target(const std::optional<std::string>& target);
// "warn", "error", "debug" exactly; anything else is info.
log::Level frontend_level(std::string_view level);

}  // namespace qm::commands
