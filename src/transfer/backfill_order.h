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
#include <span>
#include <vector>

namespace qm::transfer {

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
  std::size_t messages = 0;
  for (const auto& c : conversations) messages += c.messages.size();
  refs.reserve(messages);  // at most: doubling would copy up to twice as much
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
// and of its referenced messages, stably sorted by key (equal keys keep batch order).
template <class Conversation, class Key>
std::vector<Conversation> regroup_batch_by(std::span<const Conversation> conversations,
                                           std::span<const MessageRef> batch, Key key) {
  // One sort of the batch in place of a map and a sort per conversation: a batch of the newest-first
  // order spans hundreds of conversations with a message or two each.
  struct Slot {
    std::size_t conversation;
    std::int64_t key;
    std::size_t message;
  };
  std::vector<Slot> slots;
  slots.reserve(batch.size());
  for (const auto& r : batch) {
    slots.push_back(Slot{r.conversation, static_cast<std::int64_t>(key(conversations[r.conversation].messages[r.message])),
                         r.message});
  }
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return a.conversation != b.conversation ? a.conversation < b.conversation : a.key < b.key;
  });
  std::size_t groups = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) groups += i == 0 || slots[i].conversation != slots[i - 1].conversation;
  std::vector<Conversation> out;
  out.reserve(groups);
  for (std::size_t i = 0; i < slots.size();) {
    std::size_t end = i;
    while (end < slots.size() && slots[end].conversation == slots[i].conversation) ++end;
    const Conversation& source = conversations[slots[i].conversation];
    Conversation& c = out.emplace_back();
    c.chat_id = source.chat_id;
    c.name = source.name;
    c.chat_type = source.chat_type;
    c.messages.reserve(end - i);
    for (; i < end; ++i) c.messages.push_back(source.messages[slots[i].message]);
  }
  return out;
}

}  // namespace qm::transfer
