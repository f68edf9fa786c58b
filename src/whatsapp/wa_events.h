#pragma once
// The WhatsApp sync's events toward the front end: "wa-sync-progress", "wa-sync-message-event", and
// the "sync-retry" / "network-lost" it shares with the iMessage run (`source` "whatsapp"), with the
// three forwarding tasks that turn latest-value channels into events.
//
// A failed emit is dropped without a log line. Payload keys are written in the order `to_json` lists.
// Thread-safety: every function may be called from any thread; the forwarding tasks run on threads of
// their own and share nothing with their feeder but the channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/event_sink.h"
#include "runtime/latest_value.h"
#include "transfer/run_events.h"
#include "whatsapp/wa_records.h"

namespace qm::whatsapp {

inline constexpr std::string_view kWaSyncProgressEvent = "wa-sync-progress";
inline constexpr std::string_view kWaSyncMessageEvent = "wa-sync-message-event";
inline constexpr std::string_view kWaEventSource = "whatsapp";

enum class WaSyncPhase {
  processing_media,
  uploading_messages,
  uploading_media,
  retrying_failed,
  backfill_messages,
  complete,
};

// "processing_media", "uploading_messages", ...
std::string_view phase_name(WaSyncPhase phase);

// {phase, done, total, phaseText}
struct WaProgressPayload {
  WaSyncPhase phase = WaSyncPhase::processing_media;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string phase_text;

  nlohmann::ordered_json to_json() const;
};

// {isBackfill, totalMessages, chatCount, chatIds, minMessageId, maxMessageId, messageIds}; the ids
// compare byte by byte, "" without messages; messageIds is null above 1000 messages.
struct WaMessageEventPayload {
  bool is_backfill = false;
  std::uint64_t total_messages = 0;
  std::uint64_t chat_count = 0;
  std::vector<std::string> chat_ids;
  std::string min_message_id;
  std::string max_message_id;
  std::optional<std::vector<std::string>> message_ids;

  // Every conversation counts in `chatCount`; only those with messages are in `chatIds`.
  static WaMessageEventPayload of(std::span<const WaConversation> conversations, bool is_backfill);
  nlohmann::ordered_json to_json() const;
};

void emit_wa_sync_progress(runtime::EventSink& events, const WaProgressPayload& payload);

// "wa-sync-progress" with the channel's current pair at start, then after every change, until the
// sender closes (a value published just before is still emitted). Join the thread to wait for it.
std::jthread emit_wa_messages_progress(std::shared_ptr<runtime::EventSink> events,
                                       runtime::LatestReceiver<transfer::MessageProgress> channel);
std::jthread emit_wa_media_progress(std::shared_ptr<runtime::EventSink> events,
                                    runtime::LatestReceiver<transfer::MessageProgress> channel);
// "sync-retry" {source "whatsapp", phase "uploading_messages", attempt, maxAttempts} after every
// change; nothing at start.
std::jthread emit_wa_sync_retry(std::shared_ptr<runtime::EventSink> events,
                                runtime::LatestReceiver<transfer::RetryNotice> channel);

// "wa-sync-progress" {"phase":"processing_media","done","total","phaseText":"Optimizing media · d/t"},
// sent while media are prepared. A failure to emit is ignored; safe from any thread.
void emit_wa_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total);

}  // namespace qm::whatsapp
