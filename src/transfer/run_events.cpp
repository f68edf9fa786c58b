#include "transfer/run_events.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/panic.h"

namespace qm::transfer {
namespace {

constexpr std::string_view kResync = "resync";
constexpr std::string_view kSyncServiceTarget = "upload::sync_service";

}  // namespace

void emit_quietly(runtime::EventSink& events, std::string_view name, const nlohmann::ordered_json& payload) {
  try {
    (void)events.emit(name, payload);
  } catch (...) {
    // A sink that throws is as good as one that fails: the run goes on.
  }
}

std::jthread spawn_forwarder(std::function<void(std::stop_token)> body) {
  return std::jthread([body = std::move(body)](std::stop_token stop) mutable {
    try {
      body(stop);
    } catch (...) {
      runtime::report_panic(std::current_exception());
    }
  });
}

std::string_view phase_name(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::processing_images:
      return "processing_images";
    case SyncPhase::uploading_messages:
      return "uploading_messages";
    case SyncPhase::uploading_attachments:
      return "uploading_attachments";
    case SyncPhase::backfill_messages:
      return "backfill_messages";
    case SyncPhase::retrying_failed:
      return "retrying_failed";
    case SyncPhase::complete:
      return "complete";
  }
  return "complete";
}

nlohmann::ordered_json SyncProgressPayload::to_json() const {
  return nlohmann::ordered_json{
      {"phase", phase_name(phase)}, {"done", done}, {"total", total}, {"phaseText", phase_text}};
}

nlohmann::ordered_json SyncRetryPayload::to_json() const {
  nlohmann::ordered_json j{{"source", source}, {"phase", phase}, {"attempt", attempt}, {"maxAttempts", max_attempts}};
  if (hold_ms) j["holdMs"] = *hold_ms;
  return j;
}

nlohmann::ordered_json NetworkLostPayload::to_json() const {
  return nlohmann::ordered_json{
      {"source", source}, {"consecutiveTransportFailures", consecutive_transport_failures}, {"threshold", threshold}};
}

nlohmann::ordered_json SyncMessageEventPayload::to_json() const {
  nlohmann::ordered_json j{{"forceFull", force_full},        {"totalMessages", total_messages},
                           {"chatCount", chat_count},        {"chatIds", chat_ids},
                           {"minMessageId", min_message_id}, {"maxMessageId", max_message_id}};
  j["messageIds"] = message_ids ? nlohmann::ordered_json(*message_ids) : nlohmann::ordered_json(nullptr);
  return j;
}

void emit_sync_progress(runtime::EventSink& events, const SyncProgressPayload& payload) {
  emit_quietly(events, kSyncProgressEvent, payload.to_json());
}

void emit_already_sent(runtime::EventSink& events, std::string_view source, std::uint64_t already_sent) {
  emit_quietly(events, kAlreadySentEvent,
               nlohmann::ordered_json{{"source", std::string(source)}, {"alreadySent", already_sent}});
}

std::jthread emit_messages_progress(std::shared_ptr<runtime::EventSink> events,
                                    runtime::LatestReceiver<MessageProgress> channel) {
  return spawn_forwarder([events = std::move(events), rx = std::move(channel)](std::stop_token stop) mutable {
    do {
      const MessageProgress v = rx.borrow();
      emit_sync_progress(*events, {SyncPhase::uploading_messages, v.done, v.total,
                                   fmt::format("Uploading messages: {}/{}", v.done, v.total)});
    } while (rx.changed(stop));
  });
}

std::jthread emit_attachments_progress(std::shared_ptr<runtime::EventSink> events,
                                       runtime::LatestReceiver<std::uint64_t> channel, std::uint64_t total) {
  return spawn_forwarder([events = std::move(events), rx = std::move(channel), total](std::stop_token stop) mutable {
    do {
      const std::uint64_t done = std::min(rx.borrow(), total);
      emit_sync_progress(
          *events, {SyncPhase::uploading_attachments, done, total, fmt::format("Attachments: {}/{}", done, total)});
    } while (rx.changed(stop));
  });
}

std::jthread emit_sync_retry(std::shared_ptr<runtime::EventSink> events, runtime::LatestReceiver<RetryNotice> channel) {
  return spawn_forwarder([events = std::move(events), rx = std::move(channel)](std::stop_token stop) mutable {
    while (rx.changed(stop)) {
      const RetryNotice n = rx.borrow();
      SyncRetryPayload payload;
      payload.phase = std::string(phase_name(SyncPhase::uploading_messages));
      payload.attempt = n.attempt;
      payload.max_attempts = n.max_attempts;
      emit_quietly(*events, kSyncRetryEvent, payload.to_json());
    }
  });
}

error::Result<void> check_cancelled(const runtime::CancellationToken& token, std::string_view point) {
  if (!token.cancelled()) return {};
  log::info(kSyncServiceTarget, "iMessage sync: cancelled", {{"point", point}});
  return error::fail(error::AppError::cancelled(std::string(point)));
}

error::AppError abort_network_lost(runtime::EventSink& events, std::uint32_t consecutive) {
  NetworkLostPayload payload;
  payload.consecutive_transport_failures = consecutive;
  emit_quietly(events, kNetworkLostEvent, payload.to_json());
  log::error(kResync, "iMessage: aborting run — network appears lost",
             {{"consecutive", consecutive}, {"threshold", payload.threshold}});
  return error::AppError::network(
      error::codes::net_lost, fmt::format("Network lost: {} consecutive transport failures (iMessage)", consecutive));
}

}  // namespace qm::transfer
