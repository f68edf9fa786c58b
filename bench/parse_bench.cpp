// The message reader against plain SQLite loops over its own statements, on a generated message
// database (by default Modern, 10^6 messages: 2,000 handles, 1,000 chats, 5 % with an attachment,
// 10 % with an archived body and no text). Targets:
//   extract_messages / plain loop over the message statement                       <= 1.5
//   its minor page faults / the plain loop's, whole --once processes               <= 3
//   sms_parser::parse (no resolution) / sum of plain scans of its four statements  <= 1.6
//   peak resident memory of one parse                                              <= 512 MiB
//   peak resident memory added by decoding one 64 MiB printable archived body      <= 16 MiB
//
//   parse_bench [--db=FILE | --messages=N] [--reps=N] [benchmark flags]
//   parse_bench --once=MODE --db=FILE    one run and exit, for /usr/bin/time -v and callgrind
//                                        (MODE: plain, extract, scans, parse, breakdown, blob, decode)
//
// Without --db the fixture is written by the sibling gen_sms_db into a private temporary folder,
// removed at exit. Each comparison runs the reader and its plain loops back to back in every
// repetition and reports medians of thread CPU time and of the per-repetition ratios, with the share
// of the breakdown diagnostic's own scan (the rows the message read leaves out; the visible ones are
// counted by the read itself) shown apart. Memory is the peak resident set (VmHWM) of a --once child, so nothing
// the benchmarks allocated counts. Under callgrind, run a --once mode with --instr-atstart=no: only
// the measured work is instrumented.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "db/connection.h"
#include "imessage/attachments.h"
#include "imessage/attributed_body.h"
#include "imessage/sms_parser.h"
#include "imessage/sms_statements.h"
#include "imessage/sms_types.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;
using qm::backup::SmsSchema;
using qm::imessage::SmsParseOptions;
using qm::imessage::SmsWindow;

constexpr std::int64_t kDefaultMessages = 1'000'000;
constexpr int kDefaultReps = 5;
constexpr std::size_t kBlobBytes = std::size_t{64} << 20;
constexpr double kKiBPerMiB = 1024.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "parse_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

using qm::test::ChildResult;
using qm::test::cpu_ms_of;
using qm::test::median;
using qm::test::peak_rss_kib;
using qm::test::reported_peak_kib;
using qm::test::run_child;
using qm::test::thread_minor_faults;

// ---- the fixture

struct Setup {
  std::string db;
  fs::path scratch;  // removed at exit when set
  int reps = kDefaultReps;
  SmsSchema schema = SmsSchema::Modern;
  std::string handles_sql, chats_sql, messages_sql, chat_rows_sql, attachment_rows_sql, attachments_sql, breakdown_sql;
};

Setup g_setup;

void remove_scratch() {
  if (g_setup.scratch.empty()) return;
  std::error_code ec;
  fs::remove_all(g_setup.scratch, ec);
}

std::string generate_fixture(std::int64_t messages) {
  std::string tmpl = (fs::temp_directory_path() / "qm-parse-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary folder");
  g_setup.scratch = tmpl;
  std::atexit(remove_scratch);
  const std::string db = (g_setup.scratch / "sms.db").string();
  const fs::path gen = self_path().parent_path() / "gen_sms_db";
  std::fprintf(stderr, "parse_bench: writing %lld messages with %s ...\n", static_cast<long long>(messages),
               gen.c_str());
  if (!run_child({gen.string(), db, std::to_string(messages), "modern"}).ok) die("gen_sms_db failed");
  return db;
}

qm::db::Connection open_db() {
  auto conn = qm::db::Connection::open(g_setup.db, qm::db::kReadOnly);
  if (!conn) die(fmt::format("cannot open {}: {}", g_setup.db, conn.error().text));
  return std::move(*conn);
}

// The texts of the statements `run` steps on `conn`, in order.
template <class Run>
std::vector<std::string> traced_statements(qm::db::Connection& conn, Run&& run) {
  std::vector<std::string> texts;
  auto record = [](unsigned, void* ctx, void* stmt, void*) -> int {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, record, &texts);
  run();
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  return texts;
}

// The statement texts the plain loops run: the reader's own constants, checked against what the
// reader actually runs; the attachment statement is taken from a run of the attachment reader.
void load_statements() {
  auto conn = open_db();
  auto schema = qm::imessage::sms_parser::detect_schema(conn);
  if (!schema) die(schema.error().message);
  g_setup.schema = *schema;
  const bool modern = *schema == SmsSchema::Modern;
  namespace st = qm::imessage::sms_parser::statements;
  const st::MessageSql& m = modern ? st::kModernMessages : st::kLegacyMessages;
  g_setup.messages_sql = fmt::format("{}{}{}{}", m.alone, m.from, m.where, m.alone_tail);
  g_setup.chat_rows_sql = m.chat_rows;
  g_setup.attachment_rows_sql = m.attachment_rows;
  g_setup.handles_sql = modern ? st::kModernHandles : st::kLegacyHandles;
  g_setup.chats_sql = modern ? st::kModernChats : st::kLegacyChats;
  g_setup.breakdown_sql =
      st::breakdown_statement(modern ? st::kModernBreakdown : st::kLegacyBreakdown, st::BreakdownRows::rest, false);

  // A window past the last row: the statements run and return nothing.
  SmsParseOptions empty_window;
  empty_window.after_rowid = std::numeric_limits<std::int64_t>::max();
  const auto read = traced_statements(conn, [&] {
    if (!qm::imessage::sms_parser::extract_messages(conn, *schema, empty_window)) die("extract_messages failed");
  });
  // The join scans step only beside a message row, which this window has none of.
  if (std::find(read.begin(), read.end(), g_setup.messages_sql) == read.end()) {
    die("the plain message statement is not the one extract_messages runs");
  }
  if (std::find(read.begin(), read.end(), g_setup.breakdown_sql) == read.end()) {
    die("the breakdown statement is not the one extract_messages runs");
  }
  const auto attached = traced_statements(conn, [&] {
    if (!qm::imessage::sms_parser::extract_attachments(conn, *schema, empty_window)) die("extract_attachments failed");
  });
  if (attached.size() != 1) die("extract_attachments ran other than one statement");
  g_setup.attachments_sql = attached.front();
}

// ---- plain loops

enum class Col { Int, Text, Blob };

constexpr Col kMessageCols[] = {Col::Int,  Col::Int, Col::Text, Col::Blob, Col::Text,
                                Col::Int,  Col::Int, Col::Int,  Col::Text, Col::Text};
constexpr Col kHandleCols[] = {Col::Int, Col::Text};
constexpr Col kJoinCols[] = {Col::Int, Col::Int};
constexpr Col kChatCols[] = {Col::Int, Col::Text, Col::Text, Col::Int, Col::Text};
constexpr Col kAttachmentCols[] = {Col::Int, Col::Text, Col::Text, Col::Int, Col::Text};
constexpr Col kBreakdownCols[] = {Col::Int, Col::Int, Col::Int, Col::Int};

struct ScanResult {
  std::int64_t rows = 0;
  std::uint64_t checksum = 0;
};

// Steps `sql` with the window bound to ?1..?`window_params` and reads every column of `cols` as its
// type, building nothing.
ScanResult plain_scan(sqlite3* db, const std::string& sql, std::span<const Col> cols, int window_params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    die(fmt::format("prepare: {}", sqlite3_errmsg(db)));
  }
  const SmsWindow w = qm::imessage::window_parameters(SmsParseOptions{}, g_setup.schema);
  const std::int64_t values[] = {w.after_rowid, w.from_date, w.upper_rowid, w.after_date, w.upper_date};
  for (int i = 0; i < window_params; ++i) sqlite3_bind_int64(st, i + 1, values[i]);
  ScanResult r;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++r.rows;
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      switch (cols[static_cast<std::size_t>(i)]) {
        case Col::Int:
          r.checksum += static_cast<std::uint64_t>(sqlite3_column_int64(st, i));
          break;
        case Col::Text: {
          const unsigned char* p = sqlite3_column_text(st, i);
          r.checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i)) + (p != nullptr ? p[0] : 0);
          break;
        }
        case Col::Blob: {
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          r.checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i)) + (p != nullptr ? p[0] : 0);
          break;
        }
      }
    }
  }
  if (rc != SQLITE_DONE) die(fmt::format("step: {}", sqlite3_errmsg(db)));
  sqlite3_finalize(st);
  return r;
}

// The messages (their rows counted) and their two join scans, as the reader merges them.
ScanResult plain_messages(sqlite3* db) {
  ScanResult total = plain_scan(db, g_setup.messages_sql, kMessageCols, 5);
  for (const ScanResult& r : {plain_scan(db, g_setup.chat_rows_sql, kJoinCols, 1),
                              plain_scan(db, g_setup.attachment_rows_sql, kJoinCols, 1)}) {
    total.checksum += r.checksum;
  }
  return total;
}

ScanResult plain_four_scans(sqlite3* db) {
  ScanResult total;
  for (const ScanResult& r : {plain_scan(db, g_setup.handles_sql, kHandleCols, 0),
                              plain_scan(db, g_setup.chats_sql, kChatCols, 0), plain_messages(db),
                              plain_scan(db, g_setup.attachments_sql, kAttachmentCols, 5)}) {
    total.rows += r.rows;
    total.checksum += r.checksum;
  }
  return total;
}

ScanResult breakdown_scan(sqlite3* db) { return plain_scan(db, g_setup.breakdown_sql, kBreakdownCols, 2); }

std::size_t run_extract(qm::db::Connection& conn) {
  auto messages = qm::imessage::sms_parser::extract_messages(conn, g_setup.schema, SmsParseOptions{});
  if (!messages) die(messages.error().message);
  return messages->size();
}

std::size_t run_parse() {
  auto parsed = qm::imessage::sms_parser::parse(std::nullopt, g_setup.db, SmsParseOptions{});
  if (!parsed) die(parsed.error().message);
  return parsed->handles.size() + parsed->chats.size() + parsed->messages.size() + parsed->attachments.size();
}

// 64 MiB of printable ASCII: every byte starts a candidate run for the decoder's scan.
std::vector<std::uint8_t> printable_blob() {
  std::vector<std::uint8_t> blob(kBlobBytes);
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  for (auto& b : blob) b = static_cast<std::uint8_t>(printable(rng));
  return blob;
}

// ---- benchmarks

// Medians over the repetitions of one comparison.
struct Comparison {
  bool measured = false;
  double reader_ms = 0, plain_ms = 0, breakdown_ms = 0;
  double ratio = 0;                    // reader / plain
  double ratio_without_breakdown = 0;  // (reader - breakdown scan) / plain
  double reader_faults = 0, plain_faults = 0;  // minor page faults, medians
};

Comparison g_messages;  // (a)
Comparison g_parse;     // (b)

// Each repetition times the reader, the plain loop and the breakdown scan back to back (thread CPU
// time), the first two in alternating order, and takes the ratio within the repetition: the machine's
// speed drifts (shared cores), and a ratio of neighbours is steadier than a ratio of two minima.
template <class Reader, class Plain>
void compare(benchmark::State& state, Comparison& out, Reader&& reader, Plain&& plain) {
  auto conn = open_db();
  std::vector<double> readers, plains, breakdowns, ratios, ratios_without, reader_faults, plain_faults;
  bool reader_first = true;
  for (auto _ : state) {
    double r = 0;
    double p = 0;
    const auto timed = [](auto& f, double& ms, std::vector<double>& faults) {
      const long before = thread_minor_faults();
      ms = cpu_ms_of(f);
      faults.push_back(static_cast<double>(thread_minor_faults() - before));
    };
    if (reader_first) {
      timed(reader, r, reader_faults);
      timed(plain, p, plain_faults);
    } else {
      timed(plain, p, plain_faults);
      timed(reader, r, reader_faults);
    }
    reader_first = !reader_first;
    const double b = cpu_ms_of([&] { benchmark::DoNotOptimize(breakdown_scan(conn.handle())); });
    readers.push_back(r);
    plains.push_back(p);
    breakdowns.push_back(b);
    ratios.push_back(r / p);
    ratios_without.push_back((r - b) / p);
  }
  out = {true,           median(readers),       median(plains),      median(breakdowns), median(ratios),
         median(ratios_without), median(reader_faults), median(plain_faults)};
  state.counters["reader_ms"] = out.reader_ms;
  state.counters["plain_ms"] = out.plain_ms;
  state.counters["breakdown_ms"] = out.breakdown_ms;
  state.counters["ratio"] = out.ratio;
  state.counters["ratio_wo_breakdown"] = out.ratio_without_breakdown;
  state.counters["reader_faults"] = out.reader_faults;
  state.counters["plain_faults"] = out.plain_faults;
}

// (a) extract_messages against the plain loop over the message statement, on one connection.
void BM_extract_messages_vs_plain_loop(benchmark::State& state) {
  auto conn = open_db();
  compare(
      state, g_messages, [&] { benchmark::DoNotOptimize(run_extract(conn)); },
      [&] { benchmark::DoNotOptimize(plain_messages(conn.handle())); });
}

// (b) the parse entry against the plain scans of its four statements; both open their own connection.
void BM_parse_vs_plain_scans(benchmark::State& state) {
  compare(
      state, g_parse, [] { benchmark::DoNotOptimize(run_parse()); },
      [] {
        auto conn = open_db();
        benchmark::DoNotOptimize(plain_four_scans(conn.handle()));
      });
}

long once_child_peak_kib(std::string_view mode) {
  return reported_peak_kib(
      run_child({self_path().string(), fmt::format("--once={}", mode), fmt::format("--db={}", g_setup.db)}));
}

// The minor page faults of a whole --once child (as perf stat counts them), -1 when it failed.
double once_child_faults(std::string_view mode) {
  const ChildResult r =
      run_child({self_path().string(), fmt::format("--once={}", mode), fmt::format("--db={}", g_setup.db)});
  const std::size_t at = r.out.rfind("minor_faults=");
  if (!r.ok || at == std::string::npos) return -1;
  return std::strtod(r.out.c_str() + at + 13, nullptr);
}

double g_extract_faults = -1, g_plain_faults = -1;  // (a), whole processes

// Whole processes, as the in-process loop's plain side reuses what the reader freed; alternating.
void BM_extract_page_faults(benchmark::State& state) {
  std::vector<double> extract, plain;
  bool extract_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_extract = (turn == 0) == extract_first;
      const double n = once_child_faults(run_extract ? "extract" : "plain");
      if (n < 0) state.SkipWithError("a page-fault child failed");
      (run_extract ? extract : plain).push_back(n);
    }
    extract_first = !extract_first;
  }
  g_extract_faults = median(extract);
  g_plain_faults = median(plain);
  state.counters["extract_faults"] = g_extract_faults;
  state.counters["plain_faults"] = g_plain_faults;
}

double g_parse_peak_mib = -1;   // (c)
double g_decode_added_mib = -1;  // (d)

void BM_parse_peak_rss(benchmark::State& state) {
  long peak = -1;
  for (auto _ : state) {
    peak = once_child_peak_kib("parse");
    if (peak < 0) state.SkipWithError("the parse child failed");
  }
  if (peak < 0) return;
  g_parse_peak_mib = static_cast<double>(peak) / kKiBPerMiB;
  state.counters["peak_MiB"] = g_parse_peak_mib;
}

void BM_decode_64MiB_peak_rss(benchmark::State& state) {
  long input = -1;
  long decoded = -1;
  for (auto _ : state) {
    input = once_child_peak_kib("blob");
    decoded = once_child_peak_kib("decode");
    if (input < 0 || decoded < 0) state.SkipWithError("the decode child failed");
  }
  if (input < 0 || decoded < 0) return;
  g_decode_added_mib = static_cast<double>(decoded - input) / kKiBPerMiB;
  state.counters["input_peak_MiB"] = static_cast<double>(input) / kKiBPerMiB;
  state.counters["added_MiB"] = g_decode_added_mib;
}

// ---- one-shot runs

int run_once(std::string_view mode) {
  if (mode == "blob" || mode == "decode") {
    const auto blob = printable_blob();
    CALLGRIND_START_INSTRUMENTATION;
    std::optional<std::string> text;
    if (mode == "decode") text = qm::imessage::attributed_body::decode(std::span<const std::uint8_t>(blob));
    CALLGRIND_STOP_INSTRUMENTATION;
    benchmark::DoNotOptimize(blob.data());
    std::printf("%s: %zu bytes, decoded %zu bytes\npeak_rss_kib=%ld\n", std::string(mode).c_str(), blob.size(),
                text ? text->size() : 0, peak_rss_kib());
    return 0;
  }
  load_statements();
  auto conn = open_db();
  std::uint64_t count = 0;
  CALLGRIND_START_INSTRUMENTATION;
  if (mode == "plain") {
    count = static_cast<std::uint64_t>(plain_messages(conn.handle()).rows);
  } else if (mode == "extract") {
    count = run_extract(conn);
  } else if (mode == "scans") {
    count = static_cast<std::uint64_t>(plain_four_scans(conn.handle()).rows);
  } else if (mode == "parse") {
    count = run_parse();
  } else if (mode == "breakdown") {
    count = static_cast<std::uint64_t>(breakdown_scan(conn.handle()).rows);
  } else {
    CALLGRIND_STOP_INSTRUMENTATION;
    die(fmt::format("unknown --once mode \"{}\"", mode));
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%s: %llu rows\nminor_faults=%ld\npeak_rss_kib=%ld\n", std::string(mode).c_str(),
              static_cast<unsigned long long>(count), ru.ru_minflt, peak_rss_kib());
  return 0;
}

// ---- the closing summary

void print_comparison(const char* label, const Comparison& c, double target) {
  if (!c.measured) return;
  std::printf("%-46s %7.0f / %7.0f ms = %.2f  target <= %.1f  %s\n", label, c.reader_ms, c.plain_ms, c.ratio, target,
              c.ratio <= target ? "met" : "MISSED");
  std::printf("%-46s %7.0f ms; without it %.2f\n", "    of which the breakdown's own scan", c.breakdown_ms,
              c.ratio_without_breakdown);
}

void print_memory(const char* label, double mib, double target) {
  if (mib < 0) return;
  std::printf("%-46s %7.1f MiB  target <= %.0f MiB  %s\n", label, mib, target, mib <= target ? "met" : "MISSED");
}

void print_summary() {
  std::printf("\nSummary (%s; thread CPU time, medians of %d repetitions)\n", g_setup.db.c_str(), g_setup.reps);
  print_comparison("(a) extract_messages / plain message loop", g_messages, 1.5);
  if (g_extract_faults > 0 && g_plain_faults > 0) {
    const double ratio = g_extract_faults / g_plain_faults;
    std::printf("%-46s %7.0f / %7.0f    = %.2f  target <= 3.0  %s\n", "    page faults, whole --once processes",
                g_extract_faults, g_plain_faults, ratio, ratio <= 3.0 ? "met" : "MISSED");
  }
  print_comparison("(b) parse / plain scans of its four statements", g_parse, 1.6);
  print_memory("(c) peak RSS of one parse", g_parse_peak_mib, 512);
  print_memory("(d) 64 MiB blob decode adds to peak RSS", g_decode_added_mib, 16);
}

void register_benchmarks() {
  const int reps = g_setup.reps;
  benchmark::RegisterBenchmark("extract_messages_vs_plain_loop", BM_extract_messages_vs_plain_loop)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(reps);
  benchmark::RegisterBenchmark("extract_page_faults", BM_extract_page_faults)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("parse_vs_plain_scans", BM_parse_vs_plain_scans)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(reps);
  benchmark::RegisterBenchmark("parse_peak_rss", BM_parse_peak_rss)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("decode_64MiB_peak_rss", BM_decode_64MiB_peak_rss)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> once;
  std::int64_t messages = kDefaultMessages;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--db=")) {
      g_setup.db = std::string(arg.substr(5));
    } else if (arg.starts_with("--once=")) {
      once = std::string(arg.substr(7));
    } else if (arg.starts_with("--messages=")) {
      auto n = qm::test::parse_positive_count(arg.substr(11));
      if (!n) die("--messages wants a positive count");
      messages = *n;
    } else if (arg.starts_with("--reps=")) {
      auto n = qm::test::parse_positive_count(arg.substr(7));
      if (!n || *n > 1000) die("--reps wants a count from 1 to 1000");
      g_setup.reps = static_cast<int>(*n);
    } else {
      rest.push_back(argv[i]);
    }
  }

  if (once) {
    if (g_setup.db.empty() && *once != "blob" && *once != "decode") die("--once needs --db=FILE");
    return run_once(*once);
  }
  int rest_argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  if (g_setup.db.empty()) g_setup.db = generate_fixture(messages);
  load_statements();
  register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
