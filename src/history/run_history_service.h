#pragma once
// The run-history client: pushes outbox records to the service (POST {base}/sync-runs, one record a
// request) and fetches the service's run list (GET {base}/sync-runs?limit=N). `{base}` is `base_url`
// without its trailing "/"s. Each request gets a bearer token from the auth service, meets an HTTP
// 401 once with a forced refresh and one re-send, and hands a second 401 to `force_refresh_token`;
// there is no other retry. The outbox is the queue: 2xx deletes the row, 400/422 marks it
// 'rejected' (for good), anything else leaves it 'pending' for a later flush.
//
// A flush never posts one account's rows with another account's token: before each push it checks
// that the session still belongs to the flush's user, and stops otherwise.
//
// A cheap value: the handles are shared; it holds no state and no lock. Any thread; it blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "error/app_error.h"
#include "history/run_history_store.h"
#include "net/http_client.h"

namespace qm::history {

inline constexpr std::string_view kRunHistoryServiceTarget = "history::run_history_service";
// The sync commands' module, where the failed push after a run is logged.
inline constexpr std::string_view kSyncCommandsTarget = "orchestrator::commands";

inline constexpr std::uint64_t kMaxRunListLimit = 100;

struct SyncRunListResponse {
  std::vector<SyncRunRecord> runs;
  std::optional<std::string> next_cursor;  // read, not used
};

// `runs` required; one element that does not decode refuses the whole reply.
error::Result<SyncRunListResponse> read_sync_run_list(std::string_view body);

struct RunHistoryService {
  RunHistoryStore store;
  std::shared_ptr<net::HttpClient> client;
  std::string base_url;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::SessionSlot> session;

  // The push of a just-recorded run, then a flush of the user's other pending rows. Runs to its end
  // on its own; logs, never fails.
  void push_after_run(const SyncRunRecord& record, const std::string& user_id) const;
  // `user_id`'s pending rows, oldest first, one at a time; stops at the first failed push.
  void flush_pending(const std::string& user_id) const;
  // One record pushed and its row settled. A 2xx settles it only when the answer names the record
  // ({"runId": …}); any other 2xx is a failure that leaves the row pending.
  error::Result<void> push_run(const SyncRunRecord& record) const;
  // The service's runs, at most min(limit, 100).
  error::Result<SyncRunListResponse> fetch_runs(std::uint64_t limit) const;

  error::Result<std::string> access_token() const;
  error::Result<std::string> refresh_after_401(const std::string& rejected_token) const;

  // `base_url` without its trailing "/"s.
  std::string base() const;
};

// The first 256 characters of a reply's body, invalid UTF-8 replaced, service-echoed secrets masked.
std::string body_excerpt(const net::Response& reply);

}  // namespace qm::history
