#pragma once
// What every source's service client shares: the transport-failure test the passes use to declare
// the network lost, the token access the calls share, the client base `ServiceClient` with its
// sync-state GET, and the completion and store calls each side describes with its own texts, each
// under the call loop of transfer/retry.h.
//
// Thread-safety: clients may be used from many threads at once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "auth/auth_coordinator.h"
#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "auth/token_session.h"
#include "error/app_error.h"
#include "net/http_client.h"
#include "runtime/latest_value.h"
#include "transfer/retry.h"
#include "transfer/run_events.h"
#include "transfer/throughput.h"
#include "transfer/wire_format.h"

namespace qm::transfer {

inline constexpr std::string_view kUploadServiceTarget = "upload::upload_service";
inline constexpr std::string_view kUploadTimingTarget = "upload_timing";

// A Network error without a status whose code is net.dns, net.connection_dropped, net.timeout or
// net.connect.
bool is_transport_failure(const error::AppError& error);

// ---- token access

// What the upload calls need of the auth service, bound to the session. The real one forwards to
// `AuthService`; tests may wrap it to watch the calls.
class TokenAccess {
 public:
  virtual ~TokenAccess() = default;
  virtual std::expected<std::string, error::AuthError> ensure_valid_token() = 0;
  virtual std::expected<auth::TokenSession, error::AuthError> refresh_locked(std::optional<std::string> rejected_token,
                                                                             bool force) = 0;
  virtual std::expected<auth::TokenSession, error::AuthError> force_refresh_token(
      std::optional<std::string> rejected_token) = 0;
};

class SessionTokenAccess final : public TokenAccess {
 public:
  SessionTokenAccess(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<auth::SessionSlot> session)
      : auth_(std::move(auth)), session_(std::move(session)) {}

  std::expected<std::string, error::AuthError> ensure_valid_token() override;
  std::expected<auth::TokenSession, error::AuthError> refresh_locked(std::optional<std::string> rejected_token,
                                                                     bool force) override;
  std::expected<auth::TokenSession, error::AuthError> force_refresh_token(
      std::optional<std::string> rejected_token) override;

 private:
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<auth::SessionSlot> session_;
};

// Auth "ensure_valid_token: {text}" (`AppError::token_step`: `auth.unspecified`, or the code of a
// session that is gone).
error::AppError token_step_error(const error::AuthError& error);
// The same for "refresh_locked: {text}".
error::AppError refresh_step_error(const error::AuthError& error);

// The first error of one upload's concurrent batches that found the session gone (`is_session_gone`).
// Once it is noted, the upload starts no further batch: without a session none could get a token,
// and what was not sent stays queued for the next sync. Thread-safe.
class SessionLoss {
 public:
  // Keeps `error` when it is the first session-gone error noted; whether it was one.
  bool note(const error::AppError& error);
  bool lost() const { return lost_.load(); }
  std::optional<error::AppError> error() const;

 private:
  std::atomic<bool> lost_{false};
  mutable std::mutex mu_;
  std::optional<error::AppError> error_;  // under mu_
};

// ---- the API clients

// A sync-state GET of one side: path below the base URL, endpoint label, message prefix, log target.
struct SyncStateEndpoint {
  std::string_view path;    // "/imessages/sync-state"
  std::string_view label;   // "imessages/sync-state"
  std::string_view prefix;  // "iMsg sync-state", "WA sync-state"
  std::string_view target;  // the side's module
};

inline constexpr std::chrono::seconds kSyncStateTimeout{60};

// What both API clients hold. Built by `ApiClient`; the counters start at 0 and are shared with the
// client's requests, bodies and tickers.
class ServiceClient {
 public:
  // `base_url` loses every trailing "/"; `tokens` defaults to the auth service bound to `session`.
  ServiceClient(std::string base_url, std::shared_ptr<net::HttpClient> http, std::shared_ptr<auth::AuthService> auth,
                std::shared_ptr<auth::AuthCoordinator> coordinator, std::shared_ptr<auth::SessionSlot> session,
                std::shared_ptr<TokenAccess> tokens = nullptr);
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // `ensure_valid_token`, or `token_step_error`.
  error::Result<std::string> get_valid_token_step() const;
  // `force_refresh_token` rejecting `sent_token`, or `refresh_step_error`.
  error::Result<auth::TokenSession> forced_refresh_step(const std::string& sent_token) const;

  // One attempt of a sync-state GET (60 s, Bearer only): the 2xx body, or the attempt's error
  // (Network from the shared mapping with context "{prefix} send"; for 401 the forced refresh, then
  // "{prefix} HTTP 401: token expired, refreshing"; else "{prefix} HTTP {n}: {first 256 characters}").
  error::Result<std::string> sync_state_body(const SyncStateEndpoint& endpoint) const;

  std::string base_url;  // no trailing "/"
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::AuthCoordinator> coordinator;
  std::shared_ptr<auth::SessionSlot> session;
  std::shared_ptr<ThroughputCounters> counters;
  std::shared_ptr<TokenAccess> tokens;
};

// The decode failure of a 2xx sync-state body: Network from the shared mapping, context
// "{prefix} decode", no status, no endpoint (so the loop retries it).
error::AppError sync_state_decode_error(const SyncStateEndpoint& endpoint, const std::string& url,
                                        error::AppError refusal);

// What one side writes for its per-chat completion signal (POST {base}{path}{segment}/sync-complete,
// no body, 60 s, no retry observer). Messages: "{prefix} send" for transport failures, "{prefix}
// HTTP 401: token expired, refreshing", "{prefix} HTTP {status}: {first 256 characters}", and "{prefix}
// decode" for a 2xx answer that is neither empty nor a JSON object (retried like a transport failure).
struct ChatCompleteCall {
  std::string_view path;      // "/imessages/chats/"
  std::string_view label;     // endpoint of errors and log lines
  std::string_view prefix;    // "iMsg chat sync-complete"
  std::string_view ok_text;   // INFO on `sync_complete` after a 2xx
  std::string_view id_field;  // the chat's log field
};

// What one side writes for its whole-source completion flag (POST {base}{path} with
// {"source": source, "is_complete": true}, 60 s, no retry observer). Log lines go to the side's target.
struct SyncCompleteCall {
  std::string_view path;             // "/imessages/sync_complete"
  std::string_view label;            // "imessages/sync_complete"
  std::string_view source;           // body and log field
  std::string_view prefix;           // "iMsg sync_complete": "{prefix} send", "{prefix} HTTP {reason}: {body}"
  std::string_view ok_text;          // fmt text with the status
  std::string_view non_success;      // WARN before a non-2xx failure
  std::string_view who;              // "{who} got 401 …" lines
  std::string_view refresh_failed;   // WARN when the forced refresh after a 401 fails
  std::string_view not_deployed;     // WARN before a 404 failure; empty: a 404 is like any status
  std::string_view not_deployed_message;  // fmt text with {url} and {body}
};

inline constexpr std::chrono::seconds kCompletionTimeout{60};
inline constexpr std::chrono::seconds kStoreTimeout{600};

// One side's completion calls under its retry loop.
error::Result<void> post_chat_sync_complete(const ServiceClient& client, const RetrySide& side,
                                            const RetryPolicy& policy, const ChatCompleteCall& call,
                                            std::string_view chat_id);
error::Result<void> post_sync_complete(const ServiceClient& client, const RetrySide& side, const RetryPolicy& policy,
                                       const SyncCompleteCall& call);

// What one side writes for its conversation upload: chunks POSTed one after another (600 s, JSON),
// each under the side's retry loop.
struct StoreCall {
  std::string_view diag_target;      // "im_diag": the cancellation and posting lines
  std::string_view log_endpoint;     // endpoint field of log lines
  std::string_view label;            // endpoint of errors: "imessages/store"
  std::string_view cancelled;        // Cancelled message before a chunk
  std::string_view posting;          // INFO before each chunk
  std::string_view serialize_error;  // Parse prefix of a body that cannot be written
  std::string_view who;              // "upload_messages": names the 401 lines
  std::string_view send_context;     // transport failures
  std::string_view prefix;           // "{prefix} HTTP 401: token expired, refreshing", "{prefix} HTTP {reason}: {body}"
  std::string_view non_success;      // WARN before a non-2xx failure
  std::string_view not_deployed;     // WARN of a 404 with its own message; empty: a 404 is any other status
  std::string_view not_deployed_message;  // fmt text with {url} and {body}
  std::string_view failed;           // WARN on `upload_timing` when a chunk fails for good
  std::string_view progress_closed;  // DEBUG when the progress receiver is gone; empty: nothing
};

// The chunks of one upload call and how their bodies come about.
struct StoreChunks {
  std::span<const MessageChunk> plan;
  std::function<error::Result<std::string>(const MessageChunk&)> write;  // a chunk's body
  std::function<void(const MessageChunk&)> on_stored;             // may be empty
};

// Sends `chunks` to `url`, stopping at the first chunk that fails for good; `progress` gets (messages
// stored, `messages_total`) after each chunk. A chunk is stored only when its 2xx answer reads as the
// store reply and covers its messages (transfer/store_reply.h); any other 2xx is a failed attempt
// (Network, net.unspecified, with the status and label) that the loop retries. Cancellation is seen
// before each chunk only.
error::Result<void> post_store_chunks(const ServiceClient& client, const RetrySide& side, const RetryPolicy& policy,
                                      const StoreCall& call, const std::string& url, const StoreChunks& chunks,
                                      std::uint64_t messages_total, const runtime::CancellationToken& token,
                                      runtime::LatestSender<MessageProgress>* progress,
                                      runtime::LatestSender<RetryNotice>* retry);

}  // namespace qm::transfer
