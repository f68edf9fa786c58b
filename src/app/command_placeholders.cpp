/*
 * Answers each of these commands with the same kind of error, built by one helper from the
 * command's name. The functions ignore their arguments and leave the application state untouched,
 * so they can be called in any order.
 */
#include "app/command_placeholders.h"

#include <string_view>

namespace qm::app::placeholder {

namespace {

// The name is passed by hand, so it must be kept equal to the command's own; "cancel_sync" gives
// "not implemented: cancel_sync".
CommandResult not_implemented(std::string_view name) {
  return fail(AppError::other("not implemented: " + std::string(name)));
}

}  // namespace

// Sync and run history
CommandResult sync_all_sources(state::AppState&, std::string, RawObject, SyncMode) {
  return not_implemented("sync_all_sources");
}
CommandResult cancel_sync(state::AppState&) { return not_implemented("cancel_sync"); }
CommandResult list_sync_runs(state::AppState&, std::optional<std::uint64_t>) {
  return not_implemented("list_sync_runs");
}
CommandResult get_chat_sync_summary(state::AppState&, std::string, std::string) {
  return not_implemented("get_chat_sync_summary");
}
CommandResult get_server_chat_sync_state(state::AppState&) { return not_implemented("get_server_chat_sync_state"); }
CommandResult count_pending_failed_attachments(state::AppState&) {
  return not_implemented("count_pending_failed_attachments");
}
CommandResult detect_available_sources(state::AppState&, std::string) {
  return not_implemented("detect_available_sources");
}

// Backup browsing

}  // namespace qm::app::placeholder
