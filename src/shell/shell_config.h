#pragma once
// The configuration the window shell is built from, compiled into the program, and its plain copy
// (searched by start-up for the updater key placeholder).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  std::string page;   // served from the embedded assets
  int width = 800;
  int height = 600;
  bool visible = true;
  bool resizable = true;
  bool maximized = false;
  bool decorations = false;  // the Linux shell keeps native decorations regardless
};

struct ShellConfig {
  std::string product_name;  // "Quillmere"; also the prefix of leftover update downloads
  std::string version;       // "1.1.7"
  std::string identifier;    // "com.vellomar.quillmere"
  std::vector<WindowConfig> windows;
};

// Builds the compiled-in configuration. Error: the reason it could not be built.
std::expected<ShellConfig, std::string> build_shell_config();

// The configuration's plain JSON text.
std::string_view shell_config_plain_copy();

}  // namespace qm::shell
