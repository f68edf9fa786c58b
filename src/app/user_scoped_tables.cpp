/*
 * Gathers table names declared by several stores into one fixed list and hands them one by one to
 * the user-scoped state registry. Clearing for a changed account works from that registry.
 */
#include "app/user_scoped_tables.h"

#include "auth/user_scoped_state.h"
#include "gallery/gallery_user_tables.h"
#include "imessage/failed_store.h"
#include "imessage/im_checkpoint_store.h"
#include "transfer/completion_outbox.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::app {

// The list is built on the first call and lives until the process ends, so callers may keep the
// reference.
const std::vector<std::string_view>& user_scoped_tables() {
  // Add a new store's tables here.
  static const std::vector<std::string_view> tables = {
      imessage::kFailedAttachmentsTable, imessage::kImCheckpointTable,  imessage::kGuidLedgerTable,
      imessage::kMacCursorTable,         whatsapp::kWaFailedMediaTable, whatsapp::kWaCheckpointTable,
      gallery::kGalleryFailedTable,      gallery::kGallerySyncedTable,  gallery::kGalleryCheckpointTable,
      transfer::kOwedCompletionsTable,
  };
  return tables;
}

void register_user_scoped_tables() {
  for (const std::string_view table : user_scoped_tables()) auth::user_scoped_state::register_table(table);
}

}  // namespace qm::app
