#pragma once
// Brings the signed-in user's uploaded-message GUIDs onto a message-database connection as the TEMP
// table `qm_uploaded`, so that counting SQL over the backup can leave uploaded messages out
// (`m.guid NOT IN (SELECT guid FROM qm_uploaded)`). The backup's file is never written: the table is
// TEMP and the cache database is attached only for the copy.
//
// Runs on the caller's thread and connection.

#include <cstdint>
#include <optional>

#include "db/connection.h"
#include "error/app_error.h"
#include "imessage/im_checkpoint_store.h"

namespace qm::browse {

// Creates `qm_uploaded` when missing and, with a ledger, adds its user's GUIDs. Never fails: problems
// are logged on `im_ledger` and leave the table with what it holds.
void load_uploaded_guid_ledger(db::Connection& conn, const std::optional<imessage::GuidLedger>& ledger);

// The number of GUIDs inserted; the ledger database is detached again whatever the copy gave.
error::Result<std::int64_t> copy_ledger_guids(const imessage::GuidLedger& ledger, db::Connection& conn);

}  // namespace qm::browse
