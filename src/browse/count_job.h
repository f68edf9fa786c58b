#pragma once
// The blocking half of the two count commands: the counting job on the blocking pool, a failure that
// escapes it turned into the command's Internal error (no timing line then), else the "[PERF] <command>
// total" line with `ms` and `ok`.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/profile_record.h"
#include "browse/browse_state.h"
#include "error/app_error.h"
#include "log/log.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"

namespace qm::browse {

// The profile (which also refreshes the session's user), or nothing after a WARN `warning` on `target`
// with field `error`.
std::optional<auth::UserProfileResponse> fetch_count_profile(BrowseState& state, std::string_view target,
                                                             std::string_view warning);

template <class T, class F>
error::Result<T> run_count_job(std::string_view command, std::string_view target,
                               std::chrono::steady_clock::time_point started, F&& job) {
  struct Outcome {
    error::Result<T> value;
    bool panicked = false;
  };
  auto ran = runtime::blocking_pool()
                 .spawn([&job, command]() -> Outcome {
                   try {
                     return {job(), false};
                   } catch (...) {
                     const auto failure = std::current_exception();
                     runtime::report_panic(failure);
                     return {error::fail(error::AppError::internal(std::string(command) +
                                                                   " panicked: " + runtime::failure_message(failure))),
                             true};
                   }
                 })
                 .get();
  if (!ran) return error::fail(std::move(ran.error()));
  if (!ran->panicked) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    log::info(target, "[PERF] " + std::string(command) + " total",
              {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
               {"ok", ran->value.has_value()}});
  }
  return std::move(ran->value);
}

}  // namespace qm::browse
