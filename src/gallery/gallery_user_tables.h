#pragma once
// The gallery's cache-database tables. All three belong to whoever is signed in: they are listed in
// app::user_scoped_tables(), so a change of account empties them (the checkpoint has no user column).

#include <string_view>

namespace qm::gallery {

inline constexpr std::string_view kGalleryFailedTable = "gallery_failed_media";
inline constexpr std::string_view kGallerySyncedTable = "gallery_synced_assets";
inline constexpr std::string_view kGalleryCheckpointTable = "gallery_checkpoint";

}  // namespace qm::gallery
