#pragma once
// The command dispatcher: matches a front-end call against the 44 command names and starts the
// body as its own task on the worker pool. Unknown names go back to the bridge unanswered.
//
// A started command reads its arguments (a refusal answers the call and the body does not run), looks
// up the managed state, runs its body and answers once: the body's JSON result or its `AppError`. A
// body that throws is reported as "panic caught" and answers Internal `internal.unspecified`.
//
// Thread-safety: `invoke_handler` may be called from any thread; it never blocks.

#include <string_view>

#include "app/command_args.h"
#include "shell/shell.h"

namespace qm::state {
struct AppState;
}

namespace qm::app {

// True when `invocation.name` is a command: the body has been started and will answer through
// `invocation.reply`. False (and `invocation` untouched) otherwise; the bridge then refuses the call
// with "Command <name> not found".
bool invoke_handler(shell::Invocation& invocation, const shell::AppHandle& app);

// One command as the table runs it: reads its arguments, then calls its body.
// `state` is the managed state, null where none is set up.
using CommandHandler = shell::Answer (*)(const ArgReader& args, state::AppState* state);

// The path every matched command takes: `handler` runs for `invocation` as a new worker-pool task,
// inside the panic boundary, and answers exactly once. Returns at once.
void start_command(CommandHandler handler, shell::Invocation invocation, shell::AppHandle app);

}  // namespace qm::app
