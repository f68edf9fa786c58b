#pragma once
// Runs the stand-in service (`quillmere-fake-service`, see tests/fakes/service) for one test: a
// fresh scratch folder holds its port file, request log and seed state; the constructor waits until
// it listens; the destructor kills it and reaps it, so no process outlives the test.
//
//   qm::test::FakeService service({{"accounts", {{{"email", "a@b.c"}, {"password", "pw"}}}}});
//   ASSERT_TRUE(service.running()) << service.start_error();
//   client.post(service.base_url() + "v2/users/login", ...);   // "http://127.0.0.1:<port>/api/"
//   service.push_fault("v2/users/login", {{"status", 503}});
//   auto log = service.requests();                               // data requests, oldest first
//
// The program is looked up in $QM_BINARY_DIR (set for every ctest test), else in the build tree
// this test was configured in. The stand-in also dies when the thread that started it ends.
// Control calls fail the current test (ADD_FAILURE) when the stand-in refuses them.
//
// Not thread-safe: use one object from one thread (the stand-in itself serves any number of
// clients at once).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.h"

namespace qm::test {

// One plain HTTP exchange over libcurl, for tests that must see exactly what the wire does.
struct HttpReply {
  int curl_code = 0;  // CURLE_OK when an answer arrived
  long os_errno = 0;  // CURLINFO_OS_ERRNO after a failure
  long status = 0;    // 0 without an answer
  std::string body;

  // The body as JSON; null when it is not JSON.
  nlohmann::ordered_json json() const;
};

// `headers` are whole header lines ("Authorization: Bearer x"). A non-empty body is sent as
// application/json unless a Content-Type line is given. No proxy is used.
HttpReply http_request(std::string_view method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

class FakeService {
 public:
  struct Options {
    nlohmann::ordered_json state = nlohmann::ordered_json::object();  // the --state seed
    std::string base_path = "/api/";
  };

  FakeService() : FakeService(Options{}) {}
  explicit FakeService(Options options);
  explicit FakeService(nlohmann::ordered_json state) : FakeService(Options{std::move(state), "/api/"}) {}
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The program's path.
  static std::filesystem::path program();

  bool running() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  const std::string& base_url() const { return base_url_; }
  std::string url(std::string_view relative) const { return base_url_ + std::string(relative); }

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path port_file() const { return folder() / "port"; }
  std::filesystem::path request_log_file() const { return folder() / "requests.jsonl"; }

  // Control endpoints (see tests/fakes/service/control_endpoints.h).
  bool add_account(const nlohmann::ordered_json& account_or_list);
  bool push_faults(std::string_view endpoint, const nlohmann::ordered_json& faults);
  bool push_fault(std::string_view endpoint, const nlohmann::ordered_json& fault);
  bool set_config(const nlohmann::ordered_json& changes);
  bool clear_requests();
  bool reset();
  nlohmann::ordered_json accounts();
  // The data requests so far, oldest first.
  std::vector<nlohmann::ordered_json> requests();
  // The milliseconds the stand-in spent on the requests answered so far (GET /_fake/request-times).
  double handling_ms();
  // Upload endpoints (see tests/fakes/service/upload_endpoints.h): an account's sync state
  // (`source` "imessage" or "whatsapp"), the media-upload script, and what the uploads stored.
  bool set_sync_state(std::string_view email, std::string_view source, const nlohmann::ordered_json& state);
  bool set_media_upload_script(const nlohmann::ordered_json& script);
  // The WhatsApp media upload's script (keys "{message_id}|{chat_jid}").
  bool set_wa_media_upload_script(const nlohmann::ordered_json& script);
  // Sink mode of both store calls (until reset): they answer the messages' count and keep nothing.
  bool set_store_sink(bool on);
  nlohmann::ordered_json media_uploads();
  // What the iMessage store calls kept: {email: {chat: {"<message id>": {timestamp, content, received}}}}.
  nlohmann::ordered_json imessage_store();
  // Every account's stored messages, attachments, media, photos, windows and flags, as one sorted
  // document (see tests/fakes/service/records_endpoint.h).
  nlohmann::ordered_json records();
  // Gallery endpoints (see tests/fakes/service/gallery_endpoints.h): seed an account's listed asset
  // ids and connected flag ({"asset_ids": [...], "connected": bool}, each optional), and every
  // account's listed ids, flag and stored uploads.
  bool set_gallery_state(std::string_view email, const nlohmann::ordered_json& state);
  nlohmann::ordered_json gallery_state();
  // Run-history endpoints (see tests/fakes/service/sync_run_endpoints.h): seed an account's runs (as
  // if posted), every account's stored run texts, and seed one chat's summary.
  bool add_sync_runs(std::string_view email, const nlohmann::ordered_json& runs);
  nlohmann::ordered_json sync_runs();
  bool set_sync_summary(std::string_view email, std::string_view source, std::string_view chat_ref,
                        const nlohmann::ordered_json& summary);
  // A request-log entry's path below the base path: "/api/whatsapp/sync-state" -> "/whatsapp/sync-state".
  std::string relative_path(const nlohmann::ordered_json& entry) const;
  // Any control call; `name` below "/_fake/".
  HttpReply control(std::string_view method, std::string_view name, const nlohmann::ordered_json& body = nullptr);

  // Asks the stand-in to stop and waits for it; its exit status (128 + signal after a kill), or
  // -1 when it was not running.
  int shutdown();

 private:
  void start(const Options& options);
  bool control_ok(std::string_view method, std::string_view name, const nlohmann::ordered_json& body);
  // Waits for the process to end (killing it after `grace`) and returns its exit status.
  int reap(std::chrono::milliseconds grace);

  ScratchDir folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_url_;
  std::string start_error_;
};

}  // namespace qm::test
