// One iMessage attachment batch of 32 files of 2 MiB (64 MiB) sent to the stand-in service in sink
// mode on 127.0.0.1: `send_attachment_batch` against `curl -s -o /dev/null -H 'Authorization: …'`
// with the same 160 form parts, interleaved, five rounds each, in the same run.
//   - BM_batch_vs_curl: counters `ours_MiBps`, `curl_MiBps` (medians) and `vs_curl` = ours / curl.
//     Target: vs_curl >= 0.8.
//   - BM_peak_rss: growth of the process's peak resident set while sending the 64 MiB batch
//     (`batch_rss_MiB`) and one sparse 512 MiB file alone (`sparse_rss_MiB`). Target: <= 16 MiB each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imessage/attachment_batches.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "support/fake_service.h"
#include "transfer/throughput.h"

namespace {

namespace fs = std::filesystem;
using qm::imessage::AttachmentUploadItem;

constexpr int kFiles = 32;
// 2u << 20 is 2097152 bytes; 32 such files make the 64 MiB batch.
constexpr std::size_t kFileBytes = 2u << 20;
constexpr std::uint64_t kSparseBytes = 512ull << 20;
// Rounds inside a single benchmark iteration; an odd count gives median() a true middle value.
constexpr int kRounds = 5;

// Holds what both benchmarks share: the files, the running service, the signed-in token and the
// client. A non-empty error means the setup stopped or failed, and http may then be null, so
// callers test error before they send.
struct Fixture {
  fs::path root;
  std::unique_ptr<qm::test::FakeService> service;
  std::shared_ptr<qm::net::HttpClient> http;
  std::string token;
  std::string url;
  std::vector<AttachmentUploadItem> items;
  AttachmentUploadItem sparse;
  std::string error;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path; unset, empty or relative, as in TMPDIR=work,
    // it gives way to /tmp.
    std::string pattern = fmt::format("{}/qm-upload-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;

    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    std::string chunk(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (std::size_t k = 0; k < chunk.size(); k += 8) {
        // An xorshift generator fills the chunk 8 bytes at a time. The seed must not be zero, or
        // it would stay zero, and it runs on from file to file, so the files don't repeat the
        // first one's bytes. kFileBytes is a multiple of 8, so the last copy ends exactly at the
        // chunk's end.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::memcpy(chunk.data() + k, &seed, 8);
      }
      const fs::path path = root / fmt::format("IMG_{:04}.jpg", i);
      std::ofstream(path, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      AttachmentUploadItem item;
      item.attachment_id = 1000 + i;
      item.file_path = path.string();
      item.filename = path.filename().string();
      item.mime_type = "image/jpeg";
      items.push_back(std::move(item));
    }
    const fs::path sparse_path = root / "sparse.mov";
    std::ofstream(sparse_path, std::ios::binary).close();
    // Growing the empty file sets its length without writing data; it reads as zeros and, where
    // the file system supports holes, takes almost no disk space.
    fs::resize_file(sparse_path, kSparseBytes);
    sparse.attachment_id = 1;
    sparse.file_path = sparse_path.string();
    sparse.filename = "sparse.mov";
    sparse.mime_type = "video/quicktime";

    service = std::make_unique<qm::test::FakeService>(nlohmann::ordered_json{
        {"accounts", {{{"email", "bench@example.org"}, {"password", "pw"}}}}});
    if (!service->running()) {
      error = "stand-in did not start: " + service->start_error();
      return;
    }
    service->set_media_upload_script({{"sink", true}});
    const auto login = qm::test::http_request("POST", service->url("v2/users/login"),
                                              R"({"email":"bench@example.org","password":"pw","device_id":"bench"})");
    // A reply without access_token yields an empty string, which the next line turns into the
    // error the benchmarks report.
    token = login.json().value("access_token", "");
    if (token.empty()) error = "sign-in failed: " + login.body;
    url = service->url("imessages/media_upload/windows");
    auto client = qm::net::HttpClient::create();
    if (!client) {
      error = client.error().message;
      return;
    }
    http = *client;
  }
  ~Fixture() {
    service.reset();
    // With an error_code a failed removal can't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The destructor deletes root, so a copy would remove the folder while the other object still
  // used it.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

Fixture& fixture() {
  // Built on the first call, from whichever benchmark runs first, then shared; its destructor runs
  // at normal process exit.
  static Fixture f;
  return f;
}

// Seconds for one send; negative on failure.
double send_ours(Fixture& f, std::span<const AttachmentUploadItem> items) {
  // Created before the clock starts, so only the send itself is timed.
  auto counters = qm::transfer::ThroughputCounters::create();
  const auto start = std::chrono::steady_clock::now();
  const auto reply = qm::imessage::send_attachment_batch(f.url, f.token, items, *f.http, *counters);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both must hold: a reply came back, and it reports success.
  return reply && reply->success ? s : -1;
}

double send_curl(Fixture& f) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer " + f.token};
  for (const auto& item : f.items) {
    // Five parts for each file, 32 x 5 = 160 in all; the empty latitude and longitude are sent as
    // parts too.
    argv.insert(argv.end(), {"-F", fmt::format("files=@{};filename={};type={}", item.file_path, item.filename,
                                               *item.mime_type),
                             "-F", fmt::format("attachment_ids={}", item.attachment_id), "-F",
                             "filenames=" + item.filename, "-F", "latitudes=", "-F", "longitudes="});
  }
  argv.push_back(f.url);
  // The argument list is ready by now, but the time does include starting curl and waiting for it
  // to exit.
  const auto start = std::chrono::steady_clock::now();
  auto child = qm::platform::ChildProcess::spawn({argv, qm::platform::Stdio::null, qm::platform::Stdio::null,
                                                  qm::platform::Stdio::null});
  if (!child) return -1;
  const auto outcome = child->wait();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome && outcome->status == 0 ? s : -1;
}

double median(std::vector<double> v) {
  // Sorts its own copy, so the caller's order is kept. v must not be empty; with five values index
  // 2 is the third smallest.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_batch_vs_curl(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // 64 MiB, so a send that takes 2 s counts as 32 MiB/s.
  const double mib = static_cast<double>(kFiles * kFileBytes) / (1 << 20);
  std::vector<double> ours;
  std::vector<double> curl;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The two sends run one after the other, so they don't compete for the loopback or the
      // service.
      const double a = send_ours(f, f.items);
      const double b = send_curl(f);
      if (a < 0 || b < 0) {
        state.SkipWithError(a < 0 ? "send_attachment_batch failed" : "curl failed (is the curl package installed?)");
        return;
      }
      ours.push_back(mib / a);
      curl.push_back(mib / b);
    }
  }
  state.counters["ours_MiBps"] = median(ours);
  state.counters["curl_MiBps"] = median(curl);
  // A quotient of two speeds: above 1 our send is the faster one, and 0.8 means it reaches 80 % of
  // curl's rate.
  state.counters["vs_curl"] = median(ours) / median(curl);
}

// Resident set sizes of this process from /proc/self/status, in bytes: (current, peak).
std::pair<std::uint64_t, std::uint64_t> rss() {
  std::ifstream in("/proc/self/status");
  // A value stays 0 when its line is not found.
  std::uint64_t now = 0;
  std::uint64_t peak = 0;
  for (std::string line; std::getline(in, line);) {
    // The number starts after the 6 characters of the label; stoull skips the blanks and stops at
    // the unit. A line with 2048 kB gives 2097152 bytes.
    if (line.starts_with("VmRSS:")) now = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) peak = std::stoull(line.substr(6)) * 1024;
  }
  return {now, peak};
}

// Peak growth while `send` runs, in MiB; the peak is reset first (clear_refs 5).
template <class F>
double peak_growth_mib(F send) {
  // The temporary stream is flushed and closed at the end of this statement, so the reset has
  // happened before rss() reads the baseline.
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto [before, unused] = rss();
  (void)unused;
  send();
  const auto [after, peak] = rss();
  (void)after;
  // The comparison keeps the unsigned subtraction from wrapping when the peak is not above the
  // baseline. A baseline of 100 MiB and a peak of 108 give 8.
  return static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);
}

void BM_peak_rss(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  (void)send_ours(f, f.items);  // warm: connections, pools and allocator arenas exist before measuring
  double batch = 0;
  double sparse = 0;
  bool ok = true;
  for (auto _ : state) {
    // Each call resets the peak first, so the batch's peak can't hide or inflate that of the
    // sparse file. ok turns false at the first failed send and stays so.
    batch = peak_growth_mib([&] { ok &= send_ours(f, f.items) >= 0; });
    // A span of one views the item in place, so the single file takes the same path as the batch.
    sparse = peak_growth_mib([&] { ok &= send_ours(f, std::span(&f.sparse, 1)) >= 0; });
  }
  if (!ok) state.SkipWithError("send_attachment_batch failed");
  state.counters["batch_rss_MiB"] = batch;
  state.counters["sparse_rss_MiB"] = sparse;
}

}  // namespace

// One iteration is enough, as the function loops over kRounds itself.
BENCHMARK(BM_batch_vs_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// A single iteration too: a further one would overwrite both figures, not combine them.
BENCHMARK(BM_peak_rss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
