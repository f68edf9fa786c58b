#pragma once
// Where this machine mounts extra and removable drives: the places the backup search treats as the
// roots of other drives. By default `/media/<user>`, `/run/media/<user>` and `/mnt` (the first two
// only when the effective user has a name), then "/Volumes"; QUILLMERE_VOLUME_ROOTS, a colon-separated
// list (empty entries ignored, an empty value meaning none), takes the place of all four.
//
// Thread-safety: pure apart from reading the environment and the user database.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::platform {

// The list for this process: the effective user's name and QUILLMERE_VOLUME_ROOTS as they stand.
std::vector<std::filesystem::path> drive_places();

// The same rule over given inputs: `user` absent when the user has no name, `volume_roots` absent
// when the variable is unset.
std::vector<std::filesystem::path> drive_places_for(std::optional<std::string_view> user,
                                                    std::optional<std::string_view> volume_roots);

}  // namespace qm::platform
