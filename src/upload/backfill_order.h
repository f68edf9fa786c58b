#pragma once
// The backfill's message order over any conversation record family: every message as a reference into
// the caller's list, ordered by a key of the message, and a batch of references regrouped into
// conversations again. A conversation record has `chat_id`, `name`, `chat_type` and `messages`; `key`
// maps a message to its signed 64-bit ordering key (the iMessage `message_id`, the WhatsApp `z_pk`).
//
// Pure functions over the caller's list; thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qm::upload {

// One message of a conversation list.
struct MessageRef {
  std::size_t conversation = 0;
  std::size_t message = 0;

  bool operator==(const MessageRef&) const = default;
};

// The references of the messages whose key is below `limit` (every message when `limit` is below 1),
// in list order.
template <class Conversation, class Key>
std::vector<MessageRef> refs_below(std::span<const Conversation> conversations, std::int64_t limit, Key key) {
  std::vector<MessageRef> refs;
  for (std::size_t c = 0; c < conversations.size(); ++c) {
    for (std::size_t m = 0; m < conversations[c].messages.size(); ++m) {
      if (limit >= 1 && key(conversations[c].messages[m]) >= limit) continue;
      refs.push_back(MessageRef{c, m});
    }
  }
  return refs;
}

// `refs_below`, stably sorted by key, oldest first.
template <class Conversation, class Key>
std::vector<MessageRef> oldest_first_by(std::span<const Conversation> conversations, std::int64_t limit, Key key) {
  std::vector<MessageRef> refs = refs_below(conversations, limit, key);
  std::stable_sort(refs.begin(), refs.end(), [&](const MessageRef& a, const MessageRef& b) {
    return key(conversations[a.conversation].messages[a.message]) <
           key(conversations[b.conversation].messages[b.message]);
  });
  return refs;
}

// `refs_below`, stably sorted by key, newest first (equal keys keep list order).
template <class Conversation, class Key>
std::vector<MessageRef> newest_first_by(std::span<const Conversation> conversations, std::int64_t limit, Key key) {
  std::vector<MessageRef> refs = refs_below(conversations, limit, key);
  std::stable_sort(refs.begin(), refs.end(), [&](const MessageRef& a, const MessageRef& b) {
    return key(conversations[a.conversation].messages[a.message]) >
           key(conversations[b.conversation].messages[b.message]);
  });
  return refs;
}

// The batch as conversations: those with refs in ascending index, each with copies of its chat fields
// and of its referenced messages, stably sorted by key.
template <class Conversation, class Key>
std::vector<Conversation> regroup_batch_by(std::span<const Conversation> conversations,
                                           std::span<const MessageRef> batch, Key key) {
  std::map<std::size_t, std::vector<std::size_t>> by_conversation;  // ascending conversation index
  for (const auto& r : batch) by_conversation[r.conversation].push_back(r.message);
  std::vector<Conversation> out;
  out.reserve(by_conversation.size());
  for (const auto& [index, messages] : by_conversation) {
    const Conversation& source = conversations[index];
    Conversation& c = out.emplace_back();
    c.chat_id = source.chat_id;
    c.name = source.name;
    c.chat_type = source.chat_type;
    c.messages.reserve(messages.size());
    for (const auto m : messages) c.messages.push_back(source.messages[m]);
    std::stable_sort(c.messages.begin(), c.messages.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
  }
  return out;
}

}  // namespace qm::upload
