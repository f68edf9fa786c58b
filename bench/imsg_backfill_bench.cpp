// The iMessage backfill over 10^6 generated messages in 5,000 conversations (no attachments) against a
// loopback server on 127.0.0.1 that answers 200 to every store POST, and in the same run the reference:
// the same conversations written once with `chunk_body` and posted in 2,000 equal parts by a bare
// libcurl loop to the same server.
//   - BM_backfill_vs_curl: `ours_s`, `curl_s`, `vs_curl` = ours / curl (target <= 1.5) and
//     `pass_rss_MiB`, the growth of the peak resident set during the pass over the resident set once
//     the input is built (target <= 64).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/upload_builders.h"
#include "upload/sync_service.h"
#include "upload/upload_records.h"
#include "upload/upload_service.h"

namespace {

constexpr std::int64_t kConversations = 5'000;
constexpr std::int64_t kPerConversation = 200;  // 10^6 messages
constexpr std::size_t kReferenceParts = 2'000;

class NullEvents final : public qm::runtime::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

// A fixed token: the bench measures the store calls, not the sign-in.
class FixedToken final : public qm::upload::TokenAccess {
 public:
  std::expected<std::string, qm::AuthError> ensure_valid_token() override { return std::string("bench-token"); }
  std::expected<qm::auth::TokenSession, qm::AuthError> refresh_locked(std::optional<std::string>, bool) override {
    return std::unexpected(qm::AuthError::NoSession());
  }
  std::expected<qm::auth::TokenSession, qm::AuthError> force_refresh_token(std::optional<std::string>) override {
    return std::unexpected(qm::AuthError::NoSession());
  }
};

struct StoreServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<std::uint64_t> posts{0};

  StoreServer() {
    server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      posts.fetch_add(1);
      res.set_content(R"({"stored":0})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StoreServer() {
    server.stop();
    thread.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/api", port); }
};

// Resident set of this process from /proc/self/status, in bytes: (current, peak).
std::pair<std::uint64_t, std::uint64_t> rss() {
  std::ifstream in("/proc/self/status");
  std::uint64_t now = 0;
  std::uint64_t peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) now = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) peak = std::stoull(line.substr(6)) * 1024;
  }
  return {now, peak};
}

// Ids interleave across the conversations, so every batch spans many of them.
std::vector<qm::parse::UploadConversation> generate() {
  std::vector<qm::parse::UploadConversation> convs;
  convs.reserve(kConversations);
  for (std::int64_t c = 0; c < kConversations; ++c) {
    std::vector<std::int64_t> ids;
    ids.reserve(kPerConversation);
    for (std::int64_t k = 0; k < kPerConversation; ++k) ids.push_back(k * kConversations + c + 1);
    convs.push_back(qm::test::conversation_with_ids(fmt::format("chat{}", c), ids));
  }
  return convs;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Seconds for the whole loop; negative on failure.
double post_with_curl(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const std::size_t part = (body.size() + kReferenceParts - 1) / kReferenceParts;
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < body.size() && ok; at += part) {
    const std::size_t n = std::min(part, body.size() - at);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data() + at);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
    long status = 0;
    ok = curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok ? s : -1;
}

void BM_backfill_vs_curl(benchmark::State& state) {
  StoreServer server;
  if (server.port <= 0) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  auto http = qm::net::HttpClient::create();
  if (!http) {
    state.SkipWithError(http.error().c_str());
    return;
  }
  const std::string db = fmt::format("/tmp/qm-backfill-bench-{}.db", ::getpid());
  auto upload = std::make_shared<qm::upload::UploadService>(server.base(), *http, nullptr, nullptr, nullptr,
                                                            std::make_shared<FixedToken>());
  upload->retry_policy.sleep = nullptr;
  auto service = qm::upload::SyncService::create(std::make_shared<NullEvents>(), nullptr, upload, db, "/bench");
  if (!service) {
    state.SkipWithError(service.error().display().c_str());
    return;
  }
  const auto convs = generate();
  const qm::upload::StoreWindowQuery window{std::nullopt, "2024-02-04T00:00:00+00:00", true};
  double ours = 0;
  double growth_mib = 0;
  double reference = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = rss().first;
    qm::runtime::CancellationToken token;
    const auto start = std::chrono::steady_clock::now();
    const auto result = qm::upload::backfill_sync(convs, {}, 0, *service, window, token);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto peak = rss().second;
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    growth_mib = static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);

    const auto body = qm::upload::chunk_body(convs);
    reference = post_with_curl(server.base() + "/imessages/store/windows", *body);
    if (reference < 0) {
      state.SkipWithError("the libcurl loop failed");
      break;
    }
  }
  std::remove(db.c_str());
  state.counters["ours_s"] = ours;
  state.counters["curl_s"] = reference;
  state.counters["vs_curl"] = reference > 0 ? ours / reference : 0;
  state.counters["pass_rss_MiB"] = growth_mib;
  state.counters["store_posts"] = static_cast<double>(server.posts.load());
}

BENCHMARK(BM_backfill_vs_curl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
