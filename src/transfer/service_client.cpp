/*
 * Sends authenticated requests to the service: a sync-state GET, store POSTs for message chunks,
 * and completion signals for one chat or a whole source. An attempt takes a token through the
 * client, sends, and sorts the reply by status; a 401 forces a refresh but still fails the
 * attempt, so the new token is used only when the request is made again. The POST functions put
 * that attempt inside `with_retry`, while the GET makes a single attempt and leaves repeating to
 * its caller. Wording, labels and log targets come from the caller's call structs, so one flow
 * serves several sides. Throughput counters and the session are shared through the client.
 */
#include "transfer/service_client.h"

#include <fmt/format.h>

#include "auth/auth_exchange.h"
#include "auth/error_body.h"
#include "auth/service_text.h"
#include "error/network_error.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/failure.h"
#include "net/reason_phrase.h"
#include "net/url.h"
#include "platform/env.h"
#include "text/utf8.h"
#include "time/clock.h"
#include "transfer/store_reply.h"

namespace qm::transfer {

// A status means the service answered, so an error that carries one is refused before its code is
// looked at. For example, net.timeout without a status gives true, and the same code with status
// 504 gives false.
bool is_transport_failure(const error::AppError& e) {
  if (e.kind != error::ErrorKind::Network || e.status) return false;
  return e.code == error::codes::net_dns || e.code == error::codes::net_connection_dropped ||
         e.code == error::codes::net_timeout || e.code == error::codes::net_connect;
}

// This and the two forwards below dereference `auth_` and `session_` unchecked, so both must be
// set before the first call.
std::expected<std::string, error::AuthError> SessionTokenAccess::ensure_valid_token() {
  return auth_->ensure_valid_token(*session_);
}

std::expected<auth::TokenSession, error::AuthError> SessionTokenAccess::refresh_locked(
    std::optional<std::string> rejected, bool force) {
  return auth_->refresh_locked(*session_, std::move(rejected), force);
}

std::expected<auth::TokenSession, error::AuthError> SessionTokenAccess::force_refresh_token(
    std::optional<std::string> rejected) {
  return auth_->force_refresh_token(*session_, std::move(rejected));
}

// The step name given here becomes the start of the error text, which tells a failed token fetch
// from a failed refresh.
error::AppError token_step_error(const error::AuthError& error) {
  return error::AppError::token_step("ensure_valid_token", error);
}

// `forced_refresh_step` uses this although it calls `force_refresh_token`, so its failures also
// read "refresh_locked: ...".
error::AppError refresh_step_error(const error::AuthError& error) {
  return error::AppError::token_step("refresh_locked", error);
}

// Errors of other kinds return false and leave the state untouched. Later session-gone errors
// return true too, but the first one stays the stored error.
bool SessionLoss::note(const error::AppError& error) {
  if (!error::is_session_gone(error)) return false;
  std::lock_guard lock(mu_);
  if (!error_) error_ = error;
  // Set after `error_` and under the same lock, so a thread that sees `lost()` true and then calls
  // `error()` gets a value. With the order turned round and no lock, it could find none.
  lost_.store(true);
  return true;
}

// Returns a copy made under the lock, so the caller holds no reference into state that another
// thread may be writing.
std::optional<error::AppError> SessionLoss::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

namespace {

constexpr std::size_t kStatusPreviewChars = 256;

// Endpoint paths start with "/", so a slash left on the base would be doubled in the joined URL.
// "base//" becomes "base"; a text of slashes only becomes empty, which ends the loop.
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

// The default token access is built from the members `auth` and `session`, because the parameters
// have been moved from by then. This depends on `tokens` being declared after both in the class,
// since members are initialised in declaration order.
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

// Turns the auth error into an `AppError`, so that request code can return it like any other
// failed step.
error::Result<std::string> ServiceClient::get_valid_token_step() const {
  auto token = tokens->ensure_valid_token();
  if (!token) return error::fail(token_step_error(token.error()));
  return std::move(*token);
}

// `sent_token` must be the token the refused request carried, not one fetched afterwards: it is
// handed on as the rejected one.
error::Result<auth::TokenSession> ServiceClient::forced_refresh_step(const std::string& sent_token) const {
  auto refreshed = tokens->force_refresh_token(sent_token);
  if (!refreshed) return error::fail(refresh_step_error(refreshed.error()));
  return std::move(*refreshed);
}

error::Result<std::string> ServiceClient::sync_state_body(const SyncStateEndpoint& endpoint) const {
  auto token = get_valid_token_step();
  if (!token) return error::fail(std::move(token.error()));

  net::Request req;
  req.method = net::Method::Get;
  // Plain concatenation: the base has no trailing slash, so `path` has to bring its own leading
  // one.
  req.url = base_url + std::string(endpoint.path);
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.timeout = kSyncStateTimeout;
  auto reply = http->send(req);
  if (!reply) {
    const error::TransportFailure& f = reply.error().failure;
    // A reply whose body could not be read or was too large counts as undecodable.
    const std::string context = fmt::format("{} {}", endpoint.prefix, f.is_decode ? "decode" : "send");
    // This error carries no status, because no complete reply was received.
    return error::fail(error::AppError::network(context, f));
  }
  const std::uint16_t status = reply->status;
  // Handled ahead of the general range check, which would otherwise report the 401 without
  // refreshing the token.
  if (status == 401) {
    log::info(
        endpoint.target, fmt::format("{} got 401 — forcing token refresh for retry", endpoint.prefix),
        {{"status", 401}, {"method", "GET"}, {"endpoint", endpoint.label}, {"error_code", error::codes::net_http_401}});
    // The refreshed session is not used here, and a failed refresh is only logged. Either way the
    // caller gets the 401 error below, and its next attempt asks for a token again.
    if (auto refreshed = forced_refresh_step(*token); !refreshed) {
      log::warn(endpoint.target, "force_refresh_token failed during 401 recovery",
                {{"error", refreshed.error().display()},
                 {"error_code", refreshed.error().code},
                 {"endpoint", endpoint.label}});
    }
    return error::fail(error::AppError::network(error::codes::net_http_401,
                                                fmt::format("{} HTTP 401: token expired, refreshing", endpoint.prefix),
                                                401, std::string(endpoint.label)));
  }
  if (status < 200 || status > 299) {
    // Masking runs before the cut, so it sees the whole text and not a piece ending in the middle
    // of something.
    const std::string preview = text::utf8_prefix(auth::mask_service_text(reply->text()), kStatusPreviewChars);
    return error::fail(error::AppError::network(error::classify_status(status),
                                                fmt::format("{} HTTP {}: {}", endpoint.prefix, status, preview), status,
                                                std::string(endpoint.label)));
  }
  // Moves the body out of the local reply to avoid a copy. It is returned undecoded; a caller that
  // cannot decode it builds its error with `sync_state_decode_error`.
  return std::move(reply->body);
}

// Only the message of `refusal` survives, as the detail of the decode step; its kind and code are
// replaced by those of the new Network error.
error::AppError sync_state_decode_error(const SyncStateEndpoint& endpoint, const std::string& url,
                                        error::AppError refusal) {
  return error::AppError::network(fmt::format("{} decode", endpoint.prefix),
                                  net::step_failure(net::Step::decode, url, std::move(refusal.message)));
}

namespace {

constexpr std::string_view kServiceImDiag = "im_diag";
constexpr std::string_view kSyncCompleteTarget = "sync_complete";
constexpr std::string_view kStoreEndpoint = "/imessages/store/windows";
constexpr std::string_view kStoreLabel = "imessages/store";
constexpr std::size_t kBodyPreviewChars = 256;
constexpr std::size_t kLongPreviewChars = 512;
constexpr std::string_view kAccountDeletedMessage =
    "Your account has been deleted or is no longer available. Please sign in with a different account, or create a "
    "new one to continue.";

// Uses units of 1024 * 1024 bytes: 10485760 bytes in 2000 ms are 10 units in 2 seconds, so 5.0. A
// duration below one millisecond arrives as 0 and gives 0.0 instead of a division by zero.
double mb_per_s(std::uint64_t bytes, std::uint64_t duration_ms) {
  if (duration_ms == 0) return 0.0;
  return static_cast<double>(bytes) / 1024.0 / 1024.0 / (static_cast<double>(duration_ms) / 1000.0);
}

// The account-deleted teardown of a 401 whose body names the account gone; nothing otherwise.
std::optional<error::AppError> account_deleted(const ServiceClient& client, const std::string& body,
                                               std::string_view what, std::string_view endpoint,
                                               std::string_view target = kUploadServiceTarget) {
  // An empty result tells the caller that this is an ordinary 401, so it goes on to the token
  // refresh.
  if (!auth::is_user_not_found_detail(body)) return std::nullopt;
  log::warn(target, fmt::format("{} got 401 with detail=User not found — account deleted; bouncing to sign-in", what),
            {{"status", 401},
             {"method", "POST"},
             {"endpoint", endpoint},
             {"error_code", error::codes::auth_user_not_found},
             {"body_preview", text::utf8_prefix(body, kBodyPreviewChars)}});
  // Both pointers may be null in a client built without them. The session is then not ended here,
  // but the caller still gets the account-deleted error.
  if (client.coordinator && client.session) {
    client.coordinator->end_session(*client.session, auth::SessionExpiredReason::AccountDeleted);
  }
  return error::AppError::auth(error::codes::auth_user_not_found, std::string(kAccountDeletedMessage));
}

// The forced refresh of a 401, its failure logged with `warn_text`.
void refresh_after_401(const ServiceClient& client, const std::string& sent_token, std::string_view warn_text,
                       std::string_view endpoint, std::string_view target = kUploadServiceTarget) {
  // Returns nothing on purpose of the flow: callers report the 401 whether or not the refresh
  // worked, and the next attempt fetches its token anew.
  if (auto refreshed = client.forced_refresh_step(sent_token); !refreshed) {
    log::warn(target, warn_text,
              {{"error", refreshed.error().display()},
               {"error_code", refreshed.error().code.empty() ? std::string("unknown") : refreshed.error().code},
               {"endpoint", endpoint}});
  }
}

void log_forcing_refresh(std::string_view what, std::string_view endpoint,
                         std::string_view target = kUploadServiceTarget) {
  log::info(target, fmt::format("{} got 401 — forcing token refresh for retry", what),
            {{"status", 401}, {"method", "POST"}, {"endpoint", endpoint}, {"error_code", error::codes::net_http_401}});
}


// Leaves the body unset, which is what the per-chat signal sends; the other callers add theirs,
// with the store call naming its content type there.
net::Request bearer_post(std::string url, const std::string& token, std::chrono::seconds timeout) {
  net::Request req;
  req.method = net::Method::Post;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout = timeout;
  return req;
}

}  // namespace

// An empty plan sends nothing and succeeds, without looking at the cancellation token. Chunks go
// strictly in plan order, and one that fails for good ends the call while those before it stay
// stored.
error::Result<void> post_store_chunks(const ServiceClient& client, const RetrySide& side, const RetryPolicy& policy,
                                      const StoreCall& call, const std::string& url, const StoreChunks& chunks,
                                      std::uint64_t messages_total, const runtime::CancellationToken& token,
                                      runtime::LatestSender<MessageProgress>* progress,
                                      runtime::LatestSender<RetryNotice>* retry) {
  // Monotonic time, so a change of the wall clock cannot distort the duration. It covers the whole
  // call, including body writing and retries.
  const auto started = platform::env().clock().now_mono();
  std::uint64_t bytes = 0;
  std::uint64_t done = 0;
  // Without a retry channel the loop gets an empty observer.
  const RetryObserver observer = retry ? retry_channel_observer(*retry) : RetryObserver{};
  const std::size_t total_chunks = chunks.plan.size();

  for (std::size_t i = 0; i < total_chunks; ++i) {
    const MessageChunk& chunk = chunks.plan[i];
    // Checked between chunks, so a chunk already started runs through its retry loop first. Chunks
    // stored earlier have had their `on_stored` call by now.
    if (token.cancelled()) {
      log::info(call.diag_target, "upload_messages: cancelled between chunks",
                {{"chunks_done", i}, {"chunks_total", total_chunks}});
      return error::fail(error::AppError::cancelled(std::string(call.cancelled)));
    }
    // Written before the retry loop, so a chunk that cannot be serialized fails at once as a Parse
    // error and is not tried again.
    auto body = chunks.write(chunk);
    if (!body) return error::fail(error::AppError::parse(std::string(call.serialize_error) + body.error().message));
    const std::size_t body_len = body->size();
    // Counts each chunk once however many attempts it takes, unlike the sent-bytes counter, which
    // grows with each attempt that got a reply.
    bytes += body_len;
    log::info(call.diag_target, call.posting, {{"chunk", i + 1}, {"of", total_chunks}, {"bytes", body_len}});
    // Starts with the body just written, and holds a way to write the chunk again for later
    // attempts. The lambda refers to `chunk` and `chunks`, so the cache must not outlive this pass
    // of the loop.
    ChunkBodyCache cache([&chunks, &chunk] { return chunks.write(chunk); }, std::move(*body));

    auto stored = with_retry(side, policy, observer, [&]() -> error::Result<void> {
      // Fetched inside the attempt, so a retry after a 401 can pick up the refreshed token. It
      // also comes before `take_body`, so a token failure does not use up the cached body.
      auto bearer_token = client.get_valid_token_step();
      if (!bearer_token) return error::fail(std::move(bearer_token.error()));
      auto attempt_body = cache.take_body();
      if (!attempt_body) return error::fail(std::move(attempt_body.error()));
      // Kept as a named local so that it lives until the attempt returns, by whichever path.
      ThroughputRequest in_flight = client.counters->begin_request();
      net::Request req = bearer_post(url, *bearer_token, kStoreTimeout);
      // Read before the body is moved into the request, as the moved-from string no longer has a
      // reliable size.
      const std::size_t sent = attempt_body->size();
      req.body = net::BytesBody{std::move(*attempt_body), "application/json"};
      auto reply = client.http->send(req);
      if (!reply) return error::fail(error::AppError::network(std::string(call.send_context), reply.error().failure));
      // Counted once a reply is in, whatever its status. A chunk of 1000 bytes answered with 500
      // and then 200 adds 2000 here, but only 1000 to `bytes`.
      client.counters->add_sent_bytes(sent);
      const std::uint16_t status = reply->status;
      if (status >= 200 && status <= 299) {
        const std::string text = reply->text();
        // Holds the reason when the answer does not confirm `message_count` messages. It is placed
        // after "its answer" in the message below, so it has to read as the rest of that sentence.
        const auto why = store_reply_shortfall(text, chunk.message_count);
        if (!why) return {};
        log::warn(side.target, "store answer did not confirm the chunk; its messages count as not sent",
                  {{"method", "POST"},
                   {"endpoint", call.log_endpoint},
                   {"status", status},
                   {"messages_sent", chunk.message_count},
                   {"why", *why},
                   {"body_preview", text::utf8_prefix(auth::mask_service_text(text), kLongPreviewChars)}});
        return error::fail(
            error::AppError::network(error::codes::net_unspecified,
                                     fmt::format("The service did not confirm the message upload: its answer {}. "
                                                 "The messages are not counted as synced and go again with the "
                                                 "next sync.",
                                                 *why),
                                     status, std::string(call.label)));
      }
      if (status == 401) {
        const std::string text = reply->text();
        // Must come before the refresh: for a deleted account the session is ended and an Auth
        // error returned, in place of a refresh and a 401 error that speaks of an expired token.
        if (auto gone = account_deleted(client, text, call.who, call.log_endpoint, side.target)) {
          return error::fail(std::move(*gone));
        }
        log_forcing_refresh(call.who, call.log_endpoint, side.target);
        refresh_after_401(client, *bearer_token, "force_refresh_token failed during 401 recovery", call.log_endpoint,
                          side.target);
        return error::fail(error::AppError::network(error::codes::net_http_401,
                                                    fmt::format("{} HTTP 401: token expired, refreshing", call.prefix),
                                                    401, std::string(call.label)));
      }
      const std::string text = auth::error_body_text(*reply);
      // A side opts in to its own 404 texts by filling `not_deployed`; with that empty, a 404
      // takes the same path as a 500.
      const bool own_404 = status == 404 && !call.not_deployed.empty();
      log::warn(side.target, own_404 ? call.not_deployed : call.non_success,
                {{"method", "POST"},
                 {"endpoint", call.log_endpoint},
                 {"status", status},
                 {"body_preview", text::utf8_prefix(text, kLongPreviewChars)}});
      // The template is known only at run time, so fmt cannot check it while compiling. It may use
      // {url} and {body}; any other placeholder makes `fmt::format` throw. The error carries the
      // full body text, while the log line above cuts it.
      const std::string message =
          own_404 ? fmt::format(fmt::runtime(call.not_deployed_message), fmt::arg("url", url), fmt::arg("body", text))
                  : fmt::format("{} HTTP {}: {}", call.prefix, net::reason_phrase(status), text);
      return error::fail(
          error::AppError::network(error::classify_status(status), message, status, std::string(call.label)));
    });
    if (!stored) {
      const error::AppError& e = stored.error();
      // `i` is the number of chunks stored before this one, while `bytes` already includes the
      // failed chunk. If the second of five fails, the line says chunks_done 1, chunks_total 5 and
      // the size of the first two bodies.
      log::warn(kUploadTimingTarget, call.failed,
                {{"source", side.source},
                 {"kind", "messages"},
                 {"method", "POST"},
                 {"endpoint", call.log_endpoint},
                 {"error_code", e.code},
                 {"duration_ms", time::millis_since(started, platform::env().clock())},
                 {"bytes", bytes},
                 {"chunks_done", i},
                 {"chunks_total", total_chunks},
                 {"error", e.display()}});
      return stored;
    }
    // Outside the retry loop, so it runs once per stored chunk, and before the progress update, so
    // a listener does not hear of a chunk ahead of this callback.
    if (chunks.on_stored) chunks.on_stored(chunk);
    done += chunk.message_count;
    // Caps the shown count at the announced total: with 120 messages done and a total of 100, the
    // listener gets 100 of 100.
    const std::uint64_t shown = std::min(done, messages_total);
    // The send has to stay ahead of the `progress_closed` test. The other way round, a side with
    // an empty text would never send progress, because `&&` would stop early.
    if (progress && !progress->send_if_listened(MessageProgress{shown, messages_total}) &&
        !call.progress_closed.empty()) {
      log::debug(side.target, call.progress_closed,
                 {{"error", "receiver dropped"}, {"done", shown}, {"total", messages_total}});
    }
  }

  const std::uint64_t duration_ms = time::millis_since(started, platform::env().clock());
  log::info(kUploadTimingTarget, "Upload completed",
            {{"source", side.source},
             {"kind", "messages"},
             {"duration_ms", duration_ms},
             {"bytes", bytes},
             {"chunks", total_chunks},
             {"mb_per_s", mb_per_s(bytes, duration_ms)}});
  return {};
}

// Unlike the whole-source call, this one does not look for a deleted account in a 401 body; each
// 401 leads to a refresh.
error::Result<void> post_chat_sync_complete(const ServiceClient& client, const RetrySide& side,
                                            const RetryPolicy& policy, const ChatCompleteCall& call,
                                            std::string_view chat_id) {
  // Built once for all attempts, as only the token changes between them. The id alone is encoded;
  // the path and the suffix are used as written.
  const std::string url =
      client.base_url + std::string(call.path) + net::encode_path_segment(chat_id) + "/sync-complete";
  return with_retry(side, policy, RetryObserver{}, [&]() -> error::Result<void> {
    auto token = client.get_valid_token_step();
    if (!token) return error::fail(std::move(token.error()));
    const net::Request req = bearer_post(url, *token, kCompletionTimeout);
    auto reply = client.http->send(req);
    if (!reply)
      return error::fail(error::AppError::network(fmt::format("{} send", call.prefix), reply.error().failure));
    const std::uint16_t status = reply->status;
    if (status == 401) {
      refresh_after_401(client, *token, "force_refresh_token failed during 401 recovery", call.label, side.target);
      return error::fail(error::AppError::network(error::codes::net_http_401,
                                                  fmt::format("{} HTTP 401: token expired, refreshing", call.prefix),
                                                  401, std::string(call.label)));
    }
    if (status >= 200 && status <= 299) {
      // The reply has no fields of its own, but an answer that is neither empty nor a JSON object
      // (HTML, a body cut short) is not the service's confirmation.
      const std::string text = reply->text();
      // A body of nothing but spaces, tabs and line breaks counts as empty and is accepted. "{}"
      // passes the check below as well, while "[]" parses but is refused because it is not an
      // object.
      if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        const auto parsed = json::parse_strict(text);
        if (!parsed || !parsed->is_object()) {
          // Reported without a status although the service sent a 2xx, in the same form as the
          // sync-state decode error. The detail is the parser's own message when parsing failed.
          return error::fail(error::AppError::network(
              fmt::format("{} decode", call.prefix),
              net::step_failure(net::Step::decode, url, parsed ? "the answer is not a JSON object" : parsed.error())));
        }
      }
      log::info(kSyncCompleteTarget, call.ok_text, {{call.id_field, chat_id}, {"status", status}});
      return {};
    }
    // The body is masked first and shortened after; the same short text is all that the error
    // message keeps of it.
    const std::string kept = text::utf8_prefix(auth::mask_service_text(reply->text()), kBodyPreviewChars);
    return error::fail(error::AppError::network(error::classify_status(status),
                                                fmt::format("{} HTTP {}: {}", call.prefix, status, kept), status,
                                                std::string(call.label)));
  });
}

// A 2xx is taken as success whatever its body holds, in contrast to the per-chat call, which
// checks the answer.
error::Result<void> post_sync_complete(const ServiceClient& client, const RetrySide& side, const RetryPolicy& policy,
                                       const SyncCompleteCall& call) {
  const std::string url = client.base_url + std::string(call.path);
  return with_retry(side, policy, RetryObserver{}, [&]() -> error::Result<void> {
    auto token = client.get_valid_token_step();
    if (!token) return error::fail(std::move(token.error()));
    net::Request req = bearer_post(url, *token, kCompletionTimeout);
    // The body is built anew in each attempt because it is moved into the request. `ordered_json`
    // keeps insertion order, so "source" is written before "is_complete".
    nlohmann::ordered_json body;
    body["source"] = call.source;
    body["is_complete"] = true;
    req.body = net::JsonBody{std::move(body)};
    auto reply = client.http->send(req);
    if (!reply)
      return error::fail(error::AppError::network(fmt::format("{} send", call.prefix), reply.error().failure));
    const std::uint16_t status = reply->status;
    if (status == 401) {
      const std::string text = reply->text();
      // Tested before the refresh for the same reason as in the store call: a deleted account ends
      // the session and returns the Auth error instead of a retryable-looking 401.
      if (auto gone = account_deleted(client, text, call.who, call.label, side.target))
        return error::fail(std::move(*gone));
      log_forcing_refresh(call.who, call.label, side.target);
      refresh_after_401(client, *token, call.refresh_failed, call.label, side.target);
      return error::fail(error::AppError::network(error::codes::net_http_401,
                                                  fmt::format("{} HTTP 401: token expired, refreshing", call.prefix),
                                                  401, std::string(call.label)));
    }
    if (status >= 200 && status <= 299) {
      // `ok_text` is a run-time template that gets the status as its one argument, so it may hold
      // a single {} placeholder; a malformed one throws when the success is logged.
      log::info(kSyncCompleteTarget, fmt::format(fmt::runtime(call.ok_text), status),
                {{"source", call.source},
                 {"phase", "post_after"},
                 {"is_complete", true},
                 {"status", status},
                 {"body_preview", text::utf8_prefix(reply->text(), kLongPreviewChars)}});
      return {};
    }
    // Serves both the shortened log preview and the error message, which keeps it whole.
    const std::string text = auth::error_body_text(*reply);
    const bool own_404 = status == 404 && !call.not_deployed.empty();
    log::warn(side.target, own_404 ? call.not_deployed : call.non_success,
              {{"method", "POST"},
               {"endpoint", call.label},
               {"status", status},
               {"body_preview", text::utf8_prefix(text, kLongPreviewChars)}});
    const std::string message =
        own_404 ? fmt::format(fmt::runtime(call.not_deployed_message), fmt::arg("url", url), fmt::arg("body", text))
                : fmt::format("{} HTTP {}: {}", call.prefix, net::reason_phrase(status), text);
    // The status class picks the error code here, also for a 404 with its own text, so that text
    // changes the wording but not the code.
    return error::fail(
        error::AppError::network(error::classify_status(status), message, status, std::string(call.label)));
  });
}

}  // namespace qm::transfer
