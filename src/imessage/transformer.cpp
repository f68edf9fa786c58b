#include "imessage/transformer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ostream>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "platform/huge_pages.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "time/rfc3339.h"

namespace qm::imessage::transformer {
namespace {

constexpr std::int32_t kGroupStyle = 43;
constexpr std::size_t kNamedMembers = 3;
constexpr std::string_view kUtf8ObjectReplacement = "\xEF\xBF\xBC";

constexpr std::array<std::string_view, 20> kAllowedExtensions{
    "jpg", "png",  "bmp",  "mp3",  "wav",  "aac",  "ogg",  "m4a",  "caf",  "amr",
    "aif", "jpeg", "webp", "heic", "heif", "flac", "webm", "opus", "aiff", "aifc",
};

constexpr std::array<std::string_view, 27> kAllowedMimeTypes{
    "image/jpg",   "image/png",   "image/bmp",   "image/jpeg",  "image/webp",   "image/heic",   "image/heif",
    "image/x-bmp", "audio/mp3",   "audio/wav",   "audio/aac",   "audio/mp4",    "audio/m4a",    "audio/ogg",
    "audio/amr",   "audio/mpeg",  "audio/wave",  "audio/flac",  "audio/webm",   "audio/opus",   "audio/aiff",
    "audio/x-wav", "audio/x-aac", "audio/x-m4a", "audio/x-caf", "audio/x-flac", "audio/x-aiff",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A message joined to two chats lists an attachment twice; one reference is enough.
std::vector<std::int64_t> unique_ids(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The content without U+FFFC, trimmed of white space; nothing when that leaves nothing. Empty after
// cleaning is exactly "made only of white space and U+FFFC", so this also decides the phantom test.
std::optional<text::ShortText> clean_content(const std::optional<std::string_view>& content) {
  if (!content) return std::nullopt;
  if (content->find(kUtf8ObjectReplacement) == std::string_view::npos) {
    const std::string_view trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return text::ShortText(trimmed);
  }
  std::string without;
  without.reserve(content->size());
  std::size_t pos = 0;
  while (pos < content->size()) {
    const std::size_t found = content->find(kUtf8ObjectReplacement, pos);
    const std::size_t end = found == std::string::npos ? content->size() : found;
    without.append(*content, pos, end - pos);
    if (found == std::string::npos) break;
    pos = found + kUtf8ObjectReplacement.size();
  }
  const std::string_view trimmed = text::trim(without);
  if (trimmed.empty()) return std::nullopt;
  return text::ShortText(trimmed);
}

std::string resolved_name(const SmsHandle& handle, const backup::ContactResolver& contacts) {
  return contacts.resolve(handle.id);
}

const SmsHandle* find_handle(const HandleIndex& handles, std::int64_t rowid) {
  const auto it = handles.find(rowid);
  return it == handles.end() ? nullptr : it->second;
}

}  // namespace

std::string format_timestamp(backup::UtcDateTime t) {
  return time::format_rfc3339_parts(t.time_since_epoch().count(), 0, 0, "+00:00");
}

HandleIndex index_handles(std::span<const SmsHandle> handles) {
  HandleIndex index;
  index.reserve(handles.size());
  for (const auto& h : handles) index.insert_or_assign(h.rowid, &h);
  return index;
}

ChatIndex index_chats(std::span<const SmsChat> chats) {
  ChatIndex index;
  index.reserve(chats.size());
  for (const auto& c : chats) index.insert_or_assign(c.rowid, &c);
  return index;
}

AttachmentIndex index_attachments(std::span<const AttachmentDto> attachments) {
  AttachmentIndex index;
  index.reserve(attachments.size());
  for (const auto& a : attachments) index.insert_or_assign(a.rowid, &a);
  return index;
}

std::string conversation_key(const SmsMessage& message, const ChatIndex& chats, const HandleIndex& handles) {
  if (message.chat_id) {
    const auto it = chats.find(*message.chat_id);
    if (it != chats.end()) return it->second->chat_identifier;
    return fmt::format("chat_{}", *message.chat_id);
  }
  if (const SmsHandle* h = find_handle(handles, message.handle_id)) return h->id;
  return fmt::format("handle_{}", message.handle_id);
}

std::string chat_display_name(const SmsChat* chat, std::span<const SmsMessage* const> messages,
                              const HandleIndex& handles, const backup::ContactResolver& contacts) {
  if (chat != nullptr && chat->display_name && !chat->display_name->empty()) return *chat->display_name;

  if (chat != nullptr && chat->style == kGroupStyle) {
    std::vector<std::string> names;
    for (const std::int64_t id : chat->handle_ids) {
      const SmsHandle* h = find_handle(handles, id);
      if (h == nullptr) continue;
      std::string name = resolved_name(*h, contacts);
      if (!name.empty()) names.push_back(std::move(name));
    }
    if (!names.empty() && names.size() <= kNamedMembers) return fmt::format("{}", fmt::join(names, ", "));
    if (names.size() > kNamedMembers) {
      return fmt::format("{} +{} others", fmt::join(names.begin(), names.begin() + kNamedMembers, ", "),
                         names.size() - kNamedMembers);
    }
  } else if (chat != nullptr && !chat->handle_ids.empty()) {
    if (const SmsHandle* h = find_handle(handles, chat->handle_ids.front())) {
      std::string name = resolved_name(*h, contacts);
      if (!name.empty()) return name;
    }
  }

  for (const SmsMessage* m : messages) {
    if (m->is_from_me) continue;
    if (const SmsHandle* h = find_handle(handles, m->handle_id)) return resolved_name(*h, contacts);
  }
  if (chat != nullptr) return chat->chat_identifier;
  return "Unknown";
}

std::optional<UploadAttachmentRef> resolve_attachment_refs(std::int64_t message_id,
                                                           std::int64_t attachment_id,
                                                           const AttachmentIndex& attachments) {
  const auto it = attachments.find(attachment_id);
  if (it == attachments.end()) {
    log::debug("im_diag",
               "iMessage transform: attachment_id referenced by message is missing from AttachmentDto map — "
               "dropping ref so no NULL-s3_url row is created",
               {{"message_id", message_id}, {"attachment_id", attachment_id}});
    return std::nullopt;
  }
  const AttachmentDto& a = *it->second;
  if (!a.resolved_path) {
    log::debug(
        "im_diag",
        "iMessage transform: attachment file not resolved on disk (manifest miss / missing backup file / "
        "copy failed) — dropping ref so no NULL-s3_url row is created",
        {{"message_id", message_id},
         {"attachment_id", attachment_id},
         {"filename", a.filename},
         {"relative_path", a.relative_path}});
    return std::nullopt;
  }
  if (!is_allowed_media(a.mime_type, a.filename)) {
    log::info("im_diag", "iMessage transform: attachment dropped — MIME/extension not in allowlist",
              {{"message_id", message_id},
               {"attachment_id", attachment_id},
               {"filename", a.filename},
               {"mime_type", a.mime_type.value_or("")}});
    return std::nullopt;
  }
  return UploadAttachmentRef{attachment_id, media_type(a.mime_type), a.latitude, a.longitude};
}

namespace {

// The sender of a message not from me: the handle's resolved name, else "handle_<id>".
std::string correspondent(std::int64_t handle_id, const HandleIndex& handles, const backup::ContactResolver& contacts) {
  if (const SmsHandle* h = find_handle(handles, handle_id)) return resolved_name(*h, contacts);
  return fmt::format("handle_{}", handle_id);
}

// `build_message` with the sender already known.
std::optional<UploadMessage> build_message_from(const SmsMessage& message, std::string sender,
                                                const AttachmentIndex& attachments) {
  UploadMessage out;
  out.message_id = message.rowid;
  out.is_from_me = message.is_from_me;
  out.sender = std::move(sender);
  out.timestamp = message.date;

  const std::vector<std::int64_t> ids = unique_ids(message.attachment_ids);
  for (const std::int64_t id : ids) {
    if (auto ref = resolve_attachment_refs(message.rowid, id, attachments)) out.attachments.push_back(*ref);
  }
  out.content = clean_content(message.content);

  if (out.attachments.empty() && !out.content) {
    log::debug(
        "im_diag",
        "iMessage transform: phantom row dropped (placeholder/empty content + zero resolved attachments) "
        "— would have uploaded as bare \xEF\xBF\xBC with no media",
        {{"message_id", message.rowid}, {"had_attachment_refs", !ids.empty()}});
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<UploadMessage> build_message(const SmsMessage& message, const HandleIndex& handles,
                                           const AttachmentIndex& attachments,
                                           const backup::ContactResolver& contacts) {
  return build_message_from(message, message.is_from_me ? std::string("Me") : correspondent(message.handle_id, handles, contacts),
                            attachments);
}

std::string media_type(std::optional<std::string_view> mime_type) {
  if (!mime_type || mime_type->size() < 6) return "document";
  const std::string lower = text::ascii_lower(mime_type->substr(0, 6));
  if (lower == "image/") return "image";
  if (lower == "video/") return "video";
  if (lower == "audio/") return "audio";
  return "document";
}

bool is_allowed_media(std::optional<std::string_view> mime_type, std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < file_name.size() &&
      contains(kAllowedExtensions, text::ascii_lower(file_name.substr(dot + 1)))) {
    return true;
  }
  return mime_type && contains(kAllowedMimeTypes, text::ascii_lower(*mime_type));
}

namespace {

// The parse's rows are either borrowed (left as they are) or owned (each row destroyed once converted,
// last row first, so the two forms of a large read never both live whole).
template <class Rows>
std::vector<UploadConversation> transform_rows(Rows& messages, std::span<const SmsHandle> handles,
                                               std::span<const SmsChat> chats,
                                               std::span<const AttachmentDto> attachments,
                                               const backup::ContactResolver& contacts) {
  constexpr bool kConsume = std::is_same_v<Rows, std::vector<SmsMessage>>;
  const HandleIndex handle_index = index_handles(handles);
  const ChatIndex chat_index = index_chats(chats);
  const AttachmentIndex attachment_index = index_attachments(attachments);

  std::size_t refs_missing_from_map = 0;
  std::size_t refs_unresolved = 0;
  for (const auto& m : messages) {
    for (const std::int64_t id : unique_ids(m.attachment_ids)) {
      const auto it = attachment_index.find(id);
      if (it == attachment_index.end()) {
        ++refs_missing_from_map;
      } else if (!it->second->resolved_path) {
        ++refs_unresolved;
      }
    }
  }

  struct Group {
    std::string key;
    const SmsChat* chat = nullptr;  // fixed by the group's first message
    std::vector<std::uint32_t> rows;
  };
  // Conversations come out in the order their keys first appear, so a run is reproducible.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  // A message's key depends only on its chat id, else its handle id: each id's key is made once.
  std::unordered_map<std::int64_t, std::size_t> by_chat_id;
  std::unordered_map<std::int64_t, std::size_t> by_handle_id;
  std::vector<std::uint32_t> group_of(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SmsMessage& m = messages[i];
    auto& by_id = m.chat_id ? by_chat_id : by_handle_id;
    auto [known, first] = by_id.try_emplace(m.chat_id ? *m.chat_id : m.handle_id, 0);
    if (first) {
      std::string key = conversation_key(m, chat_index, handle_index);
      auto [it, inserted] = by_key.try_emplace(key, groups.size());
      if (inserted) {
        const SmsChat* chat = nullptr;
        if (m.chat_id) {
          const auto c = chat_index.find(*m.chat_id);
          if (c != chat_index.end()) chat = c->second;
        }
        groups.push_back(Group{std::move(key), chat, {}});
      }
      known->second = it->second;
    }
    groups[known->second].rows.push_back(static_cast<std::uint32_t>(i));
    group_of[i] = static_cast<std::uint32_t>(known->second);
  }

  // Each row's place in its conversation, which is in date order (equal dates keep the read's order).
  std::vector<std::uint32_t> place(messages.size());
  std::vector<UploadConversation> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    std::stable_sort(g.rows.begin(), g.rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return messages[a].date < messages[b].date; });
    std::vector<const SmsMessage*> in_order;
    in_order.reserve(g.rows.size());
    for (const std::uint32_t row : g.rows) in_order.push_back(&messages[row]);
    for (std::size_t k = 0; k < g.rows.size(); ++k) place[g.rows[k]] = static_cast<std::uint32_t>(k);
    UploadConversation conv;
    conv.chat_id = std::move(g.key);
    conv.chat_type = g.chat != nullptr && g.chat->style == kGroupStyle ? "group" : "individual";
    conv.name = chat_display_name(g.chat, in_order, handle_index, contacts);
    // Reserved, not filled: the records' memory is taken as the rows' is given back.
    conv.messages.reserve(g.rows.size());
    if constexpr (kConsume) std::vector<std::uint32_t>().swap(g.rows);
    out.push_back(std::move(conv));
  }

  // Owned rows are converted last row first; each list then goes into date order in place.
  std::vector<std::vector<std::uint32_t>> places(out.size());
  std::size_t phantom_rows_dropped = 0;
  // A correspondent's name is resolved once, not once per message.
  std::unordered_map<std::int64_t, std::string> senders;
  const auto sender_of = [&](const SmsMessage& m) -> std::string {
    if (m.is_from_me) return "Me";
    auto [it, inserted] = senders.try_emplace(m.handle_id);
    if (inserted) it->second = correspondent(m.handle_id, handle_index, contacts);
    return it->second;
  };
  const auto convert = [&](std::size_t i) {
    const std::uint32_t g = group_of[i];
    if (auto built = build_message_from(messages[i], sender_of(messages[i]), attachment_index)) {
      out[g].messages.push_back(std::move(*built));
      places[g].push_back(place[i]);
    } else {
      ++phantom_rows_dropped;
    }
  };
  if constexpr (kConsume) {
    platform::consume_from_back(messages, [&](std::size_t i, const SmsMessage&) { convert(i); });
  } else {
    for (const auto& g : groups) {
      for (const std::uint32_t row : g.rows) convert(row);
    }
  }
  for (std::size_t g = 0; g < out.size(); ++g) {
    auto& list = out[g].messages;
    auto& at = places[g];
    std::vector<std::uint32_t> by_place(at.size());
    for (std::size_t k = 0; k < by_place.size(); ++k) by_place[k] = static_cast<std::uint32_t>(k);
    std::sort(by_place.begin(), by_place.end(), [&](std::uint32_t a, std::uint32_t b) { return at[a] < at[b]; });
    for (std::size_t k = 0; k < by_place.size(); ++k) at[by_place[k]] = static_cast<std::uint32_t>(k);
    for (std::size_t k = 0; k < list.size(); ++k) {
      while (at[k] != k) {
        const std::uint32_t to = at[k];
        std::swap(list[k], list[to]);
        std::swap(at[k], at[to]);
      }
    }
    std::vector<std::uint32_t>().swap(at);
  }

  if (refs_missing_from_map + refs_unresolved + phantom_rows_dropped > 0) {
    log::warn(
        "im_diag",
        "iMessage transform: dropped attachment refs whose file isn't in the backup (typically Messages in "
        "iCloud) and messages left empty by that; per-ref detail at debug",
        {{"refs_missing_from_map", refs_missing_from_map},
         {"refs_unresolved", refs_unresolved},
         {"phantom_rows_dropped", phantom_rows_dropped}});
  }
  return out;
}

}  // namespace

std::vector<UploadConversation> transform_imessage(std::span<const SmsMessage> messages,
                                                   std::span<const SmsHandle> handles, std::span<const SmsChat> chats,
                                                   std::span<const AttachmentDto> attachments,
                                                   const backup::ContactResolver& contacts) {
  return transform_rows(messages, handles, chats, attachments, contacts);
}

std::vector<UploadConversation> transform_imessage(std::vector<SmsMessage>&& messages,
                                                   std::span<const SmsHandle> handles, std::span<const SmsChat> chats,
                                                   std::span<const AttachmentDto> attachments,
                                                   const backup::ContactResolver& contacts) {
  auto out = transform_rows(messages, handles, chats, attachments, contacts);
  std::vector<SmsMessage>().swap(messages);
  return out;
}

}  // namespace qm::imessage::transformer

namespace qm::imessage {

std::string MessageTime::text() const {
  if (const auto t = instant()) return transformer::format_timestamp(*t);
  return std::string(*given_text());
}

std::ostream& operator<<(std::ostream& out, const MessageTime& t) { return out << t.text(); }

}  // namespace qm::imessage
