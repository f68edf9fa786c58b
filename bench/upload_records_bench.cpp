// The message upload's wire form over a large run: 2,000 conversations holding 10^6 messages (texts of
// 40 to 400 characters, some with quotes and control characters; 10% of the messages with attachments
// that carry coordinates). Compared, in the same run, with nlohmann::ordered_json::dump() over a
// document of the same records built beforehand (building it is not timed).
//
// Targets: plan_message_chunks at the service cap <= 1.0x the reference ("x_reference" counter);
// writing every chunk body <= 1.0x the reference; the peak RSS that planning adds <= 8 MiB
// ("peak_rss_added_MiB"), since no body is held while planning.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "imessage/upload_records.h"
#include "text/utf8.h"

namespace {

using nlohmann::ordered_json;
using qm::imessage::UploadAttachmentRef;
using qm::imessage::UploadConversation;
using qm::imessage::UploadMessage;

// kMessages has to be a multiple of this: records() gives each conversation kMessages /
// kConversations = 500 messages, and integer division would drop a remainder.
constexpr std::size_t kConversations = 2'000;
constexpr std::size_t kMessages = 1'000'000;

// n counts bytes, not characters. The reserve of n + 16 covers both steps: the longest word with
// its space is 9 bytes, so the loop ends at n + 8 at most, and the quoted suffix is 16 bytes.
std::string text_of(std::mt19937_64& rng, std::size_t n) {
  static constexpr std::string_view kWords[] = {"hello", "see", "you", "tomorrow", "at", "the", "station", "ok",
                                                "caf\xC3\xA9", "thanks!", "what", "time", "\xF0\x9F\x98\x80", "lol"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s.push_back(' ');
  }
  // Cuts the overshoot of the last word. If the cut falls two bytes into the four-byte emoji, the
  // loop below pops those two, so the text can end up to three bytes short of n.
  s.resize(n);
  while (!qm::text::is_valid_utf8(s)) s.pop_back();  // no code point cut in half
  if (rng() % 10 == 0) s += " \"quoted\"\n\tline\x01";
  return s;
}

// Built on the first call and shared by the benchmarks. The fixed seed gives the same records in
// each run; adding or moving an rng() draw changes the data that follows it.
const std::vector<UploadConversation>& records() {
  static const std::vector<UploadConversation> convs = [] {
    std::mt19937_64 rng(1'000'000);
    std::vector<UploadConversation> out(kConversations);
    std::int64_t next_id = 1;
    std::int64_t next_attachment = 1;
    for (std::size_t c = 0; c < kConversations; ++c) {
      auto& conv = out[c];
      conv.chat_id = fmt::format("chat{}@example.org", c);
      conv.name = fmt::format("Conversation \"{}\"", c);
      conv.chat_type = c % 5 == 0 ? "group" : "individual";
      const std::size_t n = kMessages / kConversations;
      conv.messages.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto& m = conv.messages[i];
        m.message_id = next_id++;
        m.is_from_me = rng() % 2 == 0;
        m.sender = m.is_from_me ? "Me" : fmt::format("+1555{:07}", c);
        const std::int64_t secs = 1'600'000'000 + m.message_id * 97;
        m.timestamp = qm::backup::UtcDateTime{std::chrono::seconds{secs}};
        m.content = text_of(rng, 40 + rng() % 361);
        if (rng() % 10 == 0) {
          const std::size_t k = 1 + rng() % 2;
          for (std::size_t a = 0; a < k; ++a) {
            // Braces evaluate their elements from left to right, so the two draws keep a fixed
            // order. Latitude runs from -90 to 89.99999 and longitude from -180 to 179.99999.
            m.attachments.push_back(UploadAttachmentRef{next_attachment++, "image",
                                                        -90.0 + static_cast<double>(rng() % 18'000'000) / 1e5,
                                                        -180.0 + static_cast<double>(rng() % 36'000'000) / 1e5});
          }
        }
      }
    }
    return out;
  }();
  return convs;
}

ordered_json coordinate(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? ordered_json(*v) : ordered_json(nullptr);
}

// Stays in memory once built, so the first call must come after BM_PlanMessageChunks has read its
// peak. ordered_json keeps insertion order: the order of the assignments below is the order of the
// keys in the dump.
const ordered_json& reference_document() {
  static const ordered_json doc = [] {
    ordered_json arr = ordered_json::array();
    for (const auto& c : records()) {
      ordered_json conv = ordered_json::object();
      conv["chat_id"] = c.chat_id;
      conv["name"] = c.name;
      conv["chat_type"] = c.chat_type;
      ordered_json msgs = ordered_json::array();
      for (const auto& m : c.messages) {
        ordered_json jm = ordered_json::object();
        jm["message_id"] = m.message_id;
        jm["sender"] = m.sender;
        jm["timestamp"] = m.timestamp.text();
        jm["content"] = m.content ? ordered_json(std::string(m.content->view())) : ordered_json(nullptr);
        jm["is_from_me"] = m.is_from_me;
        ordered_json atts = ordered_json::array();
        for (const auto& r : m.attachments) {
          // nlohmann reads a braced list of pairs that each start with a string as an object, so
          // this adds one object with four keys, not an array of arrays.
          atts.push_back(ordered_json{{"attachment_id", r.attachment_id},
                                      {"media_type", r.media_type},
                                      {"latitude", coordinate(r.latitude)},
                                      {"longitude", coordinate(r.longitude)}});
        }
        jm["attachments"] = std::move(atts);
        msgs.push_back(std::move(jm));
      }
      conv["messages"] = std::move(msgs);
      arr.push_back(std::move(conv));
    }
    return arr;
  }();
  return doc;
}

// The best of three dumps, in seconds.
double reference_seconds() {
  // Measured once, so both x_reference counters divide by the same figure. The time covers
  // allocating and filling the string but not freeing it, since the clock is read while s still
  // lives.
  static const double seconds = [] {
    const auto& doc = reference_document();
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::string s = doc.dump();
      benchmark::DoNotOptimize(s.data());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

// Takes the number from a line such as "VmRSS:   1234 kB": stoll skips the blanks and stops before
// the unit. The key has to include the colon, or stoll would meet it and throw. Returns -1 if no
// line matches.
std::int64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

double best_seconds(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// Runs first, before the reference document exists, so the peak it reads belongs to planning.
void BM_PlanMessageChunks(benchmark::State& state) {
  // Generated before the first memory reading, so the records' own size is not counted as
  // planning's.
  const auto& convs = records();
  const std::int64_t rss_before = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
  std::vector<double> runs;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = qm::imessage::plan_message_chunks(convs, qm::transfer::kStoreBodyCapBytes);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    chunks = plan ? plan->size() : 0;
    benchmark::DoNotOptimize(plan);
  }
  // Has to be read before reference_seconds() below, whose document and dumps would raise the
  // peak.
  const std::int64_t peak = status_kib("VmHWM:");
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["peak_rss_added_MiB"] = static_cast<double>(peak - rss_before) / 1024.0;
  state.counters["x_reference"] = best_seconds(runs) / reference_seconds();
}

void BM_WriteChunkBodies(benchmark::State& state) {
  const auto& convs = records();
  const auto plan = qm::imessage::plan_message_chunks(convs, qm::transfer::kStoreBodyCapBytes).value();
  std::vector<double> runs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Reset per iteration, so body_MiB reports one pass over the plan, not the sum of three.
    bytes = 0;
    for (const auto& ch : plan) {
      // A chunk is a half-open range of conversation indices: start 3 and end 7 give the four
      // conversations 3 to 6. Each body is freed before the next is written.
      auto body = qm::imessage::chunk_body(std::span(convs).subspan(ch.start, ch.end - ch.start));
      bytes += body->size();
      benchmark::DoNotOptimize(body->data());
    }
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["x_reference"] = best_seconds(runs) / reference_seconds();
}

void BM_ReferenceDump(benchmark::State& state) {
  const auto& doc = reference_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Benchmarks run in order of registration, so this one must stay first for its memory figure to
// hold.
BENCHMARK(BM_PlanMessageChunks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteChunkBodies)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReferenceDump)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
