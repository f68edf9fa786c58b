#pragma once
// The persistent folder for media whose upload failed and is queued for a retry:
// `<RoamingAppData>/com.vellomar.quillmere/retry_media`, next to the cache database. Copies kept here
// outlive the temporary folders they were uploaded from.
//
// Blocking file operations; no state of their own, safe from any thread.

#include <filesystem>
#include <optional>

namespace qm::media::retry_stage {

// The staging folder, created (with missing parents) as a private folder, mode 0700, on every call.
// Absent when the platform names no roaming folder (silently) or the folder cannot be created (WARN
// "retry_stage: cannot create staging dir" with `error` and `dir`, target `media::retry_stage`).
std::optional<std::filesystem::path> staging_dir();

}  // namespace qm::media::retry_stage
