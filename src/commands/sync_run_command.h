#pragma once
// The commands that start and stop a sync run.
//
// `sync_all_sources` lets one run be in flight at a time: a second call during a live run answers at
// once with four results not attempted whose error reads "a sync is already running"; one made while
// a run asked to stop winds down waits for its end (at most a minute, else the same answer) and then
// runs. It publishes what the run was asked for to `get_running_sync` as it takes the in-flight flag,
// keeps the PC awake, hands the selection to the driver with every event the run sends carrying its
// "runId", then
// records the run in the run-history outbox and starts its push without waiting for it. It always
// answers the driver's `SourceResults`. `cancel_sync` cancels the token of the run in flight: true only when it did.
//
// Faults mended here: the cancel slot is emptied on every way out of a run (only while it still
// holds that run's token), and a run is recorded only for the account that started it (the user and
// session are copied before the driver runs; see `should_record`), also when it was signed out
// during the run (its push then waits for that account's next sign-in).
//
// Thread-safety: both commands may run at once with each other and with `logout`; blocking.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/token_session.h"
#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "sync/sync_types.h"

namespace qm::state {
struct AppState;
}

namespace qm::commands {

inline constexpr std::string_view kCommandsTarget = "orchestrator::commands";

// A bound's local calendar day as "YYYY-MM-DDT00:00:00Z": RFC 3339 with an offset, taken to the
// process's zone; an end bound at exactly local midnight counts for the day before. Absent when the
// text does not parse.
std::optional<std::string> date_bound_to_utc(std::string_view text, bool end);

// The record's `dateFrom`: the selection's `fromDate`, else the smallest `oldestMessageAt` (compared
// as bytes, earlier slot on ties), else "1980-01-01T00:00:00+00:00"; through `date_bound_to_utc`, or
// unchanged when that gives nothing.
std::string record_date_from(const std::optional<std::string>& from_date, const sync::SourceResults& results);
// `toDate` through `date_bound_to_utc` (unchanged when that gives nothing); absent without one.
std::optional<std::string> record_date_to(const std::optional<std::string>& to_date);

// One object per attempted slot, in slot order: the result's keys, "source", and "chatIds" for the
// chat sources (the Mac entry is an "imessage" one with the iMessage chat list).
std::vector<nlohmann::ordered_json> record_sources(const sync::SourceResults& results,
                                                   const std::optional<std::vector<std::string>>& imessage_chat_ids,
                                                   const std::optional<std::vector<std::string>>& whatsapp_chat_ids);

// Who ran the sync, copied from the session before the driver starts.
struct RunOwner {
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
};
enum class NotRecorded { no_user, user_changed };
// The user to record the run for: the starter's user whatever the session at the end; without one,
// the user the starter's sign-in (same non-empty session id) got during the run.
std::expected<std::string, NotRecorded> should_record(const RunOwner& owner,
                                                      const std::optional<auth::TokenSession>& now);

error::Result<nlohmann::ordered_json> sync_all_sources(state::AppState& state, std::string backup_path,
                                                       sync::SyncSourceSelection selection, sync::SyncMode mode);
error::Result<nlohmann::ordered_json> cancel_sync(state::AppState& state);
// The run in flight: {runId, startedAt, backupPath, mode, selection} with the selection as
// `sync_all_sources` took it; null between runs and once the run was asked to stop.
error::Result<nlohmann::ordered_json> get_running_sync(state::AppState& state);

}  // namespace qm::commands
