#pragma once
// Keys and stored results of the browsing and gallery caches.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "parse/chat_list_key.h"
#include "parse/chat_summary.h"
#include "runtime/single_flight_map.h"

namespace qm::state {

// The chat listing's kept results, by listing key (at most `kChatListCacheCapacity`).
inline constexpr std::size_t kChatListCacheCapacity = 8;
struct ChatListCache {
  std::mutex mu;  // plain mutex: used from the listing's blocking job
  std::unordered_map<parse::ChatListKey, parse::BackupChatLists, parse::ChatListKeyHash> entries;
};

// Each counting command's single-flight cache: callers with one key share one computation.
using BackupCountsCache = runtime::SingleFlightMap<std::string, Result<nlohmann::ordered_json>>;
using NewContentCache = runtime::SingleFlightMap<std::string, Result<nlohmann::ordered_json>>;
using GalleryBreakdownCache = runtime::SingleFlightMap<std::string, Result<nlohmann::ordered_json>>;

}  // namespace qm::state
