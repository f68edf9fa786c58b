// The iMessage forward filter over 10^6 parsed messages in 2,000 chats (a cursor and 3 complete windows
// each, one attachment per 10 messages), built in memory, against a reference pass in the same run
// that makes one hash lookup per message on the same keys (the chat identifier in the cursor map).
//   - BM_filter_vs_lookup: `filter_ms`, `reference_ms` (thread CPU, medians), `ratio` (median of the
//     per-iteration ratios; target <= 3) and `filter_rss_MiB`, the growth of the peak resident set
//     during the filter over the resident set once its input is in hand (target <= 64).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "log/filter.h"
#include "log/log.h"
#include "support/bench_tools.h"
#include "sync/forward_filter.h"

namespace {

using qm::sync::CompleteWindows;
using qm::sync::CursorMap;

constexpr std::int64_t kChats = 2'000;
constexpr std::int64_t kMessages = 1'000'000;
constexpr std::int64_t kPerChat = kMessages / kChats;
constexpr std::int64_t kAttachmentEvery = 10;
const std::chrono::sys_seconds kFirstDay{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1}};

struct Input {
  qm::imessage::SmsParseResult parsed;
  CursorMap cursors;
  CompleteWindows windows;
};

// Messages interleave across the chats, one a minute; each chat's cursor sits at its 300th message and
// its windows cover three stretches below it with gaps between them.
Input generate() {
  Input in;
  for (std::int64_t c = 1; c <= kChats; ++c) {
    const std::string id = fmt::format("+1555{:07}", c);
    in.parsed.chats.push_back({c, id, std::nullopt, 0, {}});
    in.parsed.handles.push_back({c, id});
  }
  in.parsed.messages.reserve(kMessages);
  for (std::int64_t row = 1; row <= kMessages; ++row) {
    qm::imessage::SmsMessage m;
    m.rowid = row;
    m.chat_id = (row - 1) % kChats + 1;
    m.handle_id = *m.chat_id;
    m.date = kFirstDay + std::chrono::minutes(row);
    if (row % kAttachmentEvery == 0) {
      m.attachment_ids.push_back(row);
      qm::imessage::AttachmentDto a;
      a.rowid = row;
      a.filename = "IMG.JPG";
      in.parsed.attachments.push_back(std::move(a));
    }
    in.parsed.messages.push_back(std::move(m));
  }
  const auto at_row = [](std::int64_t row) { return qm::time::WideInstant{kFirstDay + std::chrono::minutes(row)}; };
  for (const auto& chat : in.parsed.chats) {
    const std::int64_t cursor = 300 * kChats + chat.rowid;
    in.cursors.emplace(chat.chat_identifier, cursor);
    auto& list = in.windows[chat.chat_identifier];
    for (std::int64_t w = 0; w < 3; ++w) {
      list.emplace_back(at_row(w * 100 * kChats), at_row((w * 100 + 80) * kChats));
    }
  }
  return in;
}

// One lookup of each message's chat identifier in the cursor map; the count keeps it from being
// optimised away.
std::int64_t reference_pass(const Input& in) {
  std::int64_t above = 0;
  for (const auto& m : in.parsed.messages) {
    const auto& chat = in.parsed.chats[static_cast<std::size_t>(*m.chat_id - 1)];
    const auto it = in.cursors.find(chat.chat_identifier);
    above += it != in.cursors.end() && m.rowid > it->second;
  }
  return above;
}

std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_filter_vs_lookup(benchmark::State& state) {
  qm::log::set_filter(*qm::log::Filter::parse("warn"));  // the filter's log line is not what is measured
  const Input in = generate();
  const std::unordered_set<std::int64_t> none;
  std::vector<double> filters, references, ratios;
  double growth_mib = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    qm::imessage::SmsParseResult parsed = in.parsed;  // the filter works in place
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = rss_bytes();
    const double t0 = qm::test::thread_cpu_ms();
    qm::sync::apply_last_id_filter(parsed, in.cursors, in.windows, none, none);
    const double filter_ms = qm::test::thread_cpu_ms() - t0;
    const auto peak = static_cast<std::uint64_t>(qm::test::peak_rss_kib()) * 1024;
    growth_mib = std::max(growth_mib, static_cast<double>(peak > before ? peak - before : 0) / (1 << 20));
    kept = parsed.messages.size();

    const double t1 = qm::test::thread_cpu_ms();
    benchmark::DoNotOptimize(reference_pass(in));
    const double reference_ms = qm::test::thread_cpu_ms() - t1;
    filters.push_back(filter_ms);
    references.push_back(reference_ms);
    ratios.push_back(filter_ms / reference_ms);
    state.SetIterationTime((filter_ms + reference_ms) / 1e3);
  }
  const double ratio = qm::test::median(ratios);
  state.counters["filter_ms"] = qm::test::median(filters);
  state.counters["reference_ms"] = qm::test::median(references);
  state.counters["ratio"] = ratio;
  state.counters["ratio_target"] = 3;
  state.counters["filter_rss_MiB"] = growth_mib;
  state.counters["rss_target_MiB"] = 64;
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["met"] = ratio <= 3 && growth_mib <= 64 ? 1 : 0;
}

BENCHMARK(BM_filter_vs_lookup)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
