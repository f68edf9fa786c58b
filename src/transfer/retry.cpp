#include "transfer/retry.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "error/network_error.h"
#include "log/log.h"
#include "platform/env.h"
#include "runtime/event_sink.h"
#include "transfer/run_events.h"
#include "transfer/service_client.h"

namespace qm::transfer {

namespace {

constexpr std::uint64_t kMaxJitterMs = 500;

bool message_has(const error::AppError& e, std::string_view text) { return e.message.find(text) != std::string::npos; }

// The give-up rule (1 to 6) that `e` meets, or 0.
int give_up_rule(const detail::RetryState& state, const error::AppError& e) {
  const bool network = e.kind == error::ErrorKind::Network;
  if (state.unauthorized_seen && is_unauthorized(e)) return 1;
  if (network && (e.status == 404 || e.status == 410 || e.code == error::codes::net_http_404 ||
                  message_has(e, "HTTP 404") || message_has(e, "HTTP 410"))) {
    return 2;
  }
  if (e.code == error::codes::auth_user_not_found) return 3;
  if (network && (e.status == 422 || message_has(e, "HTTP 422"))) return 4;
  if (network && e.status && *e.status >= 400 && *e.status <= 499 && *e.status != 401 && *e.status != 408 &&
      *e.status != 429) {
    return 5;
  }
  if (error::is_session_gone(e)) return 6;
  return 0;
}

void sleep_on_env_clock(std::chrono::milliseconds d) { (void)platform::env().clock().sleep_for(d, std::stop_token{}); }

}  // namespace

std::uint64_t random_jitter_ms() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, kMaxJitterMs)(gen);
}

std::uint64_t clock_jitter_ms(time::SystemTime now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return static_cast<std::uint64_t>(nanos) % (kMaxJitterMs + 1);
}

std::uint64_t wall_clock_jitter_ms() { return clock_jitter_ms(platform::env().clock().now_utc()); }

RetryPolicy RetryPolicy::with_jitter(std::function<std::uint64_t()> jitter) {
  RetryPolicy p;
  p.jitter = std::move(jitter);
  p.sleep = &sleep_on_env_clock;
  return p;
}

std::uint64_t RetryPolicy::delay_ms(std::uint32_t attempt) const {
  return attempt < delays_ms.size() ? delays_ms[attempt] : delays_ms.back();
}

const RetrySide& RetrySide::imessage() {
  static const RetrySide side{"imessage",
                              kUploadServiceTarget,
                              {"iMessage upload bailing — 401 again after token refresh: ",
                               "iMessage upload bailing without retry — endpoint missing: ",
                               "iMessage upload bailing without retry — account deleted: ",
                               "iMessage upload bailing without retry — sync-range rejected (client bug): ",
                               "iMessage upload bailing without retry — permanent client error: ",
                               "iMessage upload bailing without retry — signed out: "},
                              "iMessage upload: attempt failed; retrying after backoff"};
  return side;
}

const RetrySide& RetrySide::whatsapp() {
  static const RetrySide side{
      "whatsapp",
      "whatsapp::wa_upload_service",
      {"WA upload bailing — 401 again after token refresh: ", "WA upload bailing without retry — endpoint missing: ",
       "WA upload bailing without retry — account deleted: ",
       "WA upload bailing without retry — sync-range rejected (client bug): ",
       "WA upload bailing without retry — permanent client error: ",
       "WA upload bailing without retry — signed out: "},
      "WhatsApp upload: attempt failed; retrying after backoff"};
  return side;
}

bool is_http_401(const error::AppError& e) { return e.kind == error::ErrorKind::Network && e.status == 401; }

RetryObserver retry_channel_observer(runtime::LatestSender<RetryNotice>& channel) {
  return [&channel](std::uint32_t attempt, std::uint32_t max_retries) {
    (void)channel.send_if_listened(RetryNotice{attempt, max_retries});
  };
}

namespace detail {

std::optional<std::uint64_t> next_retry(const RetrySide& side, const RetryPolicy& policy, RetryState& state,
                                        const error::AppError& e) {
  if (const int rule = give_up_rule(state, e); rule != 0) {
    const std::string line = std::string(side.give_up[static_cast<std::size_t>(rule - 1)]) + e.display();
    if (rule == 4) {
      log::error(side.target, line);
    } else {
      log::warn(side.target, line);
    }
    return std::nullopt;
  }
  if (state.attempt >= policy.max_retries) return std::nullopt;
  if (is_unauthorized(e)) state.unauthorized_seen = true;
  const std::uint64_t jitter = policy.jitter ? policy.jitter() : 0;
  const std::uint64_t hold = policy.delay_ms(state.attempt) + jitter;
  log::warn(kUploadTimingTarget, side.retry_text,
            {{"source", side.source},
             {"attempt", state.attempt + 1},
             {"max_attempts", policy.max_retries + 1},
             {"retry_delay_ms", hold},
             {"error_code", e.code.empty() ? std::string("unknown") : e.code},
             {"error", e.display()}});
  ++state.attempt;
  return hold;
}

}  // namespace detail

error::Result<void> drain_failed_queue(RetryQueue& queue, const DrainTexts& texts, runtime::EventSink& events,
                                       const runtime::CancellationToken& token) {
  const auto started = platform::env().clock().now_mono();
  std::chrono::milliseconds wait = kDrainFirstWait;
  std::uint32_t passes = 0;
  for (;;) {
    if (auto c = queue.check_cancelled(token, texts.loop_point); !c) return c;
    const auto queued = queue.retryable();
    if (!queued || *queued == 0) return {};
    const std::int64_t pending = *queued;
    if (passes > 0) {
      const auto elapsed = platform::env().clock().now_mono() - started;
      if (elapsed + wait > kDrainBudget) {
        log::info("resync", texts.budget_spent,
                  {{"pass", passes},
                   {"pending", pending},
                   {"elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}});
        return {};
      }
      queue.waiting(pending);
      (void)token.sleep_for(wait, platform::env().clock());
      if (auto c = queue.check_cancelled(token, texts.backoff_point); !c) return c;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kDrainMaxWait);
    }
    if (auto done = queue.pass(token); !done) return done;
    ++passes;
    const auto after = queue.retryable();
    if (!after || *after == 0 || *after < pending) continue;
    SyncRetryPayload retry;
    retry.source = std::string(texts.source);
    retry.phase = "retrying_failed";
    retry.attempt = passes;
    retry.max_attempts = 0;
    retry.hold_ms = static_cast<std::uint64_t>(wait.count()) + kDrainHoldExtraMs;
    emit_quietly(events, kSyncRetryEvent, retry.to_json());
  }
}

}  // namespace qm::transfer
