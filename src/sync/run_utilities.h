#pragma once
// Small steps the message runs share: the resume marker, the service's windows in the forms the runs
// filter with, the per-message coverage test, the WhatsApp per-chat forward floors and the count of
// messages with visible text. Plain functions over their arguments (the floors also read the
// process's time zone); thread-safe.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "imessage/transformer.h"
#include "time/wide_instant.h"
#include "transfer/sync_state.h"
#include "transfer/wa_sync_state.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_records.h"

namespace qm::sync {

// The marker's boolean; an unreadable marker is one WARN on `resync` and counts as unfinished.
bool previous_run_unfinished(error::Result<bool> marker, std::string_view source);

// A source's resume-marker store (when it opened) and whether its previous run did not finish.
template <class Store>
struct ForwardRunMarker {
  std::optional<Store> store;
  bool resumed = false;
};

// Reads the marker from `opened`; a store that did not open counts as unfinished, as above.
template <class Store>
ForwardRunMarker<Store> read_forward_run_marker(error::Result<Store> opened, std::string_view source) {
  ForwardRunMarker<Store> marker;
  error::Result<bool> state = false;
  if (opened) {
    state = opened->read_forward_run();
    marker.store.emplace(std::move(*opened));
  } else {
    state = error::fail(std::move(opened.error()));
  }
  marker.resumed = previous_run_unfinished(std::move(state), source);
  return marker;
}

// A window the service still reports "in_progress" for a chat; texts as received.
struct InProgressWindow {
  std::string chat_ref;
  std::optional<std::string> target_from;
  std::string target_to;

  bool operator==(const InProgressWindow&) const = default;
};

// [from, to) per chat, in entry order.
using CompleteWindows = std::unordered_map<std::string, std::vector<std::pair<time::WideInstant, time::WideInstant>>>;
// The instant a chat's messages must be later than.
using ChatFloors = std::unordered_map<std::string, time::WideInstant>;

std::vector<InProgressWindow> collect_in_progress_windows(std::span<const transfer::IMessageSyncRangeEntry> ranges);
std::vector<InProgressWindow> collect_in_progress_windows(std::span<const transfer::WaSyncRangeEntry> ranges);

// Entries of status exactly "complete"; an absent `targetFrom` opens the window to the earliest
// instant; an entry whose texts do not parse is skipped.
CompleteWindows complete_windows_by_chat(std::span<const transfer::IMessageSyncRangeEntry> ranges);
CompleteWindows complete_windows_by_chat(std::span<const transfer::WaSyncRangeEntry> ranges);

// True when the message is still to be sent: outside every complete window of its chat, or, for a
// chat without windows, later than its floor.
bool outside_server_coverage(const CompleteWindows& windows, const ChatFloors& floors, const std::string& chat_id,
                             time::WideInstant time);

// (chat primary key, whole Unix seconds) of every parsed message.
using WaMessageTimes = std::set<std::pair<std::int64_t, std::int64_t>>;

// Each session's primary key → its JID; a later session with the same key replaces an earlier one.
std::unordered_map<std::int64_t, std::string> wa_chat_pks(std::span<const whatsapp::WaSession> sessions);

// Every message's chat key with its time in whole seconds since the Unix epoch (read as UTC).
WaMessageTimes wa_message_times(std::span<const whatsapp::WaMessageRow> messages);

// Per chat with a server cursor: the cursor read as UTC, or read as local time when only that
// reading meets a message of the chat to the second. `cursors` holds the service's zone-less
// `syncedThrough` values taken as UTC readings.
ChatFloors wa_forward_floors(std::span<const whatsapp::WaSession> chats,
                             const std::unordered_map<std::string, time::WideInstant>& cursors,
                             const WaMessageTimes& times);

// Messages whose content holds a code point that is neither white space nor U+FFFC.
std::uint64_t count_visible_messages(std::span<const imessage::UploadConversation> conversations);
std::uint64_t count_visible_messages(std::span<const whatsapp::WaConversation> conversations);
bool has_visible_text(std::optional<std::string_view> content);

}  // namespace qm::sync
