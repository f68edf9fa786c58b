// The WhatsApp reader against the sqlite3 API stepping the same statements, on a generated backup
// (by default 10^6 messages in 2,000 chats, 10 % with media, 10^4 blobs on disk). Targets:
//   wa_parser::parse / the same statements stepped raw, every column read, nothing mapped  <= 1.6
//   a 1,200-JID chunked read (three statements) / the unfiltered read                         <= 1.1
//   peak resident memory of one parse                                    <= 500 B/message + 64 MiB
//
//   wa_parse_bench [--dir=BACKUP | --messages=N] [--reps=N] [benchmark flags]
//   wa_parse_bench --once=MODE --dir=BACKUP   one run and exit, for /usr/bin/time -v and callgrind
//                                             (MODE: parse, reference, filtered)
//
// Without --dir the backup is written by the sibling gen_wa_store into a private temporary folder,
// removed at exit. The reference's statements are the ones the reader runs, recorded from a run of it
// with their bound values (sqlite3_expanded_sql), so both sides do the same SQLite work; what the
// reader adds is mapping, the blob checks and its records. Each repetition runs both back to back
// (thread CPU time); medians are reported. Memory is the peak resident set (VmHWM) of a --once child.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "backup/manifest.h"
#include "db/connection.h"
#include "support/bench_tools.h"
#include "support/sqlite_trace.h"
#include "whatsapp/wa_parser.h"

namespace {

namespace fs = std::filesystem;
namespace bench = qm::test;

constexpr std::int64_t kWaBenchMessages = 1'000'000;
constexpr int kWaBenchReps = 5;
constexpr std::size_t kWaBenchJids = 1200;

// std::exit runs the atexit handlers, so a failure after the scratch folder is registered still
// removes it.
[[noreturn]] void wa_bench_die(const std::string& what) {
  std::fprintf(stderr, "wa_parse_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the fixture

struct WaBenchSetup {
  fs::path dir;
  fs::path scratch;  // removed at exit when set
  fs::path store;
  int reps = kWaBenchReps;
  // Set in main from the count a real parse returns, not from --messages, since a backup given by
  // --dir can hold another number. The memory limit is computed from it.
  std::int64_t messages = 0;
  std::vector<std::string> jids;  // the selection of the chunked read
};

// Global because the atexit handler takes no arguments. It is constructed before main registers
// that handler, so the handler runs before it is destroyed and can still read scratch.
WaBenchSetup g_wa;

// scratch stays empty when --dir names the backup, so a folder supplied by the user is left alone.
void wa_bench_remove_scratch() {
  if (g_wa.scratch.empty()) return;
  std::error_code ec;
  fs::remove_all(g_wa.scratch, ec);
}

// Finds the store through the backup's manifest, which maps a domain and relative path to a file
// id, and the id to a blob on disk. It then fills g_wa.jids. g_wa.dir must be set first.
void wa_bench_locate() {
  auto id = qm::backup::manifest::lookup_file_id(g_wa.dir / "Manifest.db", qm::whatsapp::kWaMediaDomain,
                                                 "ChatStorage.sqlite");
  // Two cases end here: the lookup itself failed, or it worked and found no such file.
  if (!id || !*id) wa_bench_die("no ChatStorage.sqlite in " + g_wa.dir.string());
  g_wa.store = qm::backup::manifest::blob_path(g_wa.dir, **id);
  auto conn = qm::db::Connection::open(g_wa.store.native(), qm::db::kReadOnly);
  if (!conn) wa_bench_die("cannot open the store");
  // Ordering by Z_PK makes the selection the same in each run: the first 1,200 chats, or fewer if
  // the store holds fewer.
  auto st = conn->prepare("SELECT ZCONTACTJID FROM ZWACHATSESSION ORDER BY Z_PK LIMIT ?1");
  if (!st || !st->bind(1, static_cast<std::int64_t>(kWaBenchJids))) wa_bench_die("cannot list the chats");
  while (st->step().value_or(false)) g_wa.jids.push_back(st->row().get<std::string>(0).value_or(""));
}

// ---- the two sides

using WaStatements = std::vector<std::pair<std::string, std::string>>;  // database file, expanded SQL

// Recorded once in main before the benchmarks start, so the cost of tracing stays out of the
// timings.
WaStatements g_wa_unfiltered;

// No value means no filter, which differs from an empty list of JIDs.
std::optional<std::vector<std::string>> wa_bench_selection(bool filtered) {
  if (!filtered) return std::nullopt;
  return g_wa.jids;
}

// The records are freed on return, so a caller that times this call also times their destruction.
std::size_t wa_bench_parse(bool filtered) {
  auto r = qm::whatsapp::wa_parser::parse(g_wa.dir.native(), g_wa.store.native(), 0, std::nullopt, std::nullopt,
                                          std::nullopt, wa_bench_selection(filtered));
  if (!r) wa_bench_die(r.error().message);
  return r->messages.size();
}

// Every statement a parse runs, with its values bound.
WaStatements wa_bench_record(bool filtered) {
  // SQLite takes a plain function pointer, so the trace callback cannot capture anything. It
  // reaches the output through these statics, which makes this function unfit for two calls at
  // once.
  static std::mutex mu;
  static WaStatements* sink = nullptr;
  WaStatements out;
  sink = &out;
  {
    // The block limits the hook to this one parse. sink is set before it and cleared after it, so
    // the callback finds a live vector while the hook exists.
    qm::test::SqliteOpenHook hook([](sqlite3* db) {
      // SQLITE_TRACE_STMT fires when a prepared statement starts running, and the third callback
      // argument is then the statement itself.
      sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT,
          [](unsigned, void*, void* p, void*) -> int {
            auto* stmt = static_cast<sqlite3_stmt*>(p);
            // Returns the SQL with bound values written in: "x = ?1" bound to 5 becomes "x = 5".
            // The string belongs to the caller and needs sqlite3_free, which accepts the null
            // returned when memory runs out.
            char* sql = sqlite3_expanded_sql(stmt);
            // The file name is kept so that the reference can open the same database; the SQL
            // alone would not say which one it ran on.
            const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
            // Connections on different threads would call back at the same time, and the vector
            // takes one writer at a time.
            std::lock_guard lock(mu);
            if (sql != nullptr && sink != nullptr) sink->emplace_back(file != nullptr ? file : "", sql);
            sqlite3_free(sql);
            return 0;
          },
          nullptr);
    });
    wa_bench_parse(filtered);
  }
  sink = nullptr;
  return out;
}

// Steps each statement and reads every column as what it holds, building nothing.
std::uint64_t wa_bench_reference(const WaStatements& statements) {
  // One connection per database file, opened at its first statement and reused for later ones.
  // Opening, preparing and closing are part of what the caller times.
  std::map<std::string, sqlite3*> dbs;
  std::uint64_t checksum = 0;
  for (const auto& [file, sql] : statements) {
    // A reference to the map's slot, which starts as null on first use, so the open below stores
    // the handle directly in the map.
    sqlite3*& db = dbs[file];
    if (db == nullptr && sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
                             SQLITE_OK) {
      wa_bench_die("cannot open " + file);
    }
    sqlite3_stmt* st = nullptr;
    // The values are already literals in the text, so nothing is bound before stepping.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      wa_bench_die(fmt::format("prepare: {}", sqlite3_errmsg(db)));
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
        // Reads each value as its stored type, so SQLite makes no conversion the comparison would
        // have to pay for. NULL falls to default and adds nothing.
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: checksum += static_cast<std::uint64_t>(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: checksum += static_cast<std::uint64_t>(sqlite3_column_double(st, i)); break;
          case SQLITE_TEXT: {
            // The text is fetched before its length, so the byte count refers to the UTF-8 form.
            // Adding the first byte touches the data: "hello" adds 5 + 104 = 109.
            const unsigned char* t = sqlite3_column_text(st, i);
            checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i)) + (t != nullptr ? t[0] : 0);
            break;
          }
          case SQLITE_BLOB: checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i)); break;
          default: break;
        }
      }
    }
    sqlite3_finalize(st);
  }
  // Every statement was finalized above; sqlite3_close refuses to close a connection that still
  // has one open.
  for (auto& [file, db] : dbs) sqlite3_close(db);
  return checksum;
}

// ---- benchmarks

void BM_parse_vs_reference(benchmark::State& state) {
  std::vector<double> ours, ref, ratio, our_faults, ref_faults;
  bool parse_first = true;
  for (auto _ : state) {
    // Alternating order: whichever side runs second finds the other's freed memory.
    const auto timed = [](auto&& f, std::vector<double>& faults) {
      // The fault counter is read outside the CPU clock readings, so its cost is not timed. Minor
      // faults show how much fresh memory a side had to map in.
      const long f0 = bench::thread_minor_faults();
      const double t0 = bench::thread_cpu_ms();
      f();
      const double ms = bench::thread_cpu_ms() - t0;
      faults.push_back(static_cast<double>(bench::thread_minor_faults() - f0));
      return ms;
    };
    const auto parse = [] { benchmark::DoNotOptimize(wa_bench_parse(false)); };
    const auto reference = [] { benchmark::DoNotOptimize(wa_bench_reference(g_wa_unfiltered)); };
    double a = 0;
    double b = 0;
    if (parse_first) {
      a = timed(parse, our_faults);
      b = timed(reference, ref_faults);
    } else {
      b = timed(reference, ref_faults);
      a = timed(parse, our_faults);
    }
    parse_first = !parse_first;
    ours.push_back(a);
    ref.push_back(b);
    // Each ratio compares two runs made back to back, and the median is taken over these ratios,
    // so a slow spell that hits both sides largely cancels out.
    ratio.push_back(a / b);
  }
  state.counters["parse_ms"] = bench::median(ours);
  state.counters["reference_ms"] = bench::median(ref);
  state.counters["ratio"] = bench::median(ratio);
  state.counters["target"] = 1.6;
  state.counters["parse_faults"] = bench::median(our_faults);
  state.counters["reference_faults"] = bench::median(ref_faults);
  // The floor of 1 avoids a division by zero when the reference takes no faults.
  state.counters["faults_ratio"] = bench::median(our_faults) / std::max(bench::median(ref_faults), 1.0);
  state.counters["faults_target"] = 3.0;
}

void BM_chunked_vs_unfiltered(benchmark::State& state) {
  std::vector<double> ratio, filtered_ms;
  std::size_t filtered_rows = 0;
  for (auto _ : state) {
    const double a0 = bench::thread_cpu_ms();
    filtered_rows = wa_bench_parse(true);
    const double a = bench::thread_cpu_ms() - a0;
    const double b0 = bench::thread_cpu_ms();
    const std::size_t all_rows = wa_bench_parse(false);
    const double b = bench::thread_cpu_ms() - b0;
    benchmark::DoNotOptimize(all_rows);
    filtered_ms.push_back(a);
    ratio.push_back(a / b);
  }
  state.counters["filtered_ms"] = bench::median(filtered_ms);
  state.counters["filtered_messages"] = static_cast<double>(filtered_rows);
  state.counters["ratio"] = bench::median(ratio);
  state.counters["target"] = 1.1;
}

// VmHWM covers the whole life of a process, and this one has already parsed the store several
// times. A fresh child running a single parse gives a peak of its own.
void BM_parse_peak_rss(benchmark::State& state) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  long kib = -1;
  for (auto _ : state) {
    kib = bench::reported_peak_kib(bench::run_child({self, "--once=parse", "--dir=" + g_wa.dir.string()}));
    if (kib < 0) wa_bench_die("child failed");
  }
  state.counters["peak_rss_mib"] = static_cast<double>(kib) / 1024.0;
  // For 10^6 messages this is 500,000,000 / 1,048,576 + 64, or about 540.8 MiB.
  state.counters["limit_mib"] = (500.0 * static_cast<double>(g_wa.messages)) / (1024.0 * 1024.0) + 64.0;
}

int wa_bench_once(std::string_view mode) {
  std::uint64_t result = 0;
  if (mode == "reference") {
    // Recording runs a full parse, so it happens before instrumentation is switched on. The peak
    // printed at the end still includes it in this mode.
    const auto statements = wa_bench_record(false);
    CALLGRIND_START_INSTRUMENTATION;
    result = wa_bench_reference(statements);
    CALLGRIND_STOP_INSTRUMENTATION;
  } else if (mode == "parse" || mode == "filtered") {
    CALLGRIND_START_INSTRUMENTATION;
    result = wa_bench_parse(mode == "filtered");
    CALLGRIND_STOP_INSTRUMENTATION;
  } else {
    wa_bench_die("unknown --once mode");
  }
  std::printf("result=%llu\npeak_rss_kib=%ld\n", static_cast<unsigned long long>(result), bench::peak_rss_kib());
  return 0;
}

// Matches by prefix, so name has to end in "=": "--reps=7" leaves "7" in value. Without a match
// value keeps what it had, which lets main try several flags in a row.
bool wa_bench_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name)) return false;
  value = std::string(arg.substr(name.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::string once, dir, value;
  std::int64_t messages = kWaBenchMessages;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (wa_bench_flag(arg, "--once=", once) || wa_bench_flag(arg, "--dir=", dir)) continue;
    if (wa_bench_flag(arg, "--messages=", value)) {
      messages = std::strtoll(value.c_str(), nullptr, 10);
    } else if (wa_bench_flag(arg, "--reps=", value)) {
      // atoi gives 0 for text that is not a number, and the floor turns that into one repetition.
      g_wa.reps = std::max(1, std::atoi(value.c_str()));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (dir.empty()) {
    if (!once.empty()) wa_bench_die("--once needs --dir");
    std::string tmpl = (fs::temp_directory_path() / "qm-wa-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) wa_bench_die("cannot create a temporary folder");
    g_wa.scratch = tmpl;
    // Registered as soon as the folder exists, so a failure of the generator below cleans up too.
    std::atexit(wa_bench_remove_scratch);
    dir = (g_wa.scratch / "backup").string();
    // Looked up beside this executable, so the working directory does not matter.
    const fs::path gen = fs::read_symlink("/proc/self/exe").parent_path() / "gen_wa_store";
    std::fprintf(stderr, "wa_parse_bench: writing %lld messages with %s ...\n", static_cast<long long>(messages),
                 gen.c_str());
    if (!bench::run_child({gen.string(), dir, std::to_string(messages)}).ok) wa_bench_die("gen_wa_store failed");
  }
  g_wa.dir = dir;
  wa_bench_locate();
  // Must return before the counting and recording parses below, which would add to the peak that a
  // --once child reports.
  if (!once.empty()) return wa_bench_once(once);

  // Also reads the store once before timing, so the first repetition does not pay for a cold file
  // cache.
  g_wa.messages = static_cast<std::int64_t>(wa_bench_parse(false));
  g_wa_unfiltered = wa_bench_record(false);
  std::fprintf(stderr, "wa_parse_bench: %lld messages read by %zu statements; the chunked read selects %zu chats\n",
               static_cast<long long>(g_wa.messages), g_wa_unfiltered.size(), g_wa.jids.size());

  // Registered at run time because the iteration count comes from --reps, which is known only
  // after the flags are parsed.
  benchmark::RegisterBenchmark("parse_vs_reference", BM_parse_vs_reference)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_wa.reps);
  benchmark::RegisterBenchmark("chunked_vs_unfiltered", BM_chunked_vs_unfiltered)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_wa.reps);
  benchmark::RegisterBenchmark("parse_peak_rss", BM_parse_peak_rss)->Unit(benchmark::kMillisecond)->Iterations(1);
  // The library sees the program name and the flags not consumed above, so this program's own
  // flags never reach its parser.
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
