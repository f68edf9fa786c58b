// The WhatsApp backfill over 10^6 generated messages in 5,000 conversations (no media) against a
// loopback server on 127.0.0.1 that answers 200 to every POST, and in the same run the reference: the
// pass's own 2,000 batches of 500 messages (cut before the clock), each written with the `WaExport`
// writer and posted by a bare libcurl loop to the same server. Three alternating rounds; medians.
//   - BM_backfill_vs_curl: `ours_s`, `curl_s`, `vs_curl` (wall) and `ours_cpu_s`, `curl_cpu_s`,
//     `vs_curl_cpu` (whole-process CPU, the loopback server's share in both) = ours / curl (target
//     <= 1.5; CPU on a loaded machine); `write_cpu_s`, the writer alone over the same batches (in both
//     sides); `pass_rss_MiB`, the growth of the peak resident set during the pass over the resident
//     set once the input is built (target <= 64).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/bench_tools.h"
#include "support/fixed_tokens.h"
#include "support/loopback_store.h"
#include "transfer/backfill_order.h"
#include "whatsapp/wa_sync_service.h"

namespace {

constexpr std::int64_t kWaConversations = 5'000;
constexpr std::int64_t kWaPerConversation = 200;  // 10^6 messages
constexpr std::size_t kWaBatch = 500;
constexpr int kWaRounds = 3;  // alternating: ours, then the reference

// z_pk values interleave across the conversations, so every batch spans many of them.
std::vector<qm::whatsapp::WaConversation> generate() {
  std::vector<qm::whatsapp::WaConversation> convs(kWaConversations);
  for (std::int64_t c = 0; c < kWaConversations; ++c) {
    auto& conv = convs[static_cast<std::size_t>(c)];
    conv.chat_id = fmt::format("49151{:07}@s.whatsapp.net", c);
    conv.name = fmt::format("Chat {}", c);
    conv.messages.reserve(kWaPerConversation);
    for (std::int64_t k = 0; k < kWaPerConversation; ++k) {
      qm::whatsapp::WaMessage m;
      m.z_pk = k * kWaConversations + c + 1;
      m.message_id = fmt::format("3EB0{:012X}", m.z_pk);
      m.sender = conv.chat_id;
      m.timestamp = "2024-01-01T00:00:00+00:00";
      m.content = fmt::format("message {}", m.z_pk);
      conv.messages.push_back(std::move(m));
    }
  }
  return convs;
}

using WaBatches = std::vector<std::vector<qm::whatsapp::WaConversation>>;

// The bodies the pass posts: its batches newest first by z_pk, each one chunk.
WaBatches cut_wa_batches(const std::vector<qm::whatsapp::WaConversation>& convs) {
  const std::span<const qm::whatsapp::WaConversation> all(convs);
  const auto wa_zpk = [](const qm::whatsapp::WaMessage& m) { return m.z_pk; };
  const auto order = qm::transfer::newest_first_by(all, 0, wa_zpk);
  WaBatches batches;
  for (std::size_t at = 0; at < order.size(); at += kWaBatch) {
    const std::size_t n = std::min(kWaBatch, order.size() - at);
    batches.push_back(qm::transfer::regroup_batch_by(all, std::span(order).subspan(at, n), wa_zpk));
  }
  return batches;
}

bool post_batches_with_curl(const std::string& url, const WaBatches& batches, const qm::whatsapp::WaSyncRange& range) {
  qm::test::CurlJsonPoster poster(url, "bench-token");
  for (const auto& batch : batches) {
    const auto body = qm::whatsapp::export_json(qm::whatsapp::WaExport{batch, range});
    if (!body || !poster.post(*body)) return false;
  }
  return true;
}

void BM_backfill_vs_curl(benchmark::State& state) {
  qm::test::LoopbackStoreServer server;
  if (server.port() <= 0) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  auto http = qm::net::HttpClient::create();
  if (!http) {
    state.SkipWithError(http.error().message.c_str());
    return;
  }
  const std::string db = fmt::format("/tmp/qm-wa-backfill-bench-{}.db", ::getpid());
  auto upload = std::make_shared<qm::whatsapp::WaUploadService>(server.base(), *http, nullptr, nullptr, nullptr,
                                                                std::make_shared<qm::test::FixedTokens>("bench-token"));
  upload->retry_policy.sleep = nullptr;
  auto service = qm::whatsapp::open_wa_failed_store(std::make_shared<qm::test::NullEvents>(), upload, db);
  if (!service) {
    state.SkipWithError(service.error().display().c_str());
    return;
  }
  const auto convs = generate();
  const auto batches = cut_wa_batches(convs);
  const qm::whatsapp::WaSyncRange range{"2023-01-01T00:00:00+00:00", "2024-02-04T00:00:00+00:00", false};
  const std::string url = server.base() + "/whatsapp/store";
  qm::test::AlternatingRuns runs;
  double write_s = 0;
  for (auto _ : state) {
    runs = qm::test::alternate_runs(
        kWaRounds,
        [&] {
          qm::runtime::CancellationToken token;
          return qm::whatsapp::run_wa_backfill_upload(convs, 0, *service, range, token).has_value();
        },
        [&] { return post_batches_with_curl(url, batches, range); });
    if (!runs.ok) {
      state.SkipWithError("the pass or the libcurl loop failed");
      break;
    }
    write_s = qm::test::timed_run([&] {
                std::size_t bytes = 0;
                for (const auto& batch : batches) bytes += qm::whatsapp::export_json({batch, range})->size();
                benchmark::DoNotOptimize(bytes);
                return true;
              }).cpu_s;
  }
  std::remove(db.c_str());
  for (const auto& [name, value] : qm::test::versus_reference(runs.ours, runs.reference)) state.counters[name] = value;
  state.counters["write_cpu_s"] = write_s;
  state.counters["pass_rss_MiB"] = runs.ours_peak_growth_mib;
  state.counters["store_posts"] = static_cast<double>(server.posts());
}

BENCHMARK(BM_backfill_vs_curl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
