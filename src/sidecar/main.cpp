// quillmere-sidecar: the device sidecar for Linux. The core runs it as
//
//   quillmere-sidecar check-env | list
//   quillmere-sidecar info|validate-pair|pair --udid U
//   quillmere-sidecar encryption-off --udid U --password-stdin     (the password: one line on stdin)
//   quillmere-sidecar backup --udid U --dir ROOT [--full]
//
// A one-shot sub-command writes one JSON reply line on standard output; `backup` writes the backup
// stream. Diagnostics go to standard error. The exit status is 0 whenever a reply was written.

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/backup_tool.h"
#include "sidecar/phone.h"

namespace {

using qm::sidecar::Reply;
using qm::sidecar::write_reply;

constexpr std::size_t kMaxPasswordLine = 4096;

// One line of standard input, without its line end; never echoed anywhere.
std::string read_secret_line() {
  std::string line;
  char c = 0;
  while (line.size() < kMaxPasswordLine) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  c = 0;
  return line;
}

struct Arguments {
  std::string sub;
  std::string udid;
  std::string dir;
  bool full = false;
  bool password_stdin = false;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  if (argc > 1) a.sub = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--udid" && i + 1 < argc) {
      a.udid = argv[++i];
    } else if (arg == "--dir" && i + 1 < argc) {
      a.dir = argv[++i];
    } else if (arg == "--full") {
      a.full = true;
    } else if (arg == "--password-stdin") {
      a.password_stdin = true;
    }
  }
  return a;
}

Reply answer(const Arguments& a) {
  if (a.sub == "check-env") return qm::sidecar::check_env();
  if (a.sub == "list") return qm::sidecar::list_devices();
  const bool known = a.sub == "info" || a.sub == "validate-pair" || a.sub == "pair" || a.sub == "encryption-off";
  if (!known) return qm::sidecar::failure("Unknown", "unknown sub-command: " + a.sub);
  if (a.udid.empty()) return qm::sidecar::failure("Unknown", a.sub + ": --udid is required");
  if (a.sub == "info") return qm::sidecar::device_info(a.udid);
  if (a.sub == "validate-pair") return qm::sidecar::validate_pair(a.udid);
  if (a.sub == "pair") return qm::sidecar::pair(a.udid);
  if (!a.password_stdin) return qm::sidecar::failure("Unknown", "encryption-off: --password-stdin is required");
  std::string password = read_secret_line();
  return qm::sidecar::encryption_off(a.udid, password);
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments a = parse(argc, argv);
  if (a.sub == "backup") {
    if (a.udid.empty() || a.dir.empty()) {
      return write_reply(qm::sidecar::failure("Unknown", "backup: --udid and --dir are required")) ? 0 : 1;
    }
    return qm::sidecar::run_backup(a.udid, a.dir, a.full);
  }
  return write_reply(answer(a)) ? 0 : 1;
}
