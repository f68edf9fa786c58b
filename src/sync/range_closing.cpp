#include "sync/range_closing.h"

#include <string_view>

#include <fmt/format.h>

#include "imessage/upload_service.h"
#include "log/log.h"

namespace qm::sync {

namespace {

constexpr int kGroupChatStyle = 43;
constexpr int kGroupSessionType = 1;

template <class Conversation>
std::unordered_map<std::string, std::string> names_of(std::span<const Conversation> conversations) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& c : conversations) {
    if (!c.name.empty()) names[c.chat_id] = c.name;
  }
  return names;
}

}  // namespace

std::unordered_map<std::string, std::string> conversation_names(
    std::span<const imessage::UploadConversation> conversations) {
  return names_of(conversations);
}
std::unordered_map<std::string, std::string> conversation_names(std::span<const whatsapp::WaConversation> conversations) {
  return names_of(conversations);
}

std::vector<imessage::UploadConversation> imessage_closing_stubs(
    std::span<const imessage::SmsChat> chats, std::span<const imessage::SmsHandle> handles,
    const backup::ContactResolver& contacts, std::span<const imessage::UploadConversation> conversations,
    const std::unordered_set<std::string>& chat_ids) {
  std::vector<imessage::UploadConversation> stubs;
  if (chat_ids.empty()) return stubs;
  const auto names = conversation_names(conversations);
  const auto handle_index = imessage::transformer::index_handles(handles);
  for (const auto& chat : chats) {
    if (!chat_ids.contains(chat.chat_identifier)) continue;
    imessage::UploadConversation stub;
    stub.chat_id = chat.chat_identifier;
    if (const auto it = names.find(chat.chat_identifier); it != names.end()) {
      stub.name = it->second;
    } else {
      stub.name = imessage::transformer::chat_display_name(&chat, {}, handle_index, contacts);
    }
    stub.chat_type = chat.style == kGroupChatStyle ? "group" : "individual";
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

std::vector<whatsapp::WaConversation> wa_closing_stubs(std::span<const WaClosingChat> sessions,
                                                       std::span<const whatsapp::WaConversation> conversations,
                                                       const std::unordered_set<std::string>& chat_jids) {
  std::vector<whatsapp::WaConversation> stubs;
  if (chat_jids.empty()) return stubs;
  const auto names = conversation_names(conversations);
  for (const auto& session : sessions) {
    if (!chat_jids.contains(session.jid)) continue;
    whatsapp::WaConversation stub;
    stub.chat_id = session.jid;
    if (const auto it = names.find(session.jid); it != names.end()) {
      stub.name = it->second;
    } else if (session.partner_name && !session.partner_name->empty()) {
      stub.name = *session.partner_name;
    } else {
      stub.name = session.jid.substr(0, session.jid.find('@'));
    }
    stub.chat_type =
        session.session_type == kGroupSessionType ? whatsapp::WaChatType::Group : whatsapp::WaChatType::Individual;
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

namespace {

// Owes every group's chats (when there is an outbox), then sends the groups in order.
template <class Stub, class Send>
CompletionOutcome close_groups(const std::vector<ClosingWindow<Stub>>& groups, const OwedBook& book, Send&& send) {
  std::vector<std::vector<std::int64_t>> ids(groups.size());
  if (book.outbox != nullptr) {
    std::vector<transfer::OwedCompletion> rows;
    for (const auto& group : groups) {
      auto more = window_rows(book.pass, group.window.target_from, group.window.target_to,
                              std::span<const Stub>(group.chats));
      rows.insert(rows.end(), more.begin(), more.end());
    }
    if (auto owed = book.outbox->owe(rows); !owed) {
      log::warn("resync", "range closing: owing the closes failed — sending them unrecorded",
                {{"error", owed.error().display()}});
    } else {
      std::size_t at = 0;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        ids[g].assign(owed->begin() + static_cast<std::ptrdiff_t>(at),
                      owed->begin() + static_cast<std::ptrdiff_t>(at + groups[g].chats.size()));
        at += groups[g].chats.size();
      }
    }
  }
  CompletionOutcome outcome;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    outcome.add(send(groups[g].window, std::span<const Stub>(groups[g].chats), ids[g]));
  }
  return outcome;
}

void remove_confirmed(const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids) {
  if (outbox == nullptr || ids.empty()) return;
  if (auto removed = outbox->remove(ids); !removed) {
    log::warn("resync", "range closing: a confirmed close stays in the outbox — it is sent once more next run",
              {{"error", removed.error().display()}});
  }
}

}  // namespace

// A closing call's answer: a failure keeps the window owed (a re-run of the same window resumes it).
template <class Stored>
CompletionOutcome settle_close(const Stored& stored, std::string_view target, std::string_view source,
                               std::size_t chats, const std::string& target_to,
                               const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids) {
  CompletionOutcome outcome;
  if (!stored) {
    log::warn(target,
              fmt::format("{}: range-closing call failed — window stays in_progress; a re-run of the same window "
                          "resumes it",
                          source),
              {{"error", stored.error().display()}, {"chats", chats}, {"target_to", target_to}});
    outcome.note_failure(stored.error(), ids);
    return outcome;
  }
  remove_confirmed(outbox, ids);
  ++outcome.confirmed;
  return outcome;
}

CompletionOutcome send_imessage_close(const imessage::UploadService& client, const runtime::CancellationToken& cancel,
                                      const RunWindow& window, std::span<const imessage::UploadConversation> stubs,
                                      const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids) {
  const transfer::StoreWindowQuery query{window.target_from, window.target_to, true};
  return settle_close(client.upload_messages(stubs, 0, query, cancel, nullptr, nullptr, {}), "resync", "iMessage",
                      stubs.size(), window.target_to, outbox, ids);
}

CompletionOutcome send_whatsapp_close(const whatsapp::WaUploadService& client, const runtime::CancellationToken& cancel,
                                      const RunWindow& window, std::span<const whatsapp::WaConversation> stubs,
                                      const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids) {
  const whatsapp::WaSyncRange range{window.target_from, window.target_to, true};
  return settle_close(client.upload_messages(stubs, range, cancel, nullptr, nullptr), "wa_diag", "WhatsApp",
                      stubs.size(), window.target_to, outbox, ids);
}

CompletionOutcome close_imessage_range(const imessage::UploadService& client, const runtime::CancellationToken& cancel,
                                       std::span<const imessage::SmsChat> chats,
                                       std::span<const imessage::SmsHandle> handles,
                                       const backup::ContactResolver& contacts,
                                       std::span<const imessage::UploadConversation> conversations,
                                       const std::unordered_set<std::string>& chat_ids,
                                       std::span<const InProgressWindow> in_progress, const RunWindow& run_window,
                                       const OwedBook& book) {
  const auto stubs = imessage_closing_stubs(chats, handles, contacts, conversations, chat_ids);
  if (stubs.empty()) return {};
  return close_groups(group_closing_windows(run_window, stubs, in_progress), book,
                      [&](const RunWindow& window, std::span<const imessage::UploadConversation> group,
                          std::span<const std::int64_t> ids) {
                        return send_imessage_close(client, cancel, window, group, book.outbox, ids);
                      });
}

CompletionOutcome close_whatsapp_range(const whatsapp::WaUploadService& client, const runtime::CancellationToken& cancel,
                                       std::span<const WaClosingChat> sessions,
                                       std::span<const whatsapp::WaConversation> conversations,
                                       const std::unordered_set<std::string>& chat_jids,
                                       std::span<const InProgressWindow> in_progress, const RunWindow& run_window,
                                       const OwedBook& book) {
  const auto stubs = wa_closing_stubs(sessions, conversations, chat_jids);
  if (stubs.empty()) return {};
  return close_groups(group_closing_windows(run_window, stubs, in_progress), book,
                      [&](const RunWindow& window, std::span<const whatsapp::WaConversation> group,
                          std::span<const std::int64_t> ids) {
                        return send_whatsapp_close(client, cancel, window, group, book.outbox, ids);
                      });
}

}  // namespace qm::sync
