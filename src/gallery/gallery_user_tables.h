#pragma once
// The gallery's cache-database tables, all of which belong to whoever is signed in
// (auth::user_scoped_state): a change of account empties them.

#include <string_view>

namespace qm::gallery {

inline constexpr std::string_view kGalleryFailedTable = "gallery_failed_media";
inline constexpr std::string_view kGallerySyncedTable = "gallery_synced_assets";
inline constexpr std::string_view kGalleryCheckpointTable = "gallery_checkpoint";

// Registers the three tables. Called at start-up and by every gallery store's `open`, because a
// namespace-scope registration in an unreferenced object of the static core is never linked in.
void register_user_scoped_tables();

}  // namespace qm::gallery
