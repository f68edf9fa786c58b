#pragma once
// Keys and stored results of the browsing and gallery caches. The commands that fill them own these
// types; until they exist the caches hold empty records.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "runtime/single_flight_map.h"

namespace qm::state {

// The chat listing's kept results, by listing key.
struct ChatListEntry {};
struct ChatListCache {
  std::mutex mu;  // plain mutex: used from the listing's blocking job
  std::map<std::string, ChatListEntry> entries;
};

// Each counting command's single-flight cache: callers with one key share one computation.
using BackupCountsCache = runtime::SingleFlightMap<std::string, Result<nlohmann::ordered_json>>;
using NewContentCache = runtime::SingleFlightMap<std::string, Result<nlohmann::ordered_json>>;
using GalleryBreakdownCache = runtime::SingleFlightMap<std::string, Result<nlohmann::ordered_json>>;

}  // namespace qm::state
