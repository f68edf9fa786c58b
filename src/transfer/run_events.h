#pragma once
// The iMessage run's events toward the front end ("sync-progress", "sync-retry", "network-lost",
// "sync-message-event"), the three forwarding tasks that turn latest-value channels into events, the
// report after every stored message batch, the cancellation probe and the network-lost abort.
//
// A failed emit is dropped everywhere here, without a log line; nothing in this module fails its
// caller. Payload keys are written in the order their `to_json` lists them.
//
// Thread-safety: every function may be called from any thread; the forwarding tasks run on threads
// of their own and share nothing with their feeder but the channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "runtime/latest_value.h"

namespace qm::transfer {

inline constexpr std::string_view kSyncProgressEvent = "sync-progress";
inline constexpr std::string_view kSyncRetryEvent = "sync-retry";
inline constexpr std::string_view kNetworkLostEvent = "network-lost";
inline constexpr std::string_view kSyncMessageEvent = "sync-message-event";
// {source, alreadySent}: of what the run was asked to send, how much the service held from earlier
// runs, so a resumed run can say it continues rather than starts afresh. Once per run and source.
inline constexpr std::string_view kAlreadySentEvent = "sync-already-sent";

// Most message ids a "sync-message-event" lists; above it `messageIds` is null.
inline constexpr std::size_t kMaxListedMessageIds = 1000;

enum class SyncPhase {
  processing_images,
  uploading_messages,
  uploading_attachments,
  backfill_messages,
  retrying_failed,
  complete,
};

// "processing_images", "uploading_messages", ...
std::string_view phase_name(SyncPhase phase);

// {phase, done, total, phaseText}
struct SyncProgressPayload {
  SyncPhase phase = SyncPhase::processing_images;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string phase_text;

  nlohmann::ordered_json to_json() const;
};

// {source, phase, attempt, maxAttempts, holdMs}; `holdMs` is left out when absent.
struct SyncRetryPayload {
  std::string source = "imessage";
  std::string phase;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::optional<std::uint64_t> hold_ms;

  nlohmann::ordered_json to_json() const;
};

// {source, consecutiveTransportFailures, threshold}
struct NetworkLostPayload {
  std::string source = "imessage";
  std::uint32_t consecutive_transport_failures = 0;
  std::uint32_t threshold = 1;

  nlohmann::ordered_json to_json() const;
};

// {forceFull, totalMessages, chatCount, chatIds, minMessageId, maxMessageId, messageIds}; messageIds
// is null when absent (more than 1000 distinct ids).
struct SyncMessageEventPayload {
  bool force_full = false;
  std::uint64_t total_messages = 0;
  std::uint64_t chat_count = 0;
  std::vector<std::string> chat_ids;
  std::int64_t min_message_id = 0;
  std::int64_t max_message_id = 0;
  std::optional<std::vector<std::int64_t>> message_ids;

  nlohmann::ordered_json to_json() const;
};

// Emits `payload` as `name`, dropping any failure (a throwing sink included).
void emit_quietly(runtime::EventSink& events, std::string_view name, const nlohmann::ordered_json& payload);

// Runs `body(stop)` on a thread of its own inside the panic boundary: the forwarding tasks' thread.
std::jthread spawn_forwarder(std::function<void(std::stop_token)> body);

// Values of the forwarding channels.
struct MessageProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct RetryNotice {
  std::uint32_t attempt = 0;       // the retry about to start, from 1
  std::uint32_t max_attempts = 0;  // retries allowed
};

void emit_sync_progress(runtime::EventSink& events, const SyncProgressPayload& payload);

// "sync-already-sent" {source ("imessage", "whatsapp", "gallery"), alreadySent}.
void emit_already_sent(runtime::EventSink& events, std::string_view source, std::uint64_t already_sent);

// Forwarding tasks. Each ends when its channel closes (after a last unseen value) or when the
// thread's stop is requested.
//   - messages: the starting value, then every change: "uploading_messages", "Uploading messages: {}/{}";
//   - attachments: done clamped to `total`, starting value first: "uploading_attachments", "Attachments: {}/{}";
//   - retry: changes only (not the starting value): "sync-retry" {source "imessage", phase
//     "uploading_messages", attempt, maxAttempts}, without holdMs.
std::jthread emit_messages_progress(std::shared_ptr<runtime::EventSink> events,
                                    runtime::LatestReceiver<MessageProgress> channel);
std::jthread emit_attachments_progress(std::shared_ptr<runtime::EventSink> events,
                                       runtime::LatestReceiver<std::uint64_t> channel, std::uint64_t total);
std::jthread emit_sync_retry(std::shared_ptr<runtime::EventSink> events, runtime::LatestReceiver<RetryNotice> channel);

// Nothing while `token` is not cancelled; otherwise INFO on `upload::sync_service` "iMessage sync:
// cancelled" with `point`, and the Cancelled error whose message is `point`.
error::Result<void> check_cancelled(const runtime::CancellationToken& token, std::string_view point);

// Emits "network-lost", logs ERROR on `resync` and returns the Network `net.lost` error that ends the
// pass: "Network lost: {n} consecutive transport failures (iMessage)", no status, no endpoint.
error::AppError abort_network_lost(runtime::EventSink& events, std::uint32_t consecutive);

}  // namespace qm::transfer
