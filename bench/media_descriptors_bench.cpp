// The descriptors a media upload holds: 10^4 attachments of 4 KiB each sent by the iMessage
// `upload_attachments` (batches of 180, five at a time) and by the WhatsApp `upload_media` (batches of
// 200, five at a time) to the stand-in service in sink mode on 127.0.0.1, while a sampler counts
// /proc/self/fd about every half millisecond.
//   - BM_imessage_media_fds, BM_whatsapp_media_fds: `peak_fds` (the most descriptors the process
//     held during the upload), `baseline_fds` (before it) and `items`. Target: peak_fds <= 200.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imessage/failed_store.h"
#include "imessage/upload_service.h"
#include "net/http_client.h"
#include "support/bench_tools.h"
#include "support/fake_service.h"
#include "support/fixed_tokens.h"
#include "support/temp_folder.h"
#include "whatsapp/wa_upload_service.h"

namespace {

namespace fs = std::filesystem;

// At five batches at a time, 900 iMessage attachments (5 x 180) or 1,000 WhatsApp files (5 x 200)
// can be in flight, so one open file per item would far exceed the target of 200.
constexpr int kItems = 10'000;
constexpr std::size_t kItemBytes = 4096;
constexpr const char* kChat = "120363041234567890@g.us";

// Members are destroyed in reverse order: the stand-in stops before its scratch folder goes.
struct Fixture {
  qm::test::ScratchDir scratch;
  std::unique_ptr<qm::test::FakeService> service;
  std::shared_ptr<qm::imessage::UploadService> imessage;
  std::shared_ptr<qm::whatsapp::WaUploadService> whatsapp;
  std::vector<qm::imessage::AttachmentUploadItem> attachments;
  std::vector<qm::whatsapp::WaMediaWorkItem> media;
  // Empty once setup has succeeded. Otherwise the constructor returned early and both upload
  // services may still be null, so `measure` checks this before it runs an upload.
  std::string error;

  // The order matters: the service must run before sign-in, and sign-in yields the token that both
  // upload services are built with.
  Fixture() {
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < kItems; ++i) {
      const fs::path path = scratch.path() / fmt::format("IMG-{:05}.jpg", i);
      qm::test::write_noise_file(path, kItemBytes, seed);
      qm::imessage::AttachmentUploadItem item;
      // Ids run from 1 to 10,000 without repeats, which lets the benchmark compare the size of the
      // id set with the number of attachments.
      item.attachment_id = i + 1;
      item.message_id = i + 1;
      item.chat_id = "chat";
      item.file_path = path.string();
      item.filename = path.filename().string();
      item.mime_type = "image/jpeg";
      item.total_bytes = static_cast<std::int64_t>(kItemBytes);
      attachments.push_back(std::move(item));
      // Both lists point at the same files on disk. `path` is still valid here because only `item`
      // was moved from.
      media.push_back({fmt::format("m{}", i), kChat, path.string(), path.filename().string()});
    }

    service = std::make_unique<qm::test::FakeService>(
        nlohmann::ordered_json{{"accounts", {{{"email", "bench@example.org"}, {"password", "pw"}}}}});
    if (!service->running()) {
      error = "stand-in did not start: " + service->start_error();
      return;
    }
    service->set_media_upload_script({{"sink", true}});
    service->set_wa_media_upload_script({{"sink", true}});
    const auto login = qm::test::http_request("POST", service->url("v2/users/login"),
                                              R"({"email":"bench@example.org","password":"pw","device_id":"bench"})");
    // A reply without `access_token` gives an empty string, which is handled as a failed sign-in.
    const std::string token = login.json().value("access_token", "");
    if (token.empty()) {
      error = "sign-in failed: " + login.body;
      return;
    }
    auto client = qm::net::HttpClient::create();
    if (!client) {
      error = client.error().message;
      return;
    }
    std::string base_url = service->base_url();
    while (base_url.ends_with('/')) base_url.pop_back();
    const auto tokens = std::make_shared<qm::test::FixedTokens>(token);
    // Both services are given the same client and token source, so the two benchmarks share that
    // setup.
    imessage = std::make_shared<qm::imessage::UploadService>(base_url, *client, nullptr, nullptr, nullptr, tokens);
    whatsapp = std::make_shared<qm::whatsapp::WaUploadService>(base_url, *client, nullptr, nullptr, nullptr, tokens);
  }
};

// Built on the first call and kept until exit, so the second benchmark reuses the files, sign-in
// and services.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `upload` once under a sampler; the counters, or an error.
template <class F>
void measure(benchmark::State& state, F&& upload) {
  // Fetched before the timed loop, so writing the files and signing in count towards neither the
  // time nor the peak.
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  long baseline = 0;
  long peak = 0;
  for (auto _ : state) {
    // Read before the sampler exists, so nothing the sampler opens can raise the baseline.
    baseline = qm::test::open_descriptor_count();
    qm::test::DescriptorPeak sampler;
    if (!upload(f)) {
      state.SkipWithError("not every item came back confirmed");
      return;
    }
    peak = sampler.stop();
  }
  // The baseline is not subtracted: with 20 descriptors before and 90 at the peak, the counters
  // show 20 and 90.
  state.counters["peak_fds"] = static_cast<double>(peak);
  state.counters["baseline_fds"] = static_cast<double>(baseline);
  state.counters["items"] = kItems;
}

void BM_imessage_media_fds(benchmark::State& state) {
  measure(state, [](Fixture& f) {
    // Opened inside the measured call, so descriptors the store holds count towards the peak.
    auto store = qm::imessage::FailedStore::open((f.scratch.path() / "im.db").string());
    if (!store) return false;
    qm::imessage::AttachmentIdSet dedup;
    std::uint32_t streak = 0;
    const auto failed =
        f.imessage->upload_attachments(f.attachments, "/backup", nullptr, nullptr, *store, dedup, {}, streak);
    // Both conditions must hold: with 9,999 of 10,000 ids in `dedup` the run is reported as an
    // error, even if `failed` is empty.
    return failed.empty() && dedup.size() == f.attachments.size();
  });
}

void BM_whatsapp_media_fds(benchmark::State& state) {
  measure(state, [](Fixture& f) {
    auto store = qm::whatsapp::WaFailedStore::open((f.scratch.path() / "wa.db").string());
    if (!store) return false;
    qm::whatsapp::WaMediaKeySet uploaded;
    f.whatsapp->upload_media(f.media, *store, uploaded, {});
    // Success is judged by the filled set alone, which starts empty on each run.
    return uploaded.size() == f.media.size();
  });
}

// One iteration is fixed because `measure` keeps only the last iteration's counts.
BENCHMARK(BM_imessage_media_fds)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whatsapp_media_fds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
