#pragma once
// The update feed's release manifest and the version order it is judged by.
//
//   {"version":"1.2.0","notes":"…","pub_date":"2025-02-01T10:00:00Z",
//    "platforms":{"linux-x86_64":{"signature":"<base64 minisign signature>","url":"https://…"}}}
//
// `notes` and `pub_date` may be missing or null. A manifest without our platform's entry is refused
// only when it offers a newer version. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell::updater {

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Our platform's entry; absent when the manifest has none.
  std::optional<std::string> signature;
  std::optional<std::string> url;
};

// Error: why the text is not a manifest.
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json_text,
                                                                   std::string_view platform_key);

// Our platform key: "linux-" and the machine name of uname ("linux-x86_64", "linux-aarch64").
std::string platform_key();

// Semantic-version order (MAJOR.MINOR.PATCH, a pre-release below its release, build metadata
// ignored; a leading "v" allowed). Error: one of them is not such a version.
std::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view current);

// Whether `url` is an https address (scheme compared without regard to case).
bool is_https_url(std::string_view url);

}  // namespace qm::shell::updater
