/*
 * Decides whether a failed upload request is tried again and after what wait, and fetches sync
 * state over HTTP with a valid token. next_retry applies the give-up rules, then the retry limit,
 * and otherwise returns a delay from the policy's table plus jitter. ServiceClient performs one
 * request; on a 401 it forces a token refresh but still returns an error, so the new token serves
 * the following attempt. UploadService runs request and decoding together under with_retry, and
 * ApiClient builds the iMessage and WhatsApp services on one shared session and can query both in
 * parallel.
 */
#include "upload/upload_service.h"

#include <random>

#include <fmt/format.h>

#include "error/network_error.h"
#include "log/log.h"
#include "net/failure.h"
#include "runtime/worker_pool.h"
#include "state/app_state.h"
#include "text/utf8.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::upload {
namespace {

constexpr std::uint64_t kMaxJitterMs = 500;

bool message_has(const AppError& e, std::string_view text) { return e.message.find(text) != std::string::npos; }

// The give-up rule (1 to 5) that `e` meets, or 0.
int give_up_rule(const detail::RetryState& state, const AppError& e) {
  // The first match wins, so the order matters: 404, 410 and 422 also lie in the 400 to 499 range
  // of rule 5 and must be caught earlier to get their own log text. A 503 meets no rule and yields
  // 0.
  const bool network = e.kind == ErrorKind::Network;
  // next_retry sets unauthorized_seen only after this check has passed, so the first 401 is
  // retried and a second one under the same state ends the attempts.
  if (state.unauthorized_seen && is_unauthorized(e)) return 1;
  // The message is searched as well, so a network error without a status that says "HTTP 404"
  // still counts as a missing endpoint.
  if (network && (e.status == 404 || e.status == 410 || e.code == codes::net_http_404 || message_has(e, "HTTP 404") ||
                  message_has(e, "HTTP 410"))) {
    return 2;
  }
  if (e.code == codes::auth_user_not_found) return 3;
  if (network && (e.status == 422 || message_has(e, "HTTP 422"))) return 4;
  // 401, 408 and 429 stay retryable: 403 returns 5 while 429 falls through to 0. The test of the
  // optional status must precede the dereferences.
  if (network && e.status && *e.status >= 400 && *e.status <= 499 && *e.status != 401 && *e.status != 408 &&
      *e.status != 429) {
    return 5;
  }
  return 0;
}

// The default stop token has no stop source, so a backoff sleep cannot be cancelled through it.
void sleep_on_process_clock(std::chrono::milliseconds d) { (void)time::clock().sleep_for(d, std::stop_token{}); }

}  // namespace

std::uint64_t random_jitter_ms() {
  // One generator per thread, seeded on that thread's first call, so concurrent uploads draw
  // jitter without a lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, kMaxJitterMs)(gen);
}

std::uint64_t clock_jitter_ms(time::SystemTime now) {
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch would leave a negative remainder, which the unsigned cast below would
  // turn into a huge number.
  if (since_epoch.count() < 0) return 0;
  // Keeps the part below one second, then folds it into 0 to 500: 123'456'789 ns % 501 gives 369
  // ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return static_cast<std::uint64_t>(nanos) % (kMaxJitterMs + 1);
}

RetryPolicy RetryPolicy::imessage() {
  RetryPolicy p;
  p.jitter = &random_jitter_ms;
  p.sleep = &sleep_on_process_clock;
  return p;
}

RetryPolicy RetryPolicy::whatsapp() {
  RetryPolicy p;
  // The clock is read on each call, so every retry gets a jitter from its own moment rather than
  // one fixed when the policy was built.
  p.jitter = [] { return clock_jitter_ms(time::clock().now_utc()); };
  p.sleep = &sleep_on_process_clock;
  return p;
}

// Attempts past the end of the table reuse its last entry: with two delays, attempts 1, 2 and 5
// all wait the second one. The table needs at least one entry, because back() requires it.
std::uint64_t RetryPolicy::delay_ms(std::uint32_t attempt) const {
  return attempt < delays_ms.size() ? delays_ms[attempt] : delays_ms.back();
}

const RetrySide& RetrySide::imessage() {
  // The five give-up texts are picked by position, rule number minus one, so their order must
  // follow give_up_rule. The static object lets callers keep the returned reference.
  static const RetrySide side{"imessage",
                              kUploadServiceTarget,
                              {"iMessage upload bailing — 401 again after token refresh: ",
                               "iMessage upload bailing without retry — endpoint missing: ",
                               "iMessage upload bailing without retry — account deleted: ",
                               "iMessage upload bailing without retry — sync-range rejected (client bug): ",
                               "iMessage upload bailing without retry — permanent client error: "},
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
       "WA upload bailing without retry — permanent client error: "},
      "WhatsApp upload: attempt failed; retrying after backoff"};
  return side;
}

RetryObserver retry_channel_observer(runtime::LatestSender<RetryNotice>& channel) {
  // The channel is captured by reference and must outlive the observer. The send result is
  // dropped, so a notice nobody listens for does not disturb the retry.
  return [&channel](std::uint32_t attempt, std::uint32_t max_retries) {
    (void)channel.send_if_listened(RetryNotice{attempt, max_retries});
  };
}

bool is_transport_failure(const AppError& e) {
  // A status means the server did answer, so such an error is no transport failure whatever its
  // code says.
  if (e.kind != ErrorKind::Network || e.status) return false;
  return e.code == codes::net_dns || e.code == codes::net_connection_dropped || e.code == codes::net_timeout ||
         e.code == codes::net_connect;
}

namespace detail {

// Returns the milliseconds to wait before the next attempt, or nullopt to stop; the sleep itself
// is left to the caller. `state` must be carried over between the attempts of one operation, since
// it holds the retry count and the memory of a 401.
std::optional<std::uint64_t> next_retry(const RetrySide& side, const RetryPolicy& policy, RetryState& state,
                                        const AppError& e) {
  // Checked before the retry limit, so a permanent error on the last attempt still logs its
  // reason; plain exhaustion below returns without a log line.
  if (const int rule = give_up_rule(state, e); rule != 0) {
    const std::string line = std::string(side.give_up[static_cast<std::size_t>(rule - 1)]) + e.display();
    if (rule == 4) {
      log::error(side.target, line);
    } else {
      log::warn(side.target, line);
    }
    return std::nullopt;
  }
  // `attempt` counts retries already granted. With max_retries 3, failures at 0, 1 and 2 get a
  // delay and the one at 3 stops, which makes four attempts in total and explains the + 1 in both
  // logged numbers.
  if (state.attempt >= policy.max_retries) return std::nullopt;
  if (is_unauthorized(e)) state.unauthorized_seen = true;
  const std::uint64_t jitter = policy.jitter ? policy.jitter() : 0;
  // The delay is looked up before `attempt` is incremented, so the first retry uses entry 0 of the
  // table.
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

std::expected<std::string, AuthError> SessionTokenAccess::ensure_valid_token() {
  return auth_->ensure_valid_token(*session_);
}

std::expected<auth::TokenSession, AuthError> SessionTokenAccess::refresh_locked(std::optional<std::string> rejected,
                                                                                bool force) {
  return auth_->refresh_locked(*session_, std::move(rejected), force);
}

std::expected<auth::TokenSession, AuthError> SessionTokenAccess::force_refresh_token(
    std::optional<std::string> rejected) {
  return auth_->force_refresh_token(*session_, std::move(rejected));
}

// Token and refresh failures share one error code, so the prefix in the message is what tells the
// two steps apart.
AppError token_step_error(const AuthError& error) {
  return AppError::auth(codes::auth_unspecified, "ensure_valid_token: " + error.text());
}

AppError refresh_step_error(const AuthError& error) {
  return AppError::auth(codes::auth_unspecified, "refresh_locked: " + error.text());
}

namespace {

constexpr std::size_t kStatusPreviewChars = 256;

std::string_view code_for_status(std::uint16_t status) {
  // Fills in the status alone, so HTTP replies get their codes from the same classifier as
  // transport failures.
  TransportFailure f;
  f.status = status;
  return classify_network_error(f);
}

// Endpoint paths begin with a slash, so a base URL that kept its own would produce a double one.
// An empty URL passes through unchanged.
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

// The fallback SessionTokenAccess is built from the members `auth` and `session`, not from the
// moved-out parameters, so both members must be declared before `tokens`. Passing `tokens_in`
// replaces that default.
ServiceClient::ServiceClient(std::string base_url_in, std::shared_ptr<net::HttpClient> http_in,
                             std::shared_ptr<auth::AuthService> auth_in,
                             std::shared_ptr<auth::AuthCoordinator> coordinator_in,
                             std::shared_ptr<auth::SessionSlot> session_in, std::shared_ptr<TokenAccess> tokens_in)
    : base_url(without_trailing_slashes(std::move(base_url_in))),
      http(std::move(http_in)),
      auth(std::move(auth_in)),
      coordinator(std::move(coordinator_in)),
      session(std::move(session_in)),
      counters(ThroughputCounters::create()),
      tokens(tokens_in ? std::move(tokens_in) : std::make_shared<SessionTokenAccess>(auth, session)) {}

Result<std::string> ServiceClient::get_valid_token_step() const {
  auto token = tokens->ensure_valid_token();
  if (!token) return fail(token_step_error(token.error()));
  return std::move(*token);
}

// Hands over the token the server just refused, so the refresh knows which one was rejected.
Result<auth::TokenSession> ServiceClient::forced_refresh_step(const std::string& sent_token) const {
  auto refreshed = tokens->force_refresh_token(sent_token);
  if (!refreshed) return fail(refresh_step_error(refreshed.error()));
  return std::move(*refreshed);
}

// Makes a single attempt and returns the raw body of a 2xx reply; parsing and repetition belong to
// the caller. The token is fetched anew on each call, which is how a retry picks up one refreshed
// after a 401.
Result<std::string> ServiceClient::sync_state_body(const SyncStateEndpoint& endpoint) const {
  auto token = get_valid_token_step();
  if (!token) return fail(std::move(token.error()));

  net::Request req;
  req.method = net::Method::Get;
  req.url = base_url + std::string(endpoint.path);
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.timeout = kSyncStateTimeout;
  auto reply = http->send(req);
  if (!reply) {
    const TransportFailure& f = reply.error().failure;
    // A reply whose body could not be read or was too large counts as undecodable.
    const std::string context = fmt::format("{} {}", endpoint.prefix, f.is_decode ? "decode" : "send");
    return fail(AppError::network(context, f));
  }
  const std::uint16_t status = reply->status;
  if (status == 401) {
    log::info(endpoint.target, fmt::format("{} got 401 — forcing token refresh for retry", endpoint.prefix),
              {{"status", 401}, {"method", "GET"}, {"endpoint", endpoint.label}, {"error_code", codes::net_http_401}});
    // A failed refresh is only logged. The caller gets the 401 error either way, so the retry
    // rules see the same failure and decide what follows.
    if (auto refreshed = forced_refresh_step(*token); !refreshed) {
      log::warn(endpoint.target, "force_refresh_token failed during 401 recovery",
                {{"error", refreshed.error().display()},
                 {"error_code", refreshed.error().code},
                 {"endpoint", endpoint.label}});
    }
    return fail(AppError::network(codes::net_http_401,
                                  fmt::format("{} HTTP 401: token expired, refreshing", endpoint.prefix), 401,
                                  std::string(endpoint.label)));
  }
  if (status < 200 || status > 299) {
    // Limits how much of the reply body enters the error text, cutting it with the UTF-8 helper
    // rather than at a raw byte offset.
    const std::string preview = text::utf8_prefix(reply->text(), kStatusPreviewChars);
    return fail(AppError::network(code_for_status(status),
                                  fmt::format("{} HTTP {}: {}", endpoint.prefix, status, preview), status,
                                  std::string(endpoint.label)));
  }
  return std::move(reply->body);
}

// Gives a body that arrived but could not be parsed the same "decode" context that sync_state_body
// uses for an unreadable one.
AppError sync_state_decode_error(const SyncStateEndpoint& endpoint, const std::string& url, std::string reader_error) {
  return AppError::network(fmt::format("{} decode", endpoint.prefix),
                           net::step_failure(net::Step::decode, url, std::move(reader_error)));
}

namespace {

constexpr SyncStateEndpoint kIMessageSyncState{"/imessages/sync-state", "imessages/sync-state", "iMsg sync-state",
                                               kUploadServiceTarget};

}  // namespace

Result<IMessageSyncState> UploadService::fetch_sync_state() const {
  // Decoding sits inside the retried operation, so a malformed body goes through the same retry
  // decision as a failed request. The empty observer means no retry notices are published for this
  // fetch.
  return with_retry(RetrySide::imessage(), retry_policy, RetryObserver{}, [&]() -> Result<IMessageSyncState> {
    auto body = sync_state_body(kIMessageSyncState);
    if (!body) return fail(std::move(body.error()));
    auto state = read_imessage_sync_state(*body);
    if (!state) {
      return fail(sync_state_decode_error(kIMessageSyncState, base_url + std::string(kIMessageSyncState.path),
                                          std::move(state.error())));
    }
    return std::move(*state);
  });
}

std::string UploadService::media_upload_url() const { return base_url + "/imessages/media_upload/windows"; }

ApiClient::ApiClient(const state::AppState& state)
    : ApiClient(state.auth->base_url, state.http, state.auth, state.auth_coordinator, state.session) {}

// `upload` copies the arguments and `whatsapp` moves them, so `upload` must be declared first; in
// the reverse order it would receive emptied pointers.
ApiClient::ApiClient(std::string base_url, std::shared_ptr<net::HttpClient> http,
                     std::shared_ptr<auth::AuthService> auth, std::shared_ptr<auth::AuthCoordinator> coordinator,
                     std::shared_ptr<auth::SessionSlot> session)
    : upload(std::make_shared<UploadService>(base_url, http, auth, coordinator, session)),
      whatsapp(std::make_shared<whatsapp::WaUploadService>(std::move(base_url), std::move(http), std::move(auth),
                                                           std::move(coordinator), std::move(session))) {}

std::pair<Result<IMessageSyncState>, Result<whatsapp::WaSyncState>> ApiClient::fetch_all_sync_states() const {
  // The task captures a copy of the shared pointer, which keeps the WhatsApp service alive until
  // it finishes.
  auto wa = runtime::worker_pool().spawn([client = whatsapp] { return client->fetch_wa_sync_state(); });
  Result<IMessageSyncState> imessage = upload->fetch_sync_state();
  // Blocks until the WhatsApp task is done, so the call takes about as long as the slower side.
  // Each result is returned separately, so one side's error does not hide the other's answer.
  return {std::move(imessage), wa.get()};
}

}  // namespace qm::upload
