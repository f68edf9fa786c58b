// The iMessage backfill over 10^6 generated messages in 5,000 conversations (no attachments) against a
// loopback server on 127.0.0.1 that answers 200 to every store POST, and in the same run the reference:
// the pass's own 2,000 batches (cut newest first before the clock), each written with `chunk_body` and
// posted by a bare libcurl loop to the same server, so both sides write and post the same bytes.
// Three alternating rounds; medians.
//   - BM_backfill_vs_curl: `ours_s`, `curl_s`, `vs_curl` (wall) and `ours_cpu_s`, `curl_cpu_s`,
//     `vs_curl_cpu` (whole-process CPU, the loopback server's share in both) = ours / curl (target
//     <= 1.5; CPU on a loaded machine); `write_cpu_s`, the writer alone over the same batches (in both
//     sides); `pass_rss_MiB`, the growth of the peak resident set during the pass over the resident
//     set once the input is built (target <= 64).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imessage/sync_service.h"
#include "imessage/upload_records.h"
#include "imessage/upload_service.h"
#include "net/http_client.h"
#include "support/bench_tools.h"
#include "support/fixed_tokens.h"
#include "support/loopback_store.h"
#include "support/upload_builders.h"
#include "transfer/backfill_order.h"

namespace {

constexpr std::int64_t kConversations = 5'000;
constexpr std::int64_t kPerConversation = 200;  // 10^6 messages
constexpr std::size_t kBatch = 500;
constexpr int kRounds = 3;  // alternating: ours, then the reference

// Ids interleave across the conversations, so every batch spans many of them.
std::vector<qm::imessage::UploadConversation> generate() {
  std::vector<qm::imessage::UploadConversation> convs;
  convs.reserve(kConversations);
  for (std::int64_t c = 0; c < kConversations; ++c) {
    std::vector<std::int64_t> ids;
    ids.reserve(kPerConversation);
    for (std::int64_t k = 0; k < kPerConversation; ++k) ids.push_back(k * kConversations + c + 1);
    convs.push_back(qm::test::conversation_with_ids(fmt::format("chat{}", c), ids));
  }
  return convs;
}

using Batches = std::vector<std::vector<qm::imessage::UploadConversation>>;

// The bodies the pass posts: its batches newest first, each one chunk.
Batches cut_batches(const std::vector<qm::imessage::UploadConversation>& convs) {
  const std::span<const qm::imessage::UploadConversation> all(convs);
  const auto key = [](const qm::imessage::UploadMessage& m) { return m.message_id; };
  const auto order = qm::transfer::newest_first_by(all, 0, key);
  Batches batches;
  for (std::size_t at = 0; at < order.size(); at += kBatch) {
    batches.push_back(
        qm::imessage::regroup_backfill_batch(all, std::span(order).subspan(at, std::min(kBatch, order.size() - at))));
  }
  return batches;
}

bool post_batches_with_curl(const std::string& url, const Batches& batches) {
  qm::test::CurlJsonPoster poster(url, "bench-token");
  for (const auto& batch : batches) {
    const auto body = qm::imessage::chunk_body(batch);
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
  const std::string db = fmt::format("/tmp/qm-backfill-bench-{}.db", ::getpid());
  auto upload = std::make_shared<qm::imessage::UploadService>(server.base(), *http, nullptr, nullptr, nullptr,
                                                              std::make_shared<qm::test::FixedTokens>("bench-token"));
  upload->retry_policy.sleep = nullptr;
  auto service = qm::imessage::SyncService::create(std::make_shared<qm::test::NullEvents>(), upload, db, "/bench");
  if (!service) {
    state.SkipWithError(service.error().display().c_str());
    return;
  }
  const auto convs = generate();
  const auto batches = cut_batches(convs);
  const qm::transfer::StoreWindowQuery window{std::nullopt, "2024-02-04T00:00:00+00:00", true};
  const std::string url = server.base() + "/imessages/store/windows";
  qm::test::AlternatingRuns runs;
  double write_s = 0;
  for (auto _ : state) {
    runs = qm::test::alternate_runs(
        kRounds,
        [&] {
          qm::runtime::CancellationToken token;
          return qm::imessage::backfill_sync(convs, {}, 0, *service, window, token).has_value();
        },
        [&] { return post_batches_with_curl(url, batches); });
    if (!runs.ok) {
      state.SkipWithError("the pass or the libcurl loop failed");
      break;
    }
    write_s = qm::test::timed_run([&] {
                std::size_t bytes = 0;
                for (const auto& batch : batches) bytes += qm::imessage::chunk_body(batch)->size();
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
