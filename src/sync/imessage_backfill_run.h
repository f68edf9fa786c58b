#pragma once
// The iMessage source of a backfill sync: the device backup's history older than the oldest message
// the service holds (the profile's first known id), back to 1980, filtered against the ledger of
// uploaded messages; the selection's dates are ignored. The service's account-level completion flag
// is set false as the backfill starts (unless it already reads true) and true again once nothing is
// left: by the backfill upload itself, or here on an empty slice with no attachment still queued.
//
// Blocks (network, SQLite, files); call from the driver's worker thread.

#include "error/app_error.h"
#include "sync/message_run_steps.h"
#include "sync/sync_all.h"

namespace qm::sync {

error::Result<SourceResult> run_imessage_backfill(const MessageRunInputs& in,
                                                  const MessageRunDeps& deps = MessageRunDeps::defaults());

}  // namespace qm::sync
