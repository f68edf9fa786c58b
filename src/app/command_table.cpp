/*
 * Maps command names to handlers and runs them on the worker pool. invoke_handler looks the name
 * up in a compile-time index and passes the call to start_command, whose task wraps the raw
 * members in an ArgReader and runs the handler. A handler reads its arguments and goes through
 * `call` or `call_with`, which either return the first refusal or run the body and convert its
 * result to an Answer. The task then replies once, and an exception from the handler becomes an
 * internal error instead of escaping.
 */
#include "app/command_table.h"

#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "backup/backup_check.h"
#include "browse/backup_counts.h"
#include "browse/backup_discovery.h"
#include "browse/chat_listing.h"
#include "browse/new_content.h"
#include "commands/apple_support.h"
#include "commands/auth_commands.h"
#include "commands/device_commands.h"
#include "commands/external_url.h"
#include "commands/gallery_commands.h"
#include "commands/report_commands.h"
#include "commands/sync_run_command.h"
#include "platform/opener.h"
#include "runtime/panic.h"
#include "runtime/worker_pool.h"
#include "state/app_state.h"

namespace qm::app {

namespace {

using shell::Answer;
using state::AppState;
using CommandResult = error::Result<nlohmann::ordered_json>;

// The alternative is chosen by index, not by conversion, because ordered_json can be constructed
// from a great many types and could capture a value meant for another alternative.
Answer to_answer(CommandResult result) {
  if (result) return Answer(std::in_place_index<0>, std::move(*result));
  return Answer(std::in_place_index<1>, std::move(result.error()));
}
// A result that is already PrintedJson keeps its own alternative in the answer and is not turned
// back into an ordered_json.
Answer to_answer(error::Result<json::PrintedJson> result) {
  if (result) return Answer(std::in_place_type<json::PrintedJson>, std::move(*result));
  return Answer(std::in_place_type<error::AppError>, std::move(result.error()));
}

// Runs `body` with the read arguments unless one was refused (the first in argument order wins).
template <class Body, class... R>
Answer call(Body body, R... results) {
  // By now every reader has run, in an order C++ leaves open, since the readers are function
  // arguments. The winner is still fixed, because first_refusal goes through the parameters from
  // left to right: a login with neither `email` nor `password` is refused for `email`.
  if (auto refusal = first_refusal(results...)) return *std::move(refusal);
  // Dereferencing is valid only because no result holds a refusal. Each value is moved into the
  // body, so the results must not be used afterwards.
  return to_answer(body(std::move(*results)...));
}

// The same for a body that takes the managed state first.
template <class Body, class... R>
Answer call_with(AppState* state, Body body, R... results) {
  // Arguments are checked before the state, so a call with a bad argument gets its refusal even
  // when no state is set up.
  if (auto refusal = first_refusal(results...)) return *std::move(refusal);
  if (state == nullptr) return error::AppError::internal("application state is not set up");
  // The body must return one of the two result types that to_answer accepts; another type fails to
  // compile here.
  return to_answer(body(*state, std::move(*results)...));
}

// The two-argument form; the other overload is a test seam.
CommandResult export_logs(AppState& state, std::optional<std::string> destination_path) {
  // An overloaded name cannot be passed as a template argument's value without choosing an
  // overload, so the table passes this function, which has only one form.
  return commands::export_logs(state, std::move(destination_path));
}

// The selection through its owner's strict reader; a refusal names the argument and the reader's text.
ArgResult<sync::SyncSourceSelection> selection_arg(const ArgReader& a) {
  // Refuses a missing, null or non-object argument before the strict reader sees any text.
  auto raw = a.object("selection");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto selection = sync::read_sync_selection(raw->text);
  if (!selection) {
    // The command name is written out because ArgReader does not expose its own. Using this helper
    // for another command would put the wrong name in the refusal.
    return std::unexpected(
        shell::Refusal{invalid_args_text("selection", "sync_all_sources", selection.error().message)});
  }
  return std::move(*selection);
}

// The browsing checks take no state; the link opener gets the system opener.
CommandResult validate_existing_backup(AppState&, std::string backup_path) {
  // Takes a state it does not use so that it fits `call_with`. As a result, the command answers
  // with an internal error when the state is missing, as the other state-taking commands do.
  return backup::validate_existing_backup(std::move(backup_path));
}
CommandResult check_backup_completeness(AppState&, std::string backup_path) {
  return backup::check_backup_completeness(std::move(backup_path));
}
CommandResult open_external_url(AppState&, std::string url) {
  // Made for each call and kept in a local, so it lives until the command has returned.
  const auto opener = platform::make_opener();
  return commands::open_external_url(url, *opener);
}

// Each entry reads the arguments in the order the front end's contract lists them; every entry names
// its owner's body.
constexpr std::array kCommands = std::to_array<Command>({
    {"login",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::login, a.text("email"), a.text("password")); }},
    {"logout", [](const ArgReader&, AppState* s) { return call_with(s, commands::logout); }},
    {"check_env", [](const ArgReader&, AppState* s) { return call_with(s, commands::check_env); }},
    {"export_logs",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, export_logs, a.optional_text("destinationPath"));
     }},
    {"pair_device", [](const ArgReader& a, AppState* s) { return call_with(s, commands::pair_device, a.text("udid")); }},
    {"cancel_sync", [](const ArgReader&, AppState* s) { return call_with(s, commands::cancel_sync); }},
    {"start_backup",
     [](const ArgReader& a, AppState* s) {
       // A missing or null `full` arrives as an empty optional, distinct from false, and
       // start_backup decides what that means.
       return call_with(s, commands::start_backup, a.text("udid"), a.optional_boolean("full"));
     }},
    {"validate_pair",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::validate_pair, a.text("udid")); }},
    {"cancel_backup", [](const ArgReader&, AppState* s) { return call_with(s, commands::cancel_backup); }},
    {"delete_backup",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::delete_backup, a.text("backupPath")); }},
    {"get_backup_dir", [](const ArgReader&, AppState* s) { return call_with(s, commands::get_backup_dir); }},
    {"set_backup_dir",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::set_backup_dir, a.text("path")); }},
    {"list_sync_runs",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::list_sync_runs, a.optional_count("limit")); }},
    {"get_user_profile", [](const ArgReader&, AppState* s) { return call_with(s, commands::get_user_profile); }},
    {"check_disk_space",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::check_disk_space, a.text("path")); }},
    {"get_running_sync", [](const ArgReader&, AppState* s) { return call_with(s, commands::get_running_sync); }},
    {"cancel_chat_list", [](const ArgReader&, AppState* s) { return call_with(s, browse::cancel_chat_list); }},
    {"sync_all_sources",
     [](const ArgReader& a, AppState* s) {
       // The parameter order decides which refusal is reported: if `selection` is missing and
       // `mode` is misspelled, the answer is about `selection`.
       return call_with(s, commands::sync_all_sources, a.text("backupPath"), selection_arg(a), a.sync_mode("mode"));
     }},
    {"log_from_frontend",
     [](const ArgReader& a, AppState*) {
       // Uses `call`, so it works without any application state. A missing `fields` and a null one
       // look the same to the body.
       return call(commands::log_from_frontend,
                   a.text("level"), a.optional_text("target"), a.text("message"), a.optional_json("fields"));
     }},
    {"count_new_content",
     [](const ArgReader& a, AppState* s) { return call_with(s, browse::count_new_content, a.text("backupPath")); }},
    {"list_backup_chats",
     [](const ArgReader& a, AppState* s) {
       // Both dates are checked only for being strings; nothing here looks at their format or
       // their order.
       return call_with(s, browse::list_backup_chats,
                        a.text("backupPath"), a.optional_text("fromDate"), a.optional_text("toDate"));
     }},
    {"open_external_url",
     [](const ArgReader& a, AppState* s) { return call_with(s, open_external_url, a.text("url")); }},
    {"get_gallery_stats", [](const ArgReader&, AppState* s) { return call_with(s, commands::get_gallery_stats); }},
    {"list_album_assets",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, commands::print_album_assets, a.text("backupPath"), a.text("albumId"));
     }},
    {"set_update_pending",
     [](const ArgReader& a, AppState*) {
       // `pending` has to be a real JSON boolean, while `targetVersion` may be left out. No state
       // is needed.
       return call(commands::set_update_pending, a.boolean("pending"), a.optional_text("targetVersion"));
     }},
    {"disable_encryption",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, commands::disable_encryption, a.text("udid"), a.text("password"));
     }},
    {"get_current_session", [](const ArgReader&, AppState* s) { return call_with(s, commands::get_current_session); }},
    {"take_update_outcome", [](const ArgReader&, AppState*) { return call(commands::take_update_outcome); }},
    {"start_apple_devices", [](const ArgReader&, AppState* s) { return call_with(s, commands::apple_support::start_apple_devices); }},
    {"stop_device_polling",
     [](const ArgReader&, AppState* s) { return call_with(s, commands::stop_device_polling); }},
    {"list_gallery_albums",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::print_gallery_albums, a.text("backupPath")); }},
    {"start_device_polling",
     [](const ArgReader&, AppState* s) { return call_with(s, commands::start_device_polling); }},
    {"install_apple_devices", [](const ArgReader&, AppState* s) { return call_with(s, commands::apple_support::install_apple_devices); }},
    {"count_backup_messages",
     [](const ArgReader& a, AppState* s) { return call_with(s, browse::count_backup_messages, a.text("backupPath")); }},
    {"list_existing_backups", [](const ArgReader&, AppState* s) { return call_with(s, browse::list_existing_backups); }},
    {"get_chat_sync_summary",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, commands::get_chat_sync_summary, a.text("source"), a.text("chatRef"));
     }},
    {"clean_encrypted_backup",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::clean_encrypted_backup, a.text("udid")); }},
    {"list_backup_chat_names",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, browse::list_backup_chat_names,
                        a.text("backupPath"), a.optional_text("fromDate"), a.optional_text("toDate"));
     }},
    {"count_gallery_breakdown",
     [](const ArgReader& a, AppState* s) { return call_with(s, commands::count_gallery_breakdown, a.text("backupPath")); }},
    {"validate_existing_backup",
     [](const ArgReader& a, AppState* s) {
       // The unqualified name is the adapter above, not the function in `backup`, which takes no
       // state.
       return call_with(s, validate_existing_backup, a.text("backupPath"));
     }},
    {"detect_available_sources",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, commands::detect_available_sources, a.text("backupPath"));
     }},
    {"check_backup_completeness",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, check_backup_completeness, a.text("backupPath"));
     }},
    {"get_server_chat_sync_state",
     [](const ArgReader&, AppState* s) { return call_with(s, commands::get_server_chat_sync_state); }},
    {"count_gallery_pending_retry",
     [](const ArgReader& a, AppState* s) {
       return call_with(s, commands::count_gallery_pending_retry, a.text("backupPath"));
     }},
    {"count_pending_failed_attachments",
     [](const ArgReader&, AppState* s) { return call_with(s, commands::count_pending_failed_attachments); }},
});

// Built at compile time. The longest name is taken from the table itself, so adding a longer
// command needs no constant changed by hand.
constexpr auto kIndex = index_commands<longest_name(kCommands)>(kCommands);
// A repeated name stops the build, so a lookup cannot have two candidate handlers.
static_assert(kIndex.names_are_distinct(), "a command name is given twice");

}  // namespace

// The span refers to storage that lasts for the whole program, so callers may keep it.
std::span<const Command> command_table() { return kIndex.entries; }

// Returns false for an unknown name and leaves the invocation untouched, so the caller can still
// answer it. True means only that the call was handed on, not that it succeeded; the invocation
// has then been moved from, and the answer comes later through its reply.
bool invoke_handler(shell::Invocation& invocation, const shell::AppHandle& app) {
  const Command* entry = kIndex.find(invocation.name);
  if (entry == nullptr) return false;
  start_command(entry->handler, std::move(invocation), app);
  return true;
}

// Takes everything by value because the task may run after the caller has returned. The lambda is
// mutable so that it can pass on its own copies.
void start_command(CommandHandler handler, shell::Invocation invocation, shell::AppHandle app) {
  // The task handle is dropped: the body owns its answer from here on.
  (void)runtime::worker_pool().spawn([handler, invocation = std::move(invocation), app = std::move(app)]() mutable {
    // The inner lambda gives both the normal path and the catch path a single Answer to return, so
    // one reply below serves both.
    Answer answer = [&]() -> Answer {
      try {
        // Set up before the shell delivers any call; absent only where a test runs a command without it.
        const auto state = app ? app->managed_state<state::AppState>() : nullptr;
        // The reader keeps a view of the name and a reference to the members, so the invocation
        // must stay in place until the handler returns. `state` is a local for the same reason:
        // the handler gets only a raw pointer.
        const ArgReader args(invocation.name, invocation.args);
        return handler(args, state.get());
      } catch (...) {
        // The exception itself goes to the report; the caller sees only a fixed text without its
        // details.
        runtime::report_panic(std::current_exception());
        return error::AppError::internal("command panicked");
      }
    }();
    // The reply is sent outside the try block above, so an exception thrown while replying cannot
    // produce a second answer.
    runtime::run_caught([&] { invocation.reply(std::move(answer)); });
  });
}

}  // namespace qm::app
