/*
 * Hands the names of the gallery's three cache tables, one by one, to the user-scoped state
 * registry.
 */
#include "gallery/gallery_user_tables.h"

#include "auth/user_scoped_state.h"

namespace qm::gallery {

void register_user_scoped_tables() {
  for (const auto table : {kGalleryFailedTable, kGallerySyncedTable, kGalleryCheckpointTable}) {
    auth::user_scoped_state::register_table(table);
  }
}

}  // namespace qm::gallery
