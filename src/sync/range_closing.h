#pragma once
// Closing date windows on the service: the chats of a run are posted once more with no messages and
// range_complete set, for the run's own window and for every other window the service still reports
// in progress for one of those chats. With an outbox each close is owed there before it is sent and
// removed once confirmed; a failed call is one WARN and stays owed for a later run, and the outcome
// tells the run.
//
// Windows are compared as exact text and never parsed or rewritten here. Runs on the caller's thread;
// the calls go out one after another.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/contact_resolver.h"
#include "imessage/sms_types.h"
#include "imessage/transformer.h"
#include "imessage/upload_records.h"
#include "runtime/cancellation_token.h"
#include "sync/owed_completions.h"
#include "sync/run_utilities.h"
#include "whatsapp/wa_records.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::imessage {
class UploadService;
}

namespace qm::sync {

// A window as the run sent it.
struct RunWindow {
  std::optional<std::string> target_from;
  std::string target_to;

  bool operator==(const RunWindow&) const = default;
};

template <class Stub>
struct ClosingWindow {
  RunWindow window;
  std::vector<Stub> chats;
};

// The run window with every stub first; then each in-progress window of another text gets, in list
// order, a copy of the first stub of its chat (a new group per window text). Nothing is de-duplicated.
template <class Stub>
std::vector<ClosingWindow<Stub>> group_closing_windows(const RunWindow& run_window, const std::vector<Stub>& stubs,
                                                       std::span<const InProgressWindow> in_progress) {
  std::vector<ClosingWindow<Stub>> groups{{run_window, stubs}};
  for (const auto& w : in_progress) {
    const RunWindow window{w.target_from, w.target_to};
    if (window == run_window) continue;
    const auto stub = std::find_if(stubs.begin(), stubs.end(), [&](const Stub& s) { return s.chat_id == w.chat_ref; });
    if (stub == stubs.end()) continue;
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const ClosingWindow<Stub>& g) { return g.window == window; });
    if (group == groups.end()) {
      groups.push_back({window, {*stub}});
    } else {
      group->chats.push_back(*stub);
    }
  }
  return groups;
}

// chat_id -> name of the run's conversations with a name.
std::unordered_map<std::string, std::string> conversation_names(
    std::span<const imessage::UploadConversation> conversations);
std::unordered_map<std::string, std::string> conversation_names(std::span<const whatsapp::WaConversation> conversations);

// The closing stubs of the parsed chats in `chat_ids`, in parse order.
std::vector<imessage::UploadConversation> imessage_closing_stubs(
    std::span<const imessage::SmsChat> chats, std::span<const imessage::SmsHandle> handles,
    const backup::ContactResolver& contacts, std::span<const imessage::UploadConversation> conversations,
    const std::unordered_set<std::string>& chat_ids);

// A WhatsApp chat session as the closing stubs need it.
struct WaClosingChat {
  std::string jid;
  std::optional<std::string> partner_name;
  int session_type = 0;  // 1: group
};

// Named from the conversations, else the partner name, else the JID's user part; type 1 is "group".
std::vector<whatsapp::WaConversation> wa_closing_stubs(std::span<const WaClosingChat> sessions,
                                                       std::span<const whatsapp::WaConversation> conversations,
                                                       const std::unordered_set<std::string>& chat_jids);

CompletionOutcome close_imessage_range(const imessage::UploadService& client, const runtime::CancellationToken& cancel,
                                       std::span<const imessage::SmsChat> chats,
                                       std::span<const imessage::SmsHandle> handles,
                                       const backup::ContactResolver& contacts,
                                       std::span<const imessage::UploadConversation> conversations,
                                       const std::unordered_set<std::string>& chat_ids,
                                       std::span<const InProgressWindow> in_progress, const RunWindow& run_window,
                                       const OwedBook& book = {});

// The WhatsApp twin: one "/whatsapp/store" call per closing window with range_complete set; a failed
// call logs the `wa_diag` WARN and the next window goes on.
CompletionOutcome close_whatsapp_range(const whatsapp::WaUploadService& client, const runtime::CancellationToken& cancel,
                                       std::span<const WaClosingChat> sessions,
                                       std::span<const whatsapp::WaConversation> conversations,
                                       const std::unordered_set<std::string>& chat_jids,
                                       std::span<const InProgressWindow> in_progress, const RunWindow& run_window,
                                       const OwedBook& book = {});

// One close call for `stubs` in `window`; on confirmation the outbox rows `ids` go. A failed call is
// the side's WARN.
CompletionOutcome send_imessage_close(const imessage::UploadService& client, const runtime::CancellationToken& cancel,
                                      const RunWindow& window, std::span<const imessage::UploadConversation> stubs,
                                      const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids);
CompletionOutcome send_whatsapp_close(const whatsapp::WaUploadService& client, const runtime::CancellationToken& cancel,
                                      const RunWindow& window, std::span<const whatsapp::WaConversation> stubs,
                                      const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids);

}  // namespace qm::sync
