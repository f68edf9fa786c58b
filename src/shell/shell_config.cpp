#include "shell/shell_config.h"

namespace qm::shell {

namespace {

// The configuration file as written. Only start-up's updater-key test reads it; the compiled record
// below is what the shell runs with, so the two differ on purpose (window size, visibility).
constexpr std::string_view kPlainCopy = R"({
  "productName": "Quillmere",
  "version": "1.1.7",
  "identifier": "com.vellomar.quillmere",
  "app": {
    "windows": [
      {
        "label": "main",
        "title": "Quillmere",
        "width": 900,
        "height": 700,
        "minWidth": 900,
        "minHeight": 700,
        "resizable": true,
        "maximized": true,
        "visible": false,
        "decorations": false
      }
    ]
  },
  "updater": {
    "pubkey": "TODO_PROVIDE_SIGNING_KEY"
  }
}
)";

}  // namespace

std::expected<ShellConfig, std::string> build_shell_config() {
  ShellConfig config;
  config.product_name = "Quillmere";
  config.version = "1.1.7";
  config.identifier = "com.vellomar.quillmere";
  config.windows.push_back(WindowConfig{
      .label = "main",
      .title = "Quillmere",
      .page = "index.html",
      .width = 800,
      .height = 600,
      .visible = true,
      .resizable = true,
      .maximized = false,
      .decorations = false,
  });
  return config;
}

std::string_view shell_config_plain_copy() { return kPlainCopy; }

}  // namespace qm::shell
