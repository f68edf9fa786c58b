#pragma once
// The Mac Messages source of a sync (both modes): a snapshot of the Mac's own Messages database
// (`Library/Messages/chat.db` under the home folder), every message and attachment under its ROWID
// plus 1,000,000,000. It drops what the service's coverage already holds but keeps everything above
// the per-user Mac cursor, applies the uploaded-message ledger as "mac_messages", uploads through the
// forward upload, records photo-only messages for a later device-backup run, moves the cursor to the
// snapshot's highest id and closes the window. It sends no per-chat completion and never touches the
// account-level flag; without the service's sync state or the ledger it does not run at all.
//
// Blocks (network, SQLite, files); call from the driver's worker thread.

#include "error/app_error.h"
#include "sync/message_run_steps.h"
#include "sync/sync_all.h"

namespace qm::sync {

error::Result<SourceResult> run_mac_messages(const MessageRunInputs& in,
                                             const MessageRunDeps& deps = MessageRunDeps::defaults());

}  // namespace qm::sync
