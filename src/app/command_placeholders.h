#pragma once
// The bodies of the commands whose owners have not landed yet. Each answers Other "not implemented:
// <name>" after the table has read its arguments. The signatures are the owners': an owner deletes
// its entries here and the table calls the owner's function instead.
//
// Thread-safety: stateless.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/command_args.h"
#include "error/app_error.h"

namespace qm::state {
struct AppState;
}

namespace qm::app {

using CommandResult = Result<nlohmann::ordered_json>;

namespace placeholder {

// Sync and run history
CommandResult sync_all_sources(state::AppState&, std::string backup_path, RawObject selection, SyncMode mode);
CommandResult cancel_sync(state::AppState&);
CommandResult list_sync_runs(state::AppState&, std::optional<std::uint64_t> limit);
CommandResult get_chat_sync_summary(state::AppState&, std::string source, std::string chat_ref);
CommandResult get_server_chat_sync_state(state::AppState&);
CommandResult count_pending_failed_attachments(state::AppState&);
CommandResult detect_available_sources(state::AppState&, std::string backup_path);

// Backup browsing

}  // namespace placeholder

}  // namespace qm::app
