#include <cstdio>
#include <memory>
#include <string_view>

#include "app/run.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/headless/headless_backend.h"

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else {
      std::fprintf(stderr, "quillmere: unknown argument '%s'\nusage: quillmere [--headless]\n", argv[i]);
      return 2;
    }
  }
  std::unique_ptr<qm::shell::ShellBackend> backend =
      headless ? qm::shell::headless::make_backend() : qm::shell::gtk::make_backend();
  if (!backend) {
    std::fputs("quillmere: this build has no window shell; run it with --headless\n", stderr);
    return 1;
  }
  return qm::app::run(*backend);
}
