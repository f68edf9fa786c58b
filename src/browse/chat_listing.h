#pragma once
// The chat listing commands: `list_backup_chats` (full figures), `list_backup_chat_names` (the fast
// names-only pass the picker shows first) and `cancel_chat_list`. Both listings read the iMessage and
// the WhatsApp side of a backup at once; a side that is absent or fails gives an empty list and the
// command still succeeds. A new full listing cancels the one before it; a repeated request is answered
// from a small cache (only the pending-retry counts are read again).
//
// The commands block their caller while the listing runs on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/browse_state.h"
#include "browse/chat_list_key.h"
#include "browse/chat_summary.h"
#include "error/app_error.h"
#include "imessage/im_checkpoint_store.h"
#include "runtime/cancellation_token.h"
#include "time/clock.h"

namespace qm::browse {

// The window in the units of the two stores; 0 is no bound.
struct ChatListWindow {
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;
  std::int64_t from_secs = 0;
  std::int64_t to_secs = 0;
  std::int64_t wa_from = 0;
  std::int64_t wa_to = 0;

  bool operator==(const ChatListWindow&) const = default;
};

// A bound that does not parse is logged (WARN, `field` and `value`) and ignored.
std::optional<time::SystemTime> parse_date_bound(std::string_view field, const std::optional<std::string>& text);

// iMessage upper bounds end 1 ms before `to`; the WhatsApp one a whole second before `to`'s second.
// Sub-seconds are dropped toward the earlier second; nanosecond products saturate.
ChatListWindow compute_list_window(std::optional<time::SystemTime> from, std::optional<time::SystemTime> to);

// The stored copy of one backup file through the manifest, when it is a regular file reached without
// a link (backup/backup_file.h; a refusal is logged). Any manifest problem, or an identifier that is
// not a backup file id, is "not found".
std::optional<std::filesystem::path> locate_backup_file(const std::filesystem::path& backup,
                                                        const std::filesystem::path& manifest, std::string_view domain,
                                                        std::string_view relative_path);

// The same, telling a file the manifest does not list (`listed` false) from one it lists whose copy is
// missing or refused (`listed` true, no `file`): a backup left incomplete.
struct LocatedStore {
  bool listed = false;
  std::optional<std::filesystem::path> file;
};
LocatedStore locate_backup_store(const std::filesystem::path& backup, const std::filesystem::path& manifest,
                                 std::string_view domain, std::string_view relative_path);

// Overwrites `mediaPendingRetry` from the two local retry stores, when they can be read.
void refresh_pending_retry(BackupChatLists& lists, const std::optional<std::string>& cache_db_path);

std::optional<BackupChatLists> chat_list_cache_get(ChatListCache& cache, const ChatListKey& key);
// Beyond the capacity a new key empties the cache first.
void chat_list_cache_put(ChatListCache& cache, const ChatListKey& key, BackupChatLists lists);

// The two listings, replaceable for tests.
struct ChatListSources {
  std::function<error::Result<std::vector<ChatSummary>>(
      const std::filesystem::path& db, const std::string& source, const ChatListWindow& window,
      const std::optional<imessage::GuidLedger>& ledger, const runtime::CancellationToken& token, bool names_only)>
      imessage;
  std::function<error::Result<std::vector<ChatSummary>>(const std::filesystem::path& store,
                                                        const ChatListWindow& window,
                                                        const runtime::CancellationToken& token, bool names_only)>
      whatsapp;

  static ChatListSources real();
};

struct ChatEnumeration {
  std::string backup_path;
  ChatListWindow window;
  std::optional<imessage::GuidLedger> ledger;
  bool names_only = false;
  std::optional<ChatListKey> key;
  std::shared_ptr<ChatListCache> cache;
  std::optional<std::string> cache_db_path;
  std::shared_ptr<runtime::CancellationToken> token;
};

// The blocking job of a cache miss: both sides at once, Cancelled "list_backup_chats: superseded" once
// the token fired, cached only when neither side failed.
error::Result<BackupChatLists> enumerate_chats(const ChatEnumeration& job, const ChatListSources& sources);

error::Result<BackupChatLists> run_chat_listing(BrowseState& state, std::string backup_path,
                                                std::optional<std::string> from_date,
                                                std::optional<std::string> to_date, bool names_only,
                                                const ChatListSources& sources = ChatListSources::real());

// The commands.
error::Result<nlohmann::ordered_json> list_backup_chats(BrowseState& state, std::string backup_path,
                                                        std::optional<std::string> from_date,
                                                        std::optional<std::string> to_date);
error::Result<nlohmann::ordered_json> list_backup_chat_names(BrowseState& state, std::string backup_path,
                                                             std::optional<std::string> from_date,
                                                             std::optional<std::string> to_date);
error::Result<nlohmann::ordered_json> cancel_chat_list(BrowseState& state);

}  // namespace qm::browse
