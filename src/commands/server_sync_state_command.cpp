/*
 * Fetches the service's sync state for iMessage and then WhatsApp, and joins both into one answer.
 * Each fetch result passes through the same template, which logs it, turns its checkpoints into
 * per-chat statuses and carries its ranges over as JSON. A source that fails contributes empty
 * arrays and raises a flag shared by both, while the other source's data is still returned. The
 * raw checkpoint text is built for the log line only.
 */
#include <fmt/format.h>

#include "commands/report_commands.h"
#include "commands/sync_run_command.h"
#include "imessage/upload_service.h"
#include "json/writer.h"
#include "log/log.h"
#include "state/app_state.h"
#include "sync/api_client.h"
#include "time/rfc3339.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::commands {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kSyncStateTarget = "sync_state";

// Present instants are quoted and absent ones are a bare None, so the two can't be confused in the
// log.
std::string optional_instant_text(const std::optional<time::SystemTime>& t) {
  return t ? fmt::format("\"{}\"", time::format_rfc3339_utc_auto(*t)) : std::string("None");
}

// The diagnostic layout of `raw_checkpoints` (ours): the type name, then its fields in order with
// absent values as None, e.g.
//   [IMessageSyncStateCheckpoint { chat_id: "c1", last_id: 7, synced_through: "…", sync_complete: true, extra: {…} }]
std::string raw_checkpoints(const std::vector<transfer::IMessageSyncStateCheckpoint>& checkpoints) {
  std::string out = "[";
  for (const auto& c : checkpoints) {
    // The text starts as a lone bracket, so a length above 1 means an entry is already there and a
    // separator is due.
    if (out.size() > 1) out += ", ";
    // Doubled braces are fmt's escape for literal ones. The chat id goes through the JSON writer,
    // so quotes or control characters in it arrive escaped.
    out += fmt::format("IMessageSyncStateCheckpoint {{ chat_id: {}, last_id: {}, synced_through: {}, sync_complete: {}, "
                       "extra: {} }}",
                       json::dump_compact(c.chat_id), c.last_id ? std::to_string(*c.last_id) : "None",
                       optional_instant_text(c.synced_through), c.sync_complete, json::dump_compact(c.extra));
  }
  return out + "]";
}

std::string raw_checkpoints(const std::vector<transfer::WaSyncStateCheckpoint>& checkpoints) {
  std::string out = "[";
  for (const auto& c : checkpoints) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("WaSyncStateCheckpoint {{ chat_jid: {}, synced_through: {}, sync_complete: {}, extra: {} }}",
                       json::dump_compact(c.chat_jid), optional_instant_text(c.synced_through), c.sync_complete,
                       json::dump_compact(c.extra));
  }
  return out + "]";
}

// Both members start as arrays because a default JSON value is null; a failed source therefore
// answers [] for each.
struct SourcePart {
  ordered_json statuses = ordered_json::array();
  ordered_json ranges = ordered_json::array();
};

// One source's part of the answer: its INFO line on success, its WARN line (and `failed`) otherwise.
template <class State, class Statuses>
SourcePart source_part(std::string_view source, error::Result<State> fetched, Statuses to_statuses, bool& failed) {
  SourcePart part;
  if (!fetched) {
    log::warn(kCommandsTarget, fmt::format("get_server_chat_sync_state: {} fetch failed — returning empty", source),
              {{"error", fetched.error().display()}});
    failed = true;
    return part;
  }
  // This must come before the conversion below, which moves the checkpoints out of the fetched
  // state. The ranges are not moved, so their count can still be read for the log line.
  const std::string raw = raw_checkpoints(fetched->checkpoints);
  const std::string ranges_text = transfer::write_range_entries(fetched->ranges);
  const auto statuses = to_statuses(std::move(fetched->checkpoints));
  std::uint64_t with_synced_through = 0;
  for (const auto& s : statuses) {
    if (s.syncedThrough) ++with_synced_through;
    part.statuses.push_back(transfer::chat_status_json(s));
  }
  log::info(kSyncStateTarget, "server chat sync state",
            {{"source", source},
             {"checkpoints", statuses.size()},
             {"with_synced_through", with_synced_through},
             {"ranges", fetched->ranges.size()},
             {"raw_checkpoints", raw},
             {"raw_ranges", ranges_text}});
  // Parsing the logged text keeps the answer's ranges identical to those in the log. It relies on
  // the writer producing valid JSON, since parse throws otherwise.
  part.ranges = ordered_json::parse(ranges_text);
  return part;
}

}  // namespace

error::Result<ordered_json> get_server_chat_sync_state(state::AppState& state) {
  state::wait_session_ready(state);
  const sync::ApiClient api(state);
  // Set by either source and never cleared, so it reads true if at least one of the two fetches
  // failed.
  bool failed = false;
  // One after the other: the WhatsApp request starts only once the iMessage fetch and its line are done.
  auto imessage = source_part("imessage", api.upload->fetch_sync_state(), transfer::imessage_chat_statuses, failed);
  auto whatsapp =
      source_part("whatsapp", api.whatsapp->fetch_wa_sync_state(), transfer::whatsapp_chat_statuses, failed);
  ordered_json out = ordered_json::object();
  out["imessage"] = std::move(imessage.statuses);
  out["whatsapp"] = std::move(whatsapp.statuses);
  out["imessageRanges"] = std::move(imessage.ranges);
  out["whatsappRanges"] = std::move(whatsapp.ranges);
  out["fetchFailed"] = failed;
  return out;
}

}  // namespace qm::commands
