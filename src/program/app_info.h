#pragma once
// What the program says about itself and the machine it runs on (start line, support bundle, the
// front end's "about" data). Thread-safe.

#include <string>

namespace qm::program {

struct AppInfo {
  std::string version;        // the build's version, "1.1.7"
  std::string os_family;      // "linux"
  std::string arch;           // the architecture the program is built for: "x86_64", "aarch64"
  std::string os_version;     // `platform::env().os_version()`: "6.1.0", or "Unknown"
  std::string shell_version;  // what the window shell reported at start; empty until then
};

AppInfo app_info();

// Records the window shell's version text; the shell calls this once at start.
void set_shell_version(std::string version);

}  // namespace qm::program
