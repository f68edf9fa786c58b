/*
 * Turns the command line into one shell backend and runs the application on it. Arguments are
 * parsed first, then checked as a combination, and only then is a backend made: serve, headless
 * or, by default, the window shell. Bad arguments or an unusable dialogs file exit with 2, a
 * missing backend with 1; otherwise the application's own result is returned. Messages written
 * here go to stderr.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/run.h"
#include "shell/assets/asset_table.h"
#include "shell/headless/headless_backend.h"
#include "shell/serve/serve_backend.h"
#include "shell/window_module.h"

namespace {

constexpr const char* kUsage = "usage: quillmere [--headless | --serve [--serve-dialogs FILE]]\n";

// `message` is used as a printf format, so it must hold exactly one %s, filled from `arg`.
int usage_error(const char* message, const char* arg) {
  std::fprintf(stderr, message, arg);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool serve = false;
  std::optional<std::string> dialogs_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg == "--serve-dialogs") {
      if (i + 1 >= argc) return usage_error("quillmere: '%s' needs a file\n", argv[i]);
      // The next word is taken whatever it looks like, and the loop skips it: with the option at
      // index 2, the file is argv[3] and parsing resumes at 4. A repeated option overrides the
      // earlier file.
      dialogs_file = argv[++i];
    } else {
      return usage_error("quillmere: unknown argument '%s'\n", argv[i]);
    }
  }
  // Checked after the loop so that the options may come in any order.
  if (headless && serve) return usage_error("quillmere: '%s' cannot be combined with --serve\n", "--headless");
  if (dialogs_file && !serve) return usage_error("quillmere: '%s' needs --serve\n", "--serve-dialogs");

  std::unique_ptr<qm::shell::ShellBackend> backend;
  if (serve) {
    qm::shell::serve::ServeOptions options{
        .resolve_page = [](std::string_view path,
                           std::string_view origin) { return qm::shell::assets::find_asset(path, origin); },
        .dialog_answers = {},
        .out_fd = 1};
    if (dialogs_file) {
      auto answers = qm::shell::serve::load_dialog_answers(*dialogs_file);
      if (!answers) {
        std::fprintf(stderr, "quillmere: %s\n", answers.error().message.c_str());
        return 2;
      }
      options.dialog_answers = std::move(*answers);
    }
    backend = qm::shell::serve::make_backend(std::move(options));
  } else if (headless) {
    backend = qm::shell::headless::make_backend();
  } else {
    auto window = qm::shell::load_window_backend();
    // Only an unloadable module stops here with its reason; another fault leaves `backend` null
    // for the check below.
    if (!window && window.error().fault == qm::shell::WindowModuleFault::unloadable) {
      std::fprintf(stderr, "quillmere: cannot load the window shell: %s\n", window.error().reason.c_str());
      return 1;
    }
    if (window) backend = std::move(*window);
  }
  if (!backend) {
    std::fputs("quillmere: this build has no window shell; run it with --headless\n", stderr);
    return 1;
  }
  return qm::app::run(*backend);
}
