#pragma once
// The commands that report on runs and sources. None fails for a service or store problem: each
// logs the failure at WARN (field `error`) and answers what it has.
//
//   list_sync_runs                    the user's runs, outbox merged with the service's list, newest first
//   get_chat_sync_summary             one chat's synced windows and totals from the service
//   get_server_chat_sync_state        the service's per-chat state of iMessage, then WhatsApp
//   detect_available_sources          which sources a backup (or "mac://messages") offers
//   count_pending_failed_attachments  attachments waiting for a retry, every user's and backup's
//
// The three service readers first wait (at most 3 s) for the start-up session restore; the other two
// do not. Store and file work runs inline in the command's task.
//
// Thread-safety: every command may run at once with any other; blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "history/run_history_store.h"
#include "net/response.h"
#include "transfer/record_reader.h"

namespace qm::state {
struct AppState;
}

namespace qm::commands {

inline constexpr std::uint64_t kDefaultRunListLimit = 50;

// 50 without a limit, else min(limit, 100).
std::uint64_t effective_run_limit(std::optional<std::uint64_t> limit);

// Local rows, then service rows, one per `runId` (a later one replaces an earlier one in its place),
// sorted stably by `finishedAt` as an instant, newest first (unreadable texts last), cut to `limit`.
std::vector<history::SyncRunRecord> merge_runs(std::vector<history::SyncRunRecord> local,
                                               std::vector<history::SyncRunRecord> remote, std::uint64_t limit);

error::Result<nlohmann::ordered_json> list_sync_runs(state::AppState& state, std::optional<std::uint64_t> limit);

// ---- chat sync summary

struct ChatSyncSummaryRange {
  std::string source;
  std::string chat_ref;
  std::optional<std::string> target_from;
  std::string target_to;
  std::optional<std::string> covered_from;
  std::optional<std::string> covered_through;
  std::optional<std::int64_t> first_msg_id;
  std::optional<std::int64_t> last_msg_id;
  std::string status;
  std::int64_t message_count = 0;
  std::int64_t media_count = 0;
};

struct SyncSummarySourceTotals {
  std::int64_t messages = 0;
  std::int64_t media = 0;
};

struct ChatSyncSummary {
  std::vector<ChatSyncSummaryRange> ranges;
  SyncSummarySourceTotals imessage;
  SyncSummarySourceTotals whatsapp;
};

// Strict: one JSON value; listed keys once, of their type (null only where allowed; integers are
// integer tokens in the signed 64-bit range); `source`, `chatRef`, `targetTo`, `status` required in
// every range; unknown keys skipped.
error::Result<ChatSyncSummary> read_chat_sync_summary(std::string_view body);
// Every key of the tables, in order, absent values as null or 0.
nlohmann::ordered_json to_json(const ChatSyncSummary& summary);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, blank as "+", every other byte %XX.
std::string form_urlencode(std::string_view value);

error::Result<nlohmann::ordered_json> get_chat_sync_summary(state::AppState& state, std::string source,
                                                            std::string chat_ref);

// ---- server chat sync state

error::Result<nlohmann::ordered_json> get_server_chat_sync_state(state::AppState& state);

// ---- sources and the retry count

// Read-only probe of {profile}/Library/Messages/chat.db.
error::Result<void> probe_mac_messages();

error::Result<nlohmann::ordered_json> detect_available_sources(state::AppState& state, std::string backup_path);
error::Result<nlohmann::ordered_json> count_pending_failed_attachments(state::AppState& state);

}  // namespace qm::commands
