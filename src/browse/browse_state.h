#pragma once
// What the browsing commands share beyond the account's services: the running chat listing's
// cancellation and the browsing and gallery caches (keys and stored results). Part of the application
// state, which hands itself over as this part.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "auth/account_services.h"
#include "browse/chat_list_key.h"
#include "browse/chat_summary.h"
#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "runtime/single_flight_map.h"

namespace qm::browse {

// The chat listing's kept results, by listing key (at most `kChatListCacheCapacity`).
inline constexpr std::size_t kChatListCacheCapacity = 8;
struct ChatListCache {
  std::mutex mu;  // plain mutex: used from the listing's blocking job
  std::unordered_map<ChatListKey, BackupChatLists, ChatListKeyHash> entries;
};

// Each counting command's single-flight cache: callers with one key share one computation.
using BackupCountsCache = runtime::SingleFlightMap<std::string, error::Result<nlohmann::ordered_json>>;
using NewContentCache = runtime::SingleFlightMap<std::string, error::Result<nlohmann::ordered_json>>;
using GalleryBreakdownCache = runtime::SingleFlightMap<std::string, error::Result<nlohmann::ordered_json>>;

// The token of a running long operation; empty when none runs.
struct CancelSlot {
  std::mutex mu;
  std::optional<std::shared_ptr<runtime::CancellationToken>> token;

  void cancel() {
    std::lock_guard lock(mu);
    if (token && *token) (*token)->cancel();
  }
};

struct BrowseState : auth::AccountServices {
  std::shared_ptr<CancelSlot> chat_list_cancel;
  std::shared_ptr<ChatListCache> chat_list_cache;
  std::shared_ptr<BackupCountsCache> backup_counts_cache;
  std::shared_ptr<NewContentCache> new_content_cache;
  std::shared_ptr<GalleryBreakdownCache> gallery_breakdown_cache;
};

}  // namespace qm::browse
