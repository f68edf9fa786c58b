/*
 * Builds the user's run list from two sources, the local outbox and the service, and answers with
 * what it could get. The command caps the limit, waits for the session, then needs a user id and
 * an open store before it reads either side. Both sides go through the merge, where a service row
 * takes the place of a local one with the same run id. The merged rows are ordered by finish
 * instant, cut to the limit and turned into JSON.
 */
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "commands/report_commands.h"
#include "commands/sync_run_command.h"
#include "db/cache_db.h"
#include "history/run_history.h"
#include "log/log.h"
#include "state/app_state.h"
#include "time/rfc3339.h"

namespace qm::commands {

namespace {

// Seconds and nanoseconds since the epoch; texts that do not read share the minimum.
using RunOrderKey = std::pair<std::int64_t, std::uint32_t>;
// The sort is descending, so the smallest possible key puts unreadable finish times after every
// readable one.
constexpr RunOrderKey kUnreadableFinish{std::numeric_limits<std::int64_t>::min(), 0};

RunOrderKey finish_key(const history::SyncRunRecord& r) {
  const auto reading = time::read_rfc3339(r.finished_at);
  if (!reading) return kUnreadableFinish;
  // Comparing instants rather than text lets offsets differ: 12:00:00+02:00 and 10:00:00Z on the
  // same day give the same key.
  return {reading->seconds, reading->nanos};
}

}  // namespace

std::uint64_t effective_run_limit(std::optional<std::uint64_t> limit) {
  // A limit of 0 is kept, not replaced by the default, and gives an empty list.
  return limit ? std::min(*limit, history::kMaxRunListLimit) : kDefaultRunListLimit;
}

std::vector<history::SyncRunRecord> merge_runs(std::vector<history::SyncRunRecord> local,
                                               std::vector<history::SyncRunRecord> remote, std::uint64_t limit) {
  // Equal instants keep the merge's insertion order: local rows as read, then new service rows as
  // received; a replaced record keeps its first position.
  std::vector<history::SyncRunRecord> merged;
  std::unordered_map<std::string, std::size_t> position;
  for (auto* side : {&local, &remote}) {
    for (auto& r : *side) {
      if (const auto it = position.find(r.run_id); it != position.end()) {
        merged[it->second] = std::move(r);
      } else {
        // The id has to be copied into the map before the record is moved from on the next line.
        position.emplace(r.run_id, merged.size());
        merged.push_back(std::move(r));
      }
    }
  }
  // Sorting keys with indices reads each timestamp once and leaves the records in place until the
  // output is filled.
  std::vector<std::pair<RunOrderKey, std::size_t>> order;
  order.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) order.emplace_back(finish_key(merged[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<history::SyncRunRecord> out;
  for (const auto& [key, index] : order) {
    if (out.size() >= limit) break;
    out.push_back(std::move(merged[index]));
  }
  return out;
}

error::Result<nlohmann::ordered_json> list_sync_runs(state::AppState& state, std::optional<std::uint64_t> limit_arg) {
  const std::uint64_t limit = effective_run_limit(limit_arg);
  state::wait_session_ready(state);
  const auto user_id =
      state.session->read([](const std::optional<auth::TokenSession>& s) { return s ? s->user_id : std::nullopt; });
  if (!user_id) return nlohmann::ordered_json::array();

  auto path = db::cache_db_path();
  auto store =
      path ? history::RunHistoryStore::open(*path) : error::Result<history::RunHistoryStore>(error::fail(path.error()));
  // The service reader is built on this store, so a failed open ends the command before any fetch.
  if (!store) {
    log::warn(kCommandsTarget, "list_sync_runs: store open failed — server-only view unavailable too",
              {{"error", store.error().display()}});
    return nlohmann::ordered_json::array();
  }

  std::vector<history::SyncRunRecord> local;
  if (auto rows = store->query_records(history::kRecentRunsSql, {*user_id, static_cast<std::int64_t>(limit)})) {
    local = std::move(*rows);
  } else {
    log::warn(kCommandsTarget, "list_sync_runs: local list failed", {{"error", rows.error().display()}});
  }

  const history::RunHistoryService service{
      .store = *store,
      .client = state.http,
      .base_url = state.auth->base_url,
      .auth = state.auth,
      .session = state.session,
  };
  std::vector<history::SyncRunRecord> remote;
  if (auto fetched = service.fetch_runs(limit)) {
    remote = std::move(fetched->runs);
  } else {
    log::warn(kCommandsTarget, "list_sync_runs: server fetch failed — falling back to local rows",
              {{"error", fetched.error().display()}});
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Each side was asked for up to the limit, so the merge can exceed it: 50 local and 50 service
  // rows sharing 30 ids make 70, cut to 50.
  for (const auto& r : merge_runs(std::move(local), std::move(remote), limit)) out.push_back(history::to_json(r));
  return out;
}

}  // namespace qm::commands
