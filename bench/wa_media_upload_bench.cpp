// The WhatsApp media upload of 300 files of 1 MiB and 3 sparse files of 30 MiB (15 batches) to the
// stand-in service in sink mode on 127.0.0.1 (bodies neither hashed nor kept, every key confirmed):
// `upload_media` against the same batches posted by `curl -s -o /dev/null -F …` processes, five at
// a time, interleaved, three rounds each, in the same run.
//   - BM_media_vs_curl: `ours_s`, `curl_s` (medians) and `vs_curl` = ours / curl. Target: <= 1.3.
//   - BM_peak_rss: growth of the process's peak resident set during one upload after a warm one
//     (`upload_rss_MiB`). Target: <= 16.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "platform/child_process.h"
#include "support/bench_tools.h"
#include "support/fake_service.h"
#include "support/fixed_tokens.h"
#include "whatsapp/wa_upload_service.h"

namespace {

namespace fs = std::filesystem;
using qm::whatsapp::WaMediaWorkItem;

// One upload carries 300 x 1 MiB + 3 x 30 MiB = 390 MiB of file content.
constexpr int kSmallFiles = 300;
constexpr std::size_t kSmallBytes = 1u << 20;
constexpr int kSparseFiles = 3;
constexpr std::uint64_t kSparseBytes = 30ull << 20;
constexpr int kRounds = 3;
constexpr std::size_t kCurlAtOnce = 5;
constexpr const char* kChat = "120363041234567890@g.us";

struct Fixture {
  fs::path root;
  std::unique_ptr<qm::test::FakeService> service;
  std::shared_ptr<qm::whatsapp::WaUploadService> upload;
  std::unique_ptr<qm::whatsapp::WaFailedStore> store;
  std::string token;
  std::string url;
  std::vector<WaMediaWorkItem> items;
  std::vector<std::vector<WaMediaWorkItem>> batches;
  std::string error;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path; otherwise /tmp is used. mkdtemp overwrites
    // the six X in place, which is why the pattern is a mutable string.
    std::string pattern = fmt::format("{}/qm-wa-media-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;

    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < kSmallFiles; ++i) {
      const fs::path path = root / fmt::format("IMG-{:04}.jpg", i);
      qm::test::write_noise_file(path, kSmallBytes, seed);
      items.push_back({fmt::format("m{}", i), kChat, path.string(), path.filename().string()});
    }
    for (int i = 0; i < kSparseFiles; ++i) {
      const fs::path path = root / fmt::format("VID-{}.mp4", i);
      // resize_file needs an existing file, so an empty one is created first. Growing it leaves a
      // hole that reads as zeros and takes almost no disk space where the file system supports
      // sparse files.
      std::ofstream(path, std::ios::binary).close();
      fs::resize_file(path, kSparseBytes);
      items.push_back({fmt::format("v{}", i), kChat, path.string(), path.filename().string()});
    }
    batches = qm::whatsapp::batch_media_items(items);

    service = std::make_unique<qm::test::FakeService>(nlohmann::ordered_json{
        {"accounts", {{{"email", "bench@example.org"}, {"password", "pw"}}}}});
    if (!service->running()) {
      error = "stand-in did not start: " + service->start_error();
      return;
    }
    service->set_wa_media_upload_script({{"sink", true}});
    const auto login = qm::test::http_request("POST", service->url("v2/users/login"),
                                              R"({"email":"bench@example.org","password":"pw","device_id":"bench"})");
    // A reply without the key yields an empty token, which is reported as a failed sign-in. The
    // same token later serves both sides: FixedTokens for the uploader and the Authorization
    // header for curl.
    token = login.json().value("access_token", "");
    if (token.empty()) error = "sign-in failed: " + login.body;
    url = service->url("whatsapp/media_upload");
    auto client = qm::net::HttpClient::create();
    if (!client) {
      error = client.error().message;
      return;
    }
    std::string base_url = service->base_url();
    while (base_url.ends_with('/')) base_url.pop_back();
    upload = std::make_shared<qm::whatsapp::WaUploadService>(base_url, *client, nullptr, nullptr, nullptr,
                                                             std::make_shared<qm::test::FixedTokens>(token));
    // The database lives under root, so the destructor's remove_all takes it along with the media
    // files.
    auto opened = qm::whatsapp::WaFailedStore::open((root / "quillmere.db").string());
    if (!opened) {
      error = opened.error().display();
      return;
    }
    store = std::make_unique<qm::whatsapp::WaFailedStore>(std::move(*opened));
  }
  // Stops the service before the folder goes. remove_all gets an error_code because an exception
  // leaving a destructor would end the process.
  ~Fixture() {
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

// Built by whichever benchmark asks first, outside its timed loop, and destroyed at normal exit,
// which removes the temporary folder.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Seconds for one upload of every item; negative when not every key came back confirmed.
double upload_ours(Fixture& f) {
  // A fresh set per call, so the final count shows what this upload confirmed and nothing from an
  // earlier round. The 303 items have distinct message ids (m0 to m299, v0 to v2), so success
  // means 303 keys.
  qm::whatsapp::WaMediaKeySet uploaded;
  const auto start = std::chrono::steady_clock::now();
  f.upload->upload_media(f.items, *f.store, uploaded, {});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return uploaded.size() == f.items.size() ? s : -1;
}

bool curl_batch(const Fixture& f, const std::vector<WaMediaWorkItem>& batch) {
  // With -f, curl exits non-zero on an HTTP status of 400 or above; without it a refused batch
  // would count as posted.
  std::vector<std::string> argv = {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + f.token};
  for (const auto& item : batch) {
    const char* type = item.filename.ends_with(".mp4") ? "video/mp4" : "image/jpeg";
    // Each file adds four form fields. They repeat in batch order, so the nth message_ids,
    // chat_jids and filenames values belong to the nth file.
    argv.insert(argv.end(), {"-F", fmt::format("files=@{};filename={};type={}", item.file_path, item.filename, type),
                             "-F", "message_ids=" + item.message_id, "-F", "chat_jids=" + item.chat_jid, "-F",
                             "filenames=" + item.filename});
  }
  argv.push_back(f.url);
  auto child = qm::platform::ChildProcess::spawn({argv, qm::platform::Stdio::null, qm::platform::Stdio::null,
                                                  qm::platform::Stdio::null});
  if (!child) return false;
  const auto outcome = child->wait();
  return outcome && outcome->status == 0;
}

// Seconds for the same batches by curl processes, five at a time; negative on failure.
double upload_curl(const Fixture& f) {
  // Shared work counter: the post-increment hands each batch index to exactly one worker. With 15
  // batches, the five workers start on 0 to 4, and whoever finishes first takes 5. A claim past
  // the end stops that worker.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  const auto start = std::chrono::steady_clock::now();
  {
    // The jthread destructors join at the end of this block, so the clock below is read after the
    // last curl has exited, and the captured references outlive their users.
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < kCurlAtOnce; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < f.batches.size(); i = next++) {
          if (!curl_batch(f, f.batches[i])) ok = false;
        }
      });
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? s : -1;
}

void BM_media_vs_curl(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<double> ours;
  std::vector<double> curl;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Rounds 0 and 2 run our side first and round 1 runs curl first, so neither side has the
      // same position each time.
      const bool ours_first = round % 2 == 0;
      double a = 0;
      double b = 0;
      if (ours_first) a = upload_ours(f);
      b = upload_curl(f);
      if (!ours_first) a = upload_ours(f);
      // Leaves before the -1 of a failed run can enter the medians.
      if (a < 0 || b < 0) {
        state.SkipWithError(a < 0 ? "upload_media left keys unconfirmed" : "curl failed (is the curl package installed?)");
        return;
      }
      ours.push_back(a);
      curl.push_back(b);
    }
  }
  state.counters["ours_s"] = qm::test::median(ours);
  state.counters["curl_s"] = qm::test::median(curl);
  // Ratio of the two medians, not the median of per-round ratios: ours 2, 3, 4 and curl 2, 2, 3
  // give 3 / 2 = 1.5.
  state.counters["vs_curl"] = qm::test::median(ours) / qm::test::median(curl);
  state.counters["batches"] = static_cast<double>(f.batches.size());
}

void BM_peak_rss(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  (void)upload_ours(f);  // warm: connections, pools and allocator arenas exist before measuring
  double growth = 0;
  bool ok = true;
  for (auto _ : state) {
    // Resets the peak to the current resident size. It has to come after the warm upload and
    // before the reading of before, or the peak would still hold the earlier run's maximum.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = qm::test::resident_kib();
    ok &= upload_ours(f) >= 0;
    const long peak = qm::test::peak_rss_kib();
    // The two figures are separate readings, so a peak at or below the start counts as zero
    // growth.
    growth = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  }
  if (!ok) state.SkipWithError("upload_media left keys unconfirmed");
  state.counters["upload_rss_MiB"] = growth;
}

}  // namespace

// Wall time is reported because much of the work happens in child processes and other threads,
// which this thread's CPU time would miss. One iteration is enough: the rounds are looped inside.
BENCHMARK(BM_media_vs_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_peak_rss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
