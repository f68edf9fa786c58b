#pragma once
// The configuration the window shell is built from, compiled into the program from
// shell/quillmere.json, and that file's plain copy (searched by start-up for the updater key
// placeholder).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace qm::shell {

namespace acl {
struct PermissionTable;
}

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  std::string page;   // served from the embedded assets
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool decorations = false;  // the Linux shell keeps native decorations regardless
  bool focus = true;
  bool drag_drop = true;
};

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Error: the text is not MAJOR.MINOR.PATCH of decimal numbers.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;         // "Quillmere"
  SemanticVersion version;  // 1.1.7
  std::string authors;      // "Vellomar"
  std::string description;  // "Quillmere Desktop"
  std::string package_name;   // "quillmere"
};

struct ServerUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // "/" when the address has none
};

// Error: not scheme://host[:port][/path] with an http or https scheme.
std::expected<ServerUrl, std::string> parse_server_url(std::string_view text);

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AssetProtocolConfig {
  bool enabled = false;
  std::vector<std::string> scope;  // empty: the core grants folders at run time
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // empty when the build was configured without a key
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellConfig {
  std::string product_name;  // "Quillmere"; also the prefix of leftover update downloads
  std::string version;       // "1.1.7"
  std::string identifier;    // "com.vellomar.quillmere"
  std::vector<WindowConfig> windows;
  PackageInfo package;
  std::vector<CspDirective> csp;
  AssetProtocolConfig asset_protocol;
  std::string frontend_dist;
  ServerUrl dev_url;
  std::vector<std::string> icons;
  std::vector<std::string> resources;  // sidecar folders, one per architecture
  UpdaterConfig updater;
  WindowIcon default_icon;
  // The page's permissions for built-in commands (immutable, program-wide).
  const acl::PermissionTable* permissions = nullptr;

  // The policy header's text: directives joined by "; ", sources by single spaces.
  std::string csp_string() const;
};

// Builds the compiled-in configuration. Error: the reason it could not be built.
error::Result<ShellConfig> build_shell_config();

// The configuration file's text as written (CRLF line ends), build values filled in.
std::string_view shell_config_plain_copy();

}  // namespace qm::shell
