#pragma once
// The command dispatcher: matches a front-end call against the 44 command names and starts the
// body as its own task on the worker pool. Unknown names go back to the bridge unanswered.
//
// Thread-safety: `invoke_handler` may be called from any thread; it never blocks.

#include "shell/shell.h"

namespace qm::app {

// True when `invocation.name` is a command: the body has been started and will answer through
// `invocation.reply`. False (and `invocation` untouched) otherwise; the bridge then refuses the call
// with "Command <name> not found".
bool invoke_handler(shell::Invocation& invocation, const shell::AppHandle& app);

}  // namespace qm::app
