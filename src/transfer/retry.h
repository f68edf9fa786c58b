#pragma once
// How every source retries, in one place: the per-call loop of the upload subsystems' JSON calls
// (`with_retry` under a `RetryPolicy`, with each side's texts in a `RetrySide`), the drain of a
// source's failed-media queue (`drain_failed_queue` over a `RetryQueue`), and `kRowRetryLimit`, the
// tries a queued row gets.
//
// The call loop: up to 4 attempts; before the 2nd, 3rd and 4th a wait of 500, 1000 and 2000 ms plus
// a fresh jitter of 0 to 500 ms; an unauthorised error after an unauthorised retry, 404/410, an
// account-deleted error, 422, any other 4xx but 401, 408 and 429, and a session that is gone
// (`is_session_gone`: no attempt could get a token again) end it at once with one log line.
// It never wraps an error and does not watch any cancellation token (a running call finishes).
//
// The drain: passes over the queue while rows are left, for up to 2 minutes, waiting 3 s before the
// second pass and twice as long before each later one (at most 30 s); a pass that leaves as many rows
// as it found announces "sync-retry" with the next wait plus 10 s. Cancellation is seen before each
// pass and after each wait.
//
// The batch loop (`with_fixed_waits`, for the multipart media batches, which the call loop does not
// serve): up to `max_attempts` attempts with a fixed wait between them that the run's token cuts
// short; the caller's `stops` decides which errors end it early. `once_more_after_401` is the
// immediate second try those batches and their handshakes make on an HTTP 401.
//
// Thread-safety: all loops keep their state on the caller's stack; a policy is read-only while loops
// run.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "error/app_error.h"
#include "platform/env.h"
#include "runtime/cancellation_token.h"
#include "runtime/latest_value.h"
#include "time/clock.h"

namespace qm::runtime {
class EventSink;
}  // namespace qm::runtime

namespace qm::transfer {

struct RetryNotice;

// Counted failures after which a queued row is exhausted (iMessage, WhatsApp and gallery queues).
inline constexpr std::int32_t kRowRetryLimit = 3;

// ---- the call loop

struct RetryPolicy {
  std::uint32_t max_retries = 3;                            // retries after the first attempt
  std::array<std::uint64_t, 3> delays_ms{500, 1000, 2000};  // base wait before retry 1, 2, 3
  std::function<std::uint64_t()> jitter;                    // 0 to 500 ms inclusive, drawn for every wait
  std::function<void(std::chrono::milliseconds)> sleep;     // the wait itself

  // The policy with `jitter` drawn for every wait; waits on the environment's clock.
  static RetryPolicy with_jitter(std::function<std::uint64_t()> jitter);

  // The base wait after the failed attempt `attempt` (from 0): the table's entry, 2000 ms past it.
  std::uint64_t delay_ms(std::uint32_t attempt) const;
};

// A fresh uniform draw from 0 to 500 (a per-thread generator).
std::uint64_t random_jitter_ms();
// The sub-second nanoseconds of `now` modulo 501 (0 before 1970).
std::uint64_t clock_jitter_ms(time::SystemTime now);
// `clock_jitter_ms` of the environment clock's present.
std::uint64_t wall_clock_jitter_ms();

// What one side writes.
struct RetrySide {
  std::string_view source;  // "imessage" / "whatsapp"
  std::string_view target;  // module target of the give-up lines
  // Give-up lines, rules 1 to 6; each is followed by the error's display.
  std::array<std::string_view, 6> give_up;
  std::string_view retry_text;  // the WARN on `upload_timing` before each wait

  static const RetrySide& imessage();
  static const RetrySide& whatsapp();
};

// Told before each wait: the number of the failed attempt (from 1) and the retry limit.
using RetryObserver = std::function<void(std::uint32_t attempt, std::uint32_t max_retries)>;

// An observer that publishes (attempt, limit) on `channel` while a receiver listens. The channel
// must outlive the loops that use the observer.
RetryObserver retry_channel_observer(runtime::LatestSender<RetryNotice>& channel);

namespace detail {

struct RetryState {
  std::uint32_t attempt = 0;
  bool unauthorized_seen = false;
};

// After a failed attempt: nothing when the loop ends with `error` (a give-up rule's line is then
// written); otherwise the hold to wait, after the retry line, with `state` moved to the next attempt.
std::optional<std::uint64_t> next_retry(const RetrySide& side, const RetryPolicy& policy, RetryState& state,
                                        const error::AppError& error);

}  // namespace detail

// Runs `attempt` (returning `Result<T>`) until it succeeds or the loop ends; the success value or the
// last error unchanged.
template <class F>
auto with_retry(const RetrySide& side, const RetryPolicy& policy, const RetryObserver& observer, F&& attempt)
    -> std::invoke_result_t<F&> {
  detail::RetryState state;
  for (;;) {
    auto outcome = attempt();
    if (outcome) return outcome;
    const std::uint32_t failed = state.attempt + 1;
    const auto hold = detail::next_retry(side, policy, state, outcome.error());
    if (!hold) return outcome;
    if (observer) observer(failed, policy.max_retries);
    if (policy.sleep) policy.sleep(std::chrono::milliseconds(*hold));
  }
}

// ---- the batch loop

struct FixedWaitPolicy {
  std::uint32_t max_attempts = 1;
  std::chrono::milliseconds wait{0};  // between two attempts
};

// The gallery's photo batches: 4 attempts, 20 s apart.
inline constexpr FixedWaitPolicy kGalleryBatchPolicy{4, std::chrono::seconds(20)};

// Whether `e` is a Network error with HTTP status 401.
bool is_http_401(const error::AppError& e);

// `call()`, and once more at once when it failed with an HTTP 401 (the second result stands): the
// caller's session refreshes its token in between.
template <class F>
auto once_more_after_401(F&& call) -> std::invoke_result_t<F&> {
  auto outcome = call();
  if (!outcome && is_http_401(outcome.error())) outcome = call();
  return outcome;
}

// Runs `attempt(n)` (n from 0, returning `Result<T>`) until it succeeds, `policy.max_attempts` are
// made, or `stops(error, n)` is true; between attempts `retrying(error, n)` is told, then the wait
// runs. A cancelled wait ends the loop with a Cancelled error whose message is `wait_cancelled`.
template <class F, class Stops, class Retrying>
auto with_fixed_waits(const FixedWaitPolicy& policy, const runtime::CancellationToken& token,
                      std::string_view wait_cancelled, F&& attempt, Stops&& stops, Retrying&& retrying)
    -> std::invoke_result_t<F&, std::uint32_t> {
  for (std::uint32_t n = 0;; ++n) {
    auto outcome = attempt(n);
    if (outcome || n + 1 >= policy.max_attempts || stops(outcome.error(), n)) return outcome;
    retrying(outcome.error(), n);
    if (!token.sleep_for(policy.wait, platform::env().clock())) return error::fail(error::AppError::cancelled(std::string(wait_cancelled)));
  }
}

// ---- the queue drain

inline constexpr std::chrono::milliseconds kDrainFirstWait{3'000};
inline constexpr std::chrono::milliseconds kDrainMaxWait{30'000};
inline constexpr std::chrono::milliseconds kDrainBudget{120'000};
inline constexpr std::uint64_t kDrainHoldExtraMs = 10'000;

// A source's failed-media queue as its drain works it; each source implements it over its failed store.
class RetryQueue {
 public:
  virtual ~RetryQueue() = default;
  // Rows that still have tries left.
  virtual error::Result<std::int64_t> retryable() const = 0;
  // One pass over them; only an unreadable queue or a lost session fails it.
  virtual error::Result<void> pass(const runtime::CancellationToken& token) = 0;
  // Progress before a wait, with the rows still queued.
  virtual void waiting(std::int64_t pending) = 0;
  // The source's Cancelled error for `point` (with its log line) once `token` is cancelled.
  virtual error::Result<void> check_cancelled(const runtime::CancellationToken& token,
                                              std::string_view point) const = 0;
};

// What one source's drain writes.
struct DrainTexts {
  std::string_view source;         // "sync-retry" payload: "imessage" / "whatsapp"
  std::string_view budget_spent;   // INFO on `resync` with pass, pending and whole elapsed_secs
  std::string_view loop_point;     // cancellation point before each pass
  std::string_view backoff_point;  // after each wait
};

// Drains `queue` as described above; the first failed pass's or cancellation's error.
error::Result<void> drain_failed_queue(RetryQueue& queue, const DrainTexts& texts, runtime::EventSink& events,
                                       const runtime::CancellationToken& token);

}  // namespace qm::transfer
