#pragma once
// The iMessage source of a forward sync: the device backup's messages and attachments the service
// does not hold yet. It trusts the service's per-chat cursors and complete windows only when the
// previous forward run finished and no end date was given; otherwise it sends the whole window and
// the service drops the duplicates. The uploaded-message ledger drops what was sent before. With
// nothing new it drains the failed-attachment queue instead. Either way it then clears the
// started-marker, closes the window, signals per-chat completion and cleans its temporary files.
//
// Blocks (network, SQLite, files); call from the driver's worker thread.

#include "error/app_error.h"
#include "sync/message_run_steps.h"
#include "sync/sync_all.h"

namespace qm::sync {

error::Result<SourceResult> run_imessage_forward(const MessageRunInputs& in,
                                                 const MessageRunDeps& deps = MessageRunDeps::defaults());

}  // namespace qm::sync
