#pragma once
// The persistent folder for media whose upload failed and is queued for a retry:
// `<RoamingAppData>/com.vellomar.quillmere/retry_media`, next to the cache database. Copies kept here
// outlive the temporary folders they were uploaded from.
//
// No function fails its caller: problems end in an empty result (plus a WARN at target
// `media::retry_stage`), and the caller keeps the source path or leaves the file. Source files are
// never changed. Blocking file operations; no state of their own, safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::media::retry_stage {

// The staging folder, created (with missing parents) as a private folder, mode 0700, on every call.
// Absent when the platform names no roaming folder (silently) or the folder cannot be created (WARN
// "retry_stage: cannot create staging dir" with `error` and `dir`).
std::optional<std::filesystem::path> staging_dir();

// Copies `src` to "<staging>/{sanitised key}_{file name}" and returns that path, replacing an earlier
// copy of that name. The copy is written under a temporary name and renamed into place, so a reader
// never sees half a file and a planted link is replaced, never written through. A source already inside
// the folder is returned as given, uncopied. Absent when there is no folder, `src` has no file name, or
// the copy fails (WARN "retry_stage: copy to persistent staging failed; keeping original path" with
// `src` and `error`).
std::optional<std::string> stage(std::string_view src, std::string_view key);

// Deletes `path` when, lexically normalised, it lies inside the staging folder; anything else is left
// alone. An absent file is silent; another failure logs WARN "retry_stage: staged-file delete failed"
// with `path` and `error`.
void remove(std::string_view path);

// `key` with every code point outside [A-Za-z0-9_-] replaced by one "_"; each byte of invalid UTF-8
// counts as one code point.
std::string sanitize_stage_key(std::string_view key);

// Whether `path`, lexically normalised, lies strictly below `dir` (compared component by component).
// A path that keeps a ".." after normalising is outside.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace qm::media::retry_stage
