#pragma once
// The key of the chat-list cache: the request as passed, who asked, and the backup's state (its
// manifest's size and last-write time), so that a changed backup or another user misses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::browse {

struct ChatListKey {
  std::string backup_path;
  std::optional<std::string> from_date;  // as passed, unparsed
  std::optional<std::string> to_date;
  std::optional<std::string> user_id;  // full listings only
  std::uint64_t manifest_size = 0;
  std::int64_t manifest_modified_ns = 0;
  bool names_only = false;

  bool operator==(const ChatListKey&) const = default;
};

struct ChatListKeyHash {
  std::size_t operator()(const ChatListKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.backup_path);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    const auto mix_text = [&](const std::optional<std::string>& t) {
      mix(t ? std::hash<std::string>{}(*t) : 0x51ed27ULL);
      mix(t.has_value());
    };
    mix_text(k.from_date);
    mix_text(k.to_date);
    mix_text(k.user_id);
    mix(std::hash<std::uint64_t>{}(k.manifest_size));
    mix(std::hash<std::int64_t>{}(k.manifest_modified_ns));
    mix(k.names_only);
    return h;
  }
};

}  // namespace qm::browse
