#include "sync/range_closing.h"

#include "imessage/upload_service.h"
#include "log/log.h"

namespace qm::orchestrator {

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

std::unordered_map<std::string, std::string> conversation_names(std::span<const parse::UploadConversation> conversations) {
  return names_of(conversations);
}
std::unordered_map<std::string, std::string> conversation_names(std::span<const whatsapp::WaConversation> conversations) {
  return names_of(conversations);
}

std::vector<parse::UploadConversation> imessage_closing_stubs(std::span<const parse::SmsChat> chats,
                                                              std::span<const parse::SmsHandle> handles,
                                                              const parse::ContactResolver& contacts,
                                                              std::span<const parse::UploadConversation> conversations,
                                                              const std::unordered_set<std::string>& chat_ids) {
  std::vector<parse::UploadConversation> stubs;
  if (chat_ids.empty()) return stubs;
  const auto names = conversation_names(conversations);
  const auto handle_index = parse::transformer::index_handles(handles);
  for (const auto& chat : chats) {
    if (!chat_ids.contains(chat.chat_identifier)) continue;
    parse::UploadConversation stub;
    stub.chat_id = chat.chat_identifier;
    if (const auto it = names.find(chat.chat_identifier); it != names.end()) {
      stub.name = it->second;
    } else {
      stub.name = parse::transformer::chat_display_name(&chat, {}, handle_index, contacts);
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

void close_imessage_range(const upload::UploadService& client, const runtime::CancellationToken& cancel,
                          std::span<const parse::SmsChat> chats, std::span<const parse::SmsHandle> handles,
                          const parse::ContactResolver& contacts,
                          std::span<const parse::UploadConversation> conversations,
                          const std::unordered_set<std::string>& chat_ids,
                          std::span<const InProgressWindow> in_progress, const RunWindow& run_window) {
  const auto stubs = imessage_closing_stubs(chats, handles, contacts, conversations, chat_ids);
  if (stubs.empty()) return;
  for (const auto& group : group_closing_windows(run_window, stubs, in_progress)) {
    const upload::StoreWindowQuery query{group.window.target_from, group.window.target_to, true};
    const auto stored = client.upload_messages(group.chats, 0, query, cancel, nullptr, nullptr, {});
    if (!stored) {
      log::warn("resync",
                "iMessage: range-closing call failed — window stays in_progress; a re-run of the same window resumes it",
                {{"error", stored.error().display()}, {"chats", group.chats.size()}, {"target_to", group.window.target_to}});
    }
  }
}

void close_whatsapp_range(const whatsapp::WaUploadService& client, const runtime::CancellationToken& cancel,
                          std::span<const WaClosingChat> sessions,
                          std::span<const whatsapp::WaConversation> conversations,
                          const std::unordered_set<std::string>& chat_jids,
                          std::span<const InProgressWindow> in_progress, const RunWindow& run_window) {
  const auto stubs = wa_closing_stubs(sessions, conversations, chat_jids);
  if (stubs.empty()) return;
  for (const auto& group : group_closing_windows(run_window, stubs, in_progress)) {
    const whatsapp::WaSyncRange range{group.window.target_from, group.window.target_to, true};
    const auto stored = client.upload_messages(group.chats, range, cancel, nullptr, nullptr);
    if (!stored) {
      log::warn("wa_diag",
                "WhatsApp: range-closing call failed — window stays in_progress; a re-run of the same window resumes it",
                {{"error", stored.error().display()}, {"chats", group.chats.size()}, {"target_to", group.window.target_to}});
    }
  }
}

}  // namespace qm::orchestrator
