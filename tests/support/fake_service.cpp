#include "support/fake_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "build_config.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;  // a sanitizer build starts slowly on a busy machine
constexpr auto kPollInterval = 5ms;

// A signal may cut the sleep short, which is harmless because the callers loop and check their
// condition again. The seconds field is fixed at 0, so kPollInterval must stay below one second.
void pause_briefly() {
  const timespec ts{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval).count()};
  ::nanosleep(&ts, nullptr);
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Folds a wait status into one number as a shell does: a normal exit with 3 gives 3, death by
// SIGKILL (9) gives 128 + 9 = 137.
int exit_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// A missing or empty file, text that is no number, and a value outside 1 to 65535 all give
// nullopt, which start() takes as "not ready yet" and polls again.
std::optional<int> read_port(const fs::path& file) {
  std::ifstream in(file);
  long port = 0;
  if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

}  // namespace

nlohmann::ordered_json HttpReply::json() const {
  auto parsed = qm::json::parse_strict(body);
  return parsed ? std::move(*parsed) : nlohmann::ordered_json();
}

HttpReply http_request(std::string_view method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, std::chrono::milliseconds timeout) {
  // Global set-up must happen once, before the first handle exists; call_once also makes
  // concurrent first callers wait for it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.curl_code = CURLE_FAILED_INIT;
    return reply;
  }
  const std::string verb(method);
  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    // 13 is the length of "content-type:". Header names ignore case, so "CONTENT-TYPE: text/plain"
    // also suppresses the JSON default.
    if (h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) has_type = true;
  }
  if (!body.empty() && !has_type) list = curl_slist_append(list, "Content-Type: application/json");
  // A header name with nothing after the colon removes that header. Without this libcurl may send
  // "Expect: 100-continue" for larger bodies and pause for an interim answer before sending them.
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  // An empty string, unlike leaving the option unset, also overrides proxy variables such as
  // http_proxy in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // CURLOPT_CUSTOMREQUEST only changes the verb's text; these options are what attach a body.
  // libcurl does not copy the data, so `body` must live until the transfer ends. An empty body has
  // size 0 and is still sent with a length.
  if (verb != "GET" && verb != "HEAD") {
    // Always with a length: the stand-in (like most servers) wants one on a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  reply.curl_code = curl_easy_perform(curl);
  // An HTTP error such as 503 is still CURLE_OK here, so callers must check `status` as well as
  // `curl_code`.
  if (reply.curl_code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &reply.os_errno);
  }
  // The handle only points to the header list, so the list can be freed no earlier than after the
  // transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

fs::path FakeService::program() {
  const char* dir = std::getenv("QM_BINARY_DIR");
  // A variable that is set but empty counts as unset and falls back to the configured build
  // directory.
  const fs::path root = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(QM_BINARY_DIR);
  return root / "quillmere-fake-service";
}

FakeService::FakeService(Options options) {
  start(options);
  // Records a failure without throwing, so the object still exists and the test goes on; a test
  // that needs the service must check running() itself.
  if (!running()) ADD_FAILURE() << "stand-in service did not start: " << start_error_;
}

// After shutdown() or a failed start pid_ is -1, so nothing is signalled. Otherwise the blocking
// reap() ends the process before the member folder_ is destroyed.
FakeService::~FakeService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(0ms);
  }
}

void FakeService::start(const Options& options) {
  const fs::path exe = program();
  if (::access(exe.c_str(), X_OK) != 0) {
    start_error_ = fmt::format("{} is missing; build the target quillmere-fake-service", exe.string());
    return;
  }
  // Port 0 leaves the choice of a free port to the system, so parallel tests do not collide; the
  // port file is how the parent learns the result.
  std::vector<std::string> args = {exe.string(),
                                   "--port",
                                   "0",
                                   "--port-file",
                                   port_file().string(),
                                   "--base-path",
                                   options.base_path,
                                   "--request-log",
                                   request_log_file().string()};
  // Null and {} both mean "no seed", and the option is then left out. The temporary stream closes
  // at the end of its statement, so the seed is complete on disk before the fork.
  if (!options.state.is_null() && !(options.state.is_object() && options.state.empty())) {
    const fs::path state = folder() / "state.json";
    std::ofstream(state) << qm::json::dump_compact(options.state);
    args.insert(args.end(), {"--state", state.string()});
  }
  // The pointers refer to the strings in `args`, which must not change from here on. The array is
  // built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    start_error_ = fmt::format("fork: {}", std::strerror(errno));
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. The child
    // would then have a new parent, so comparing with the pid taken before the fork catches that
    // case.
    if (::getppid() != parent) ::_exit(127);
    ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    if (auto port = read_port(port_file())) {
      port_ = *port;
      base_url_ = fmt::format("http://127.0.0.1:{}{}", port_, options.base_path);
      return;
    }
    int wstatus = 0;
    // WNOHANG gives 0 while the child runs. A match means it has been reaped here, so pid_ must be
    // cleared or the destructor would signal a pid the system may have reused. A failed exec shows
    // up as status 127.
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      start_error_ = fmt::format("it exited with status {} (its messages are on stderr)", exit_status(wstatus));
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      reap(0ms);
      start_error_ = "no port file within the start time-out";
      return;
    }
    pause_briefly();
  }
}

// With a positive grace this polls without blocking; once the deadline passes it sends SIGKILL and
// sets grace to 0, so the next waitpid blocks until the process is gone. Called with 0ms it blocks
// at once, so the caller must have sent the kill already. Each way out leaves pid_ at -1.
int FakeService::reap(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int wstatus = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &wstatus, grace.count() > 0 ? WNOHANG : 0);
    if (r == pid_) break;
    // EINTR only means a signal interrupted the wait, so the loop tries again; other errors mean
    // there is no child to wait for.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (r == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        grace = 0ms;
      } else {
        pause_briefly();
      }
    }
  }
  pid_ = -1;
  return exit_status(wstatus);
}

// Control paths hang off the server's root, so they work whatever base path was chosen. A null
// `body` sends no content at all, while an empty object sends "{}".
HttpReply FakeService::control(std::string_view method, std::string_view name, const nlohmann::ordered_json& body) {
  const std::string url = fmt::format("http://127.0.0.1:{}/_fake/{}", port_, name);
  return http_request(method, url, body.is_null() ? std::string() : qm::json::dump_compact(body));
}

// Only status 200 counts as success; even another 2xx code fails the test. The failure does not
// stop the test, so the result tells the caller whether to go on.
bool FakeService::control_ok(std::string_view method, std::string_view name, const nlohmann::ordered_json& body) {
  const HttpReply r = control(method, name, body);
  if (r.curl_code == CURLE_OK && r.status == 200) return true;
  ADD_FAILURE() << "stand-in control " << method << " /_fake/" << name << " failed: curl " << r.curl_code << ", status "
                << r.status << ", " << r.body;
  return false;
}

bool FakeService::add_account(const nlohmann::ordered_json& account_or_list) {
  return control_ok("POST", "accounts", account_or_list);
}

bool FakeService::push_faults(std::string_view endpoint, const nlohmann::ordered_json& faults) {
  return control_ok("POST", "faults", {{"endpoint", endpoint}, {"faults", faults}});
}

// push_faults() gets a list, so one fault {"status":503} is wrapped as [{"status":503}].
bool FakeService::push_fault(std::string_view endpoint, const nlohmann::ordered_json& fault) {
  return push_faults(endpoint, nlohmann::ordered_json::array({fault}));
}

bool FakeService::set_config(const nlohmann::ordered_json& changes) { return control_ok("POST", "config", changes); }

bool FakeService::clear_requests() { return control_ok("DELETE", "requests", nullptr); }

bool FakeService::reset() { return control_ok("POST", "reset", nullptr); }

nlohmann::ordered_json FakeService::accounts() {
  const HttpReply r = control("GET", "accounts");
  if (r.status != 200) ADD_FAILURE() << "stand-in control GET /_fake/accounts failed: " << r.body;
  return r.json();
}

// An entry without "handled_ms" adds 0: times of 1.5, none and 2 give 3.5.
double FakeService::handling_ms() {
  const HttpReply r = control("GET", "request-times");
  if (r.status != 200) ADD_FAILURE() << "stand-in control GET /_fake/request-times failed: " << r.body;
  double total = 0;
  for (const auto& t : r.json()) total += t.value("handled_ms", 0.0);
  return total;
}

std::vector<nlohmann::ordered_json> FakeService::requests() {
  const HttpReply r = control("GET", "requests");
  const auto list = r.json();
  // The array check matters because the result is built from the iterators, and an object would
  // quietly yield its member values as if they were log entries.
  if (r.status != 200 || !list.is_array()) {
    ADD_FAILURE() << "stand-in control GET /_fake/requests failed: curl " << r.curl_code << ", " << r.body;
    return {};
  }
  return {list.begin(), list.end()};
}

bool FakeService::set_sync_state(std::string_view email, std::string_view source, const nlohmann::ordered_json& state) {
  return control_ok("POST", "sync-state", {{"email", email}, {"source", source}, {"state", state}});
}

bool FakeService::add_sync_runs(std::string_view email, const nlohmann::ordered_json& runs) {
  return control_ok("POST", "sync-runs", {{"email", email}, {"runs", runs}});
}

nlohmann::ordered_json FakeService::sync_runs() { return control("GET", "sync-runs").json(); }

bool FakeService::set_sync_summary(std::string_view email, std::string_view source, std::string_view chat_ref,
                                   const nlohmann::ordered_json& summary) {
  return control_ok("POST", "sync-summary",
                    {{"email", email}, {"source", source}, {"chatRef", chat_ref}, {"summary", summary}});
}

bool FakeService::set_store_sink(bool on) { return control_ok("POST", "store-sink", {{"sink", on}}); }

bool FakeService::set_media_upload_script(const nlohmann::ordered_json& script) {
  return control_ok("POST", "media-upload", script);
}

bool FakeService::set_wa_media_upload_script(const nlohmann::ordered_json& script) {
  return control_ok("POST", "wa-media-upload", script);
}

nlohmann::ordered_json FakeService::media_uploads() {
  const HttpReply r = control("GET", "media-upload");
  if (r.status != 200) ADD_FAILURE() << "stand-in control GET /_fake/media-upload failed: " << r.body;
  return r.json();
}

nlohmann::ordered_json FakeService::records() {
  const HttpReply r = control("GET", "records");
  if (r.status != 200) ADD_FAILURE() << "stand-in control GET /_fake/records failed: " << r.body;
  return r.json();
}

nlohmann::ordered_json FakeService::imessage_store() {
  const HttpReply r = control("GET", "imessage-store");
  if (r.status != 200) ADD_FAILURE() << "stand-in control GET /_fake/imessage-store failed: " << r.body;
  return r.json();
}

// A `state` that is not an object is treated as empty. The address is written last, so it replaces
// any "email" that `state` already holds.
bool FakeService::set_gallery_state(std::string_view email, const nlohmann::ordered_json& state) {
  nlohmann::ordered_json body = state.is_object() ? state : nlohmann::ordered_json::object();
  body["email"] = std::string(email);
  return control_ok("POST", "gallery", body);
}

nlohmann::ordered_json FakeService::gallery_state() {
  const HttpReply r = control("GET", "gallery");
  if (r.status != 200) ADD_FAILURE() << "stand-in control GET /_fake/gallery failed: " << r.body;
  return r.json();
}

std::string FakeService::relative_path(const nlohmann::ordered_json& entry) const {
  const std::string path = entry.value("path", "");
  // The base path is what follows "http://127.0.0.1:PORT" in the base URL, without its last "/".
  const auto slash = base_url_.find('/', base_url_.find("//") + 2);
  const std::string prefix = slash == std::string::npos ? "" : base_url_.substr(slash, base_url_.size() - slash - 1);
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// The reply is ignored because the exit status from reap() is what counts; a process still running
// after 10 seconds is killed and gives 137. A second call returns -1.
int FakeService::shutdown() {
  if (pid_ <= 0) return -1;
  control("POST", "shutdown");
  return reap(10s);
}

}  // namespace qm::test
