// One gallery batch of 10 photos of 40 MiB (400 MiB) posted to the stand-in service on 127.0.0.1
// (which hashes every file part as it arrives): `GalleryUploadService::upload_batch_attempt` against
// `curl -s -o /dev/null -H 'Authorization: …' -F …` with the same 53 form parts, interleaved, three
// rounds each, in the same run.
//   - `vs_curl`: median wall time, ours / curl. Target <= 1.3.
//   - `peak_rss_growth_MiB`: how far this process's peak resident set rose during one of our batches
//     (peak reset through /proc/self/clear_refs first). Target <= 64 MiB, which only streamed bodies meet.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gallery/gallery_upload_service.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "support/fake_service.h"

namespace {

namespace fs = std::filesystem;

// With 40 MiB per photo this makes a 400 MiB batch, and both clients send the same files. The
// photo size has to stay a multiple of 8, because the fill loop in GalleryBench copies eight bytes
// at a time.
constexpr int kGalleryPhotos = 10;
constexpr std::size_t kGalleryPhotoBytes = 40u << 20;
// An odd number of rounds makes the middle element after sorting the true median: with 3 rounds
// that is index 3 / 2 = 1.
constexpr int kGalleryRounds = 3;

// The bench's fixed token, in place of a session.
class BenchTokens final : public qm::transfer::TokenAccess {
 public:
  explicit BenchTokens(std::string token) : token_(std::move(token)) {}
  // Hands out the one token from the bench's sign-in. The two refresh methods below answer
  // NoSession, so a batch that needed a new token could not obtain one here.
  std::expected<std::string, qm::error::AuthError> ensure_valid_token() override { return token_; }
  std::expected<qm::auth::TokenSession, qm::error::AuthError> refresh_locked(std::optional<std::string>,
                                                                             bool) override {
    return std::unexpected(qm::error::AuthError::NoSession());
  }
  std::expected<qm::auth::TokenSession, qm::error::AuthError> force_refresh_token(std::optional<std::string>) override {
    return std::unexpected(qm::error::AuthError::NoSession());
  }

 private:
  std::string token_;
};

struct GalleryBench {
  fs::path root;
  std::unique_ptr<qm::test::FakeService> service;
  std::unique_ptr<qm::gallery::GalleryUploadService> client;
  std::string token;
  std::vector<qm::gallery::GalleryAsset> photos;
  std::string error;

  GalleryBench() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qm-gallery-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    // mkdtemp writes the chosen name over the X characters of `pattern`, which is why it gets the
    // string's own buffer and why `root` is set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;

    // State of a xorshift generator. It must not be zero, since shifts and XORs of zero stay zero.
    // It runs on from one photo to the next, so the files differ while each run produces the same
    // bytes.
    std::uint64_t seed = 0x2545f4914f6cdd1dULL;
    std::string bytes(kGalleryPhotoBytes, '\0');
    for (int i = 0; i < kGalleryPhotos; ++i) {
      for (std::size_t k = 0; k < bytes.size(); k += 8) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::memcpy(bytes.data() + k, &seed, 8);
      }
      const fs::path path = root / fmt::format("IMG_{:04}.HEIC", i);
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      qm::gallery::GalleryAsset photo;
      photo.asset_id = fmt::format("ASSET-{:04}", i);
      photo.filename = path.filename().string();
      photo.taken_at = "2023-06-01T12:00:00.000";
      photo.latitude = 52.52;
      photo.longitude = 13.405;
      photo.file_path = path.string();
      photos.push_back(std::move(photo));
    }

    service = std::make_unique<qm::test::FakeService>(
        nlohmann::ordered_json{{"accounts", {{{"email", "bench@example.org"}, {"password", "pw"}}}}});
    if (!service->running()) {
      error = "stand-in did not start: " + service->start_error();
      return;
    }
    const auto login = qm::test::http_request("POST", service->url("v2/users/login"),
                                              R"({"email":"bench@example.org","password":"pw","device_id":"bench"})");
    // A reply without the field gives an empty string, which the next check turns into a setup
    // error showing the reply body.
    token = login.json().value("access_token", "");
    if (token.empty()) {
      error = "sign-in failed: " + login.body;
      return;
    }
    auto http = qm::net::HttpClient::create();
    if (!http) {
      error = http.error().message;
      return;
    }
    client = std::make_unique<qm::gallery::GalleryUploadService>(*http, service->base_url(), nullptr, nullptr,
                                                                 qm::gallery::GalleryUploadOptions{},
                                                                 std::make_shared<BenchTokens>(token));
  }
  // Stops the client before the service it talks to, and both before their files go. Without the
  // explicit resets the members would outlive this body, and the folder would be removed under a
  // running service. The error_code overload keeps a failed removal from throwing out of a
  // destructor.
  ~GalleryBench() {
    client.reset();
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  GalleryBench(const GalleryBench&) = delete;
  GalleryBench& operator=(const GalleryBench&) = delete;
};

// Built on first use and kept until the process exits, so the files are written and the sign-in is
// made once.
GalleryBench& gallery_bench() {
  static GalleryBench b;
  return b;
}

double gallery_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for one batch; negative on failure.
double post_ours(GalleryBench& b) {
  const auto start = std::chrono::steady_clock::now();
  const auto reply = b.client->upload_batch_attempt(b.photos, kGalleryPhotos, kGalleryPhotos, true);
  return reply ? gallery_seconds_since(start) : -1;
}

// Builds the same form as our client: five parts for each of 10 photos plus three closing fields,
// 53 in all. The arguments are ready before the clock starts, but the time does include starting
// the curl process. Returns -1 when curl cannot start or fails.
double post_curl(GalleryBench& b) {
  // With -f curl exits non-zero on an HTTP error status, so exit status 0 below also means that
  // the service accepted the batch.
  std::vector<std::string> argv = {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + b.token};
  for (const auto& photo : b.photos) {
    const std::string name = qm::gallery::upload_file_name(photo.filename, "image/heic", photo.asset_id);
    argv.insert(argv.end(), {"-F", fmt::format("upload_images=@{};filename={};type=image/heic", *photo.file_path, name),
                             "-F", "taken_dates=" + qm::gallery::taken_date_for_upload(photo.taken_at), "-F",
                             "asset_id=" + photo.asset_id, "-F", "latitude=52.52", "-F", "longitude=13.405"});
  }
  argv.insert(argv.end(), {"-F", "sync_progress=completed", "-F", fmt::format("upload_count={}", kGalleryPhotos), "-F",
                           fmt::format("total_count={}", kGalleryPhotos)});
  argv.push_back(b.service->url("gallery/upload_with_status"));
  const auto start = std::chrono::steady_clock::now();
  auto child = qm::platform::ChildProcess::spawn(
      {argv, qm::platform::Stdio::null, qm::platform::Stdio::null, qm::platform::Stdio::null});
  if (!child) return -1;
  const auto outcome = child->wait();
  return outcome && outcome->status == 0 ? gallery_seconds_since(start) : -1;
}

// This process's resident set (VmRSS) or its peak (VmHWM), in bytes.
std::uint64_t gallery_rss(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // `field` includes the colon. stoull skips the blanks after it and stops before the unit, so
    // "VmRSS:   2048 kB" gives 2048 * 1024 bytes. A field that is not found gives 0.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

void BM_gallery_batch_vs_curl(benchmark::State& state) {
  auto& b = gallery_bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  if (post_ours(b) < 0) {  // warm: the connection, the pools and the allocator's arenas exist before measuring
    state.SkipWithError("upload_batch_attempt failed");
    return;
  }
  std::vector<double> ours;
  std::vector<double> curl;
  double growth_mib = 0;
  for (auto _ : state) {
    for (int round = 0; round < kGalleryRounds; ++round) {
      // The temporary stream closes at the end of this statement, so the peak is reset before the
      // baseline is read on the next line.
      std::ofstream("/proc/self/clear_refs") << "5";
      const std::uint64_t before = gallery_rss("VmRSS:");
      const double a = post_ours(b);
      const std::uint64_t peak = gallery_rss("VmHWM:");
      // The comparison guards the unsigned subtraction, which would wrap to a huge number if the
      // peak read lower than the baseline. The worst round is kept, not the median.
      growth_mib = std::max(growth_mib, static_cast<double>(peak > before ? peak - before : 0) / (1 << 20));
      const double c = post_curl(b);
      if (a < 0 || c < 0) {
        state.SkipWithError(a < 0 ? "upload_batch_attempt failed" : "curl failed (is the curl package installed?)");
        return;
      }
      ours.push_back(a);
      curl.push_back(c);
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(curl.begin(), curl.end());
  // 10 * 40 MiB gives 400, the payload behind the throughput counter; form fields and headers are
  // not counted.
  const double mib = static_cast<double>(kGalleryPhotos * kGalleryPhotoBytes) / (1 << 20);
  state.counters["ours_s"] = ours[ours.size() / 2];
  state.counters["curl_s"] = curl[curl.size() / 2];
  state.counters["ours_MiBps"] = mib / ours[ours.size() / 2];
  state.counters["vs_curl"] = ours[ours.size() / 2] / curl[curl.size() / 2];
  state.counters["peak_rss_growth_MiB"] = growth_mib;
}

}  // namespace

// One iteration is enough because the rounds loop does the repeating. The time the framework
// prints covers both clients together, so compare them by the counters.
BENCHMARK(BM_gallery_batch_vs_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
