// The iMessage backfill over 10^6 generated messages in 5,000 conversations (no attachments) against a
// loopback server on 127.0.0.1 that answers 200 to every store POST, and in the same run the reference:
// the same conversations written once with `chunk_body` and posted in 2,000 equal parts by a bare
// libcurl loop to the same server.
//   - BM_backfill_vs_curl: `ours_s`, `curl_s`, `vs_curl` = ours / curl (target <= 1.5) and
//     `pass_rss_MiB`, the growth of the peak resident set during the pass over the resident set once
//     the input is built (target <= 64).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/bench_tools.h"
#include "support/fixed_tokens.h"
#include "support/loopback_store.h"
#include "support/upload_builders.h"
#include "upload/sync_service.h"
#include "upload/upload_records.h"
#include "upload/upload_service.h"

namespace {

constexpr std::int64_t kConversations = 5'000;
constexpr std::int64_t kPerConversation = 200;  // 10^6 messages
constexpr std::size_t kReferenceParts = 2'000;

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

// Seconds for the whole loop; negative on failure.
double post_with_curl(const std::string& url, const std::string& body) {
  qm::test::CurlJsonPoster poster(url, "bench-token");
  const std::size_t part = (body.size() + kReferenceParts - 1) / kReferenceParts;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < body.size(); at += part) {
    if (!poster.post(std::string_view(body).substr(at, std::min(part, body.size() - at)))) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_backfill_vs_curl(benchmark::State& state) {
  qm::test::LoopbackStoreServer server;
  if (server.port() <= 0) {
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
                                                            std::make_shared<qm::test::FixedTokens>("bench-token"));
  upload->retry_policy.sleep = nullptr;
  auto service = qm::upload::SyncService::create(std::make_shared<qm::test::NullEvents>(), nullptr, upload, db, "/bench");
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
    const long before = qm::test::resident_kib();
    qm::runtime::CancellationToken token;
    const auto start = std::chrono::steady_clock::now();
    const auto result = qm::upload::backfill_sync(convs, {}, 0, *service, window, token);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = qm::test::peak_rss_kib();
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    growth_mib = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;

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
  state.counters["store_posts"] = static_cast<double>(server.posts());
}

BENCHMARK(BM_backfill_vs_curl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
