/*
 * Turns WhatsApp sync state into JSON events for the front end. Progress and retry notices arrive
 * through latest-value channels, each drained by its own forwarding thread, while emit_wa_progress
 * sends directly from the calling thread. Message batches are condensed by
 * WaMessageEventPayload::of before they are serialised.
 */
#include "whatsapp/wa_events.h"

#include <utility>

#include <fmt/format.h>

namespace qm::whatsapp {
namespace {

// Progress forwarder of one phase: the current pair at start, then every change.
std::jthread forward_wa_progress(std::shared_ptr<runtime::EventSink> events,
                                 runtime::LatestReceiver<transfer::MessageProgress> channel, WaSyncPhase phase,
                                 std::string_view label) {
  // The sink and the receiver move into the task, so both live as long as the thread. `label` is
  // only a view and must outlive it too, which the string literals passed below do. The caller has
  // to keep the returned jthread, because destroying it requests a stop and joins.
  return transfer::spawn_forwarder(
      [events = std::move(events), rx = std::move(channel), phase, label](std::stop_token stop) mutable {
        do {
          // Copies the current pair before formatting, so counts and text agree, as in "WhatsApp
          // messages: 3/10". Only the latest value is held, so quick successive updates may be
          // skipped.
          const transfer::MessageProgress v = rx.borrow();
          emit_wa_sync_progress(*events, {phase, v.done, v.total, fmt::format("{}: {}/{}", label, v.done, v.total)});
        } while (rx.changed(stop));
      });
}

}  // namespace

std::string_view phase_name(WaSyncPhase phase) {
  switch (phase) {
    case WaSyncPhase::processing_media:
      return "processing_media";
    case WaSyncPhase::uploading_messages:
      return "uploading_messages";
    case WaSyncPhase::uploading_media:
      return "uploading_media";
    case WaSyncPhase::retrying_failed:
      return "retrying_failed";
    case WaSyncPhase::backfill_messages:
      return "backfill_messages";
    case WaSyncPhase::complete:
      return "complete";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new phase lacks its name.
  return "complete";
}

nlohmann::ordered_json WaProgressPayload::to_json() const {
  return nlohmann::ordered_json{
      {"phase", phase_name(phase)}, {"done", done}, {"total", total}, {"phaseText", phase_text}};
}

// Walks the batch once to gather counts, id bounds and the optional id list. The bounds are
// pointers into `conversations` and are copied out only at the end, which avoids a string copy at
// each new minimum or maximum.
WaMessageEventPayload WaMessageEventPayload::of(std::span<const WaConversation> conversations, bool is_backfill) {
  WaMessageEventPayload p;
  p.is_backfill = is_backfill;
  p.chat_count = conversations.size();
  std::vector<std::string> ids;
  const std::string* min = nullptr;
  const std::string* max = nullptr;
  for (const auto& conv : conversations) {
    if (conv.messages.empty()) continue;
    p.chat_ids.push_back(conv.chat_id);
    // Must bind by reference: `min` and `max` keep the address of the id after the iteration ends.
    for (const auto& m : conv.messages) {
      ++p.total_messages;
      // std::string::compare is byte-wise: never the locale's order.
      if (min == nullptr || m.message_id.compare(*min) < 0) min = &m.message_id;
      if (max == nullptr || m.message_id.compare(*max) > 0) max = &m.message_id;
      // Stops collecting at the cap, so a huge batch does not copy all its ids.
      if (p.total_messages <= transfer::kMaxListedMessageIds) ids.push_back(m.message_id);
    }
  }
  if (min != nullptr) p.min_message_id = *min;
  if (max != nullptr) p.max_message_id = *max;
  // Past the cap the partial list is discarded, not sent truncated: 1000 messages give 1000 ids,
  // 1001 give none.
  if (p.total_messages <= transfer::kMaxListedMessageIds) p.message_ids = std::move(ids);
  return p;
}

nlohmann::ordered_json WaMessageEventPayload::to_json() const {
  nlohmann::ordered_json j{{"isBackfill", is_backfill},       {"totalMessages", total_messages},
                           {"chatCount", chat_count},         {"chatIds", chat_ids},
                           {"minMessageId", min_message_id},  {"maxMessageId", max_message_id}};
  // The key is written even without a list, so receivers find null rather than a missing field.
  j["messageIds"] = message_ids ? nlohmann::ordered_json(*message_ids) : nlohmann::ordered_json(nullptr);
  return j;
}

void emit_wa_sync_progress(runtime::EventSink& events, const WaProgressPayload& payload) {
  transfer::emit_quietly(events, kWaSyncProgressEvent, payload.to_json());
}

std::jthread emit_wa_messages_progress(std::shared_ptr<runtime::EventSink> events,
                                       runtime::LatestReceiver<transfer::MessageProgress> channel) {
  return forward_wa_progress(std::move(events), std::move(channel), WaSyncPhase::uploading_messages,
                             "WhatsApp messages");
}

std::jthread emit_wa_media_progress(std::shared_ptr<runtime::EventSink> events,
                                    runtime::LatestReceiver<transfer::MessageProgress> channel) {
  return forward_wa_progress(std::move(events), std::move(channel), WaSyncPhase::uploading_media, "WhatsApp media");
}

std::jthread emit_wa_sync_retry(std::shared_ptr<runtime::EventSink> events,
                                runtime::LatestReceiver<transfer::RetryNotice> channel) {
  return transfer::spawn_forwarder([events = std::move(events), rx = std::move(channel)](std::stop_token stop) mutable {
    // Waits before the first read, unlike the progress forwarder, because the channel's initial
    // value is not a retry that happened.
    while (rx.changed(stop)) {
      const transfer::RetryNotice n = rx.borrow();
      transfer::SyncRetryPayload payload;
      payload.source = std::string(kWaEventSource);
      // The phase is fixed, so this forwarder fits only a channel fed by message uploads.
      payload.phase = std::string(phase_name(WaSyncPhase::uploading_messages));
      payload.attempt = n.attempt;
      payload.max_attempts = n.max_attempts;
      transfer::emit_quietly(*events, transfer::kSyncRetryEvent, payload.to_json());
    }
  });
}

// Runs on the caller's thread with no channel between, so each call produces its own event and
// none are merged.
void emit_wa_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total) {
  const WaProgressPayload payload{WaSyncPhase::processing_media, done, total,
                                  fmt::format("Optimizing media \u00B7 {}/{}", done, total)};
  (void)events.emit(kWaSyncProgressEvent, payload.to_json());
}

}  // namespace qm::whatsapp
