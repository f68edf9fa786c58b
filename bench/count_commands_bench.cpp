// The counting jobs of the two count commands on gen_backup's default backup (10^6 iMessages in 2,000
// chats, 10^5 attachments, 5*10^5 WhatsApp messages in 1,000 sessions, a ledger of 2*10^5 uploaded
// GUIDs) with a photo library without assets, signed in as the ledger's user, no network, every file
// warmed by one untimed read. Targets:
//   BM_ReferenceScan        the sqlite3 C API alone, on fresh connections: the source page's Modern
//                           message-count statement (anchor 0, floor 0), the WhatsApp new-count
//                           statement and "SELECT relativePath, fileID FROM Files" stepped to the end,
//                           mapping nothing
//   BM_SourcePageSnapshot   `source_page_snapshot`, no cutoffs, the history floors: <= 6 x reference
//   BM_NewContentJob        `new_content_counting_job`, cutoffs for every other chat of both sources
//                           (iMessage: the middle ROWID; WhatsApp: the middle of its timeline):
//                           <= 5 x reference
//   BM_NewContentJob/large_library  the same on a second backup, alike but for a library of 2*10^4
//                           photos, 50 in each second, beside the photo messages; no target
// and for each job `rss_growth_MiB` (its peak resident set over the resident set before it) <= 128.
// Times are thread CPU time (`cpu_ms`; every job runs on the calling thread) and wall time (`wall_ms`),
// medians of the iterations. `vs_reference` is the median of per-iteration ratios, each iteration of a
// job followed by one untimed reference scan; `vs_reference_run` compares with BM_ReferenceScan's
// median. Under valgrind --tool=callgrind --instr-atstart=no only the measured calls are instrumented
// (not the reference scans between a job's iterations): run one benchmark at a time, with --reps=1.
//
//   count_commands_bench [--dir=OUT_DIR] [--photos-dir=OUT_DIR] [--reps=N] [benchmark flags]
//
// OUT_DIR is what gen_backup wrote (with --photo-library=0, and for --photos-dir with
// --photo-library=20000 --photos-per-second=50); the sibling gen_backup writes what is not given
// into a private temporary folder, removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/sync_window.h"
#include "backup/apple_time.h"
#include "backup/immutable_db.h"
#include "browse/backup_counts.h"
#include "browse/chat_listing.h"
#include "browse/imessage_row_counts.h"
#include "browse/new_content.h"
#include "browse/wa_counts.h"
#include "db/cache_db.h"
#include "imessage/im_checkpoint_store.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCountBenchUser = "gen-backup-user";  // the ledger's user in gen_backup
constexpr int kCountBenchReps = 5;
constexpr double kCountBenchRssTargetMiB = 128;

[[noreturn]] void count_bench_die(const std::string& what) {
  std::fprintf(stderr, "count_commands_bench: %s\n", what.c_str());
  std::exit(1);
}

struct CountBenchSetup {
  fs::path out;         // gen_backup's OUT_DIR, empty library
  fs::path photos_out;  // the same with the large library
  fs::path scratch;     // the private folder of this run, removed at exit
  int reps = kCountBenchReps;
  qm::browse::BackupCountsInputs snapshot;
  qm::browse::NewContentInputs new_content;
  qm::browse::NewContentInputs new_content_photos;
  double reference_cpu_ms = 0;  // median
};

CountBenchSetup g_count;

void count_bench_cleanup() {
  g_count.snapshot.ledger.reset();
  g_count.new_content.ledger.reset();
  g_count.new_content_photos.ledger.reset();
  if (g_count.scratch.empty()) return;
  std::error_code ec;
  fs::remove_all(g_count.scratch, ec);
}

// ---- the backups and the inputs

fs::path count_bench_locate(const fs::path& backup, std::string_view domain, std::string_view path) {
  const auto file = qm::browse::locate_backup_file(backup, backup / "Manifest.db", domain, path);
  if (!file) count_bench_die("no " + std::string(path) + " in " + backup.string());
  return *file;
}

fs::path count_bench_sms(const fs::path& backup) {
  return count_bench_locate(backup, "HomeDomain", "Library/SMS/sms.db");
}

fs::path count_bench_store(const fs::path& backup) {
  return count_bench_locate(backup, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite");
}

sqlite3* count_bench_open(const fs::path& file, bool immutable) {
  sqlite3* db = nullptr;
  const std::string name = immutable ? qm::backup::immutable_uri(file.string()) : file.string();
  if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    count_bench_die("cannot open " + file.string());
  }
  return db;
}

sqlite3_stmt* count_bench_prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    count_bench_die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  return st;
}

// Every row of `sql` (numbered parameters bound to `params`), nothing read from them.
std::int64_t count_bench_step_all(sqlite3* db, std::string_view sql, const std::vector<std::int64_t>& params = {}) {
  sqlite3_stmt* st = count_bench_prepare(db, sql);
  for (std::size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), params[i]);
  std::int64_t rows = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) count_bench_die(std::string("step: ") + sqlite3_errmsg(db));
  return rows;
}

std::vector<std::string> count_bench_column(const fs::path& file, std::string_view sql) {
  sqlite3* db = count_bench_open(file, true);
  sqlite3_stmt* st = count_bench_prepare(db, sql);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(st, 0);
    if (text != nullptr) out.emplace_back(reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::int64_t count_bench_number(const fs::path& file, std::string_view sql) {
  sqlite3* db = count_bench_open(file, true);
  sqlite3_stmt* st = count_bench_prepare(db, sql);
  const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Every other chat of each source has a cutoff in its middle.
qm::browse::PerChatCutoffs count_bench_half_cutoffs(const fs::path& backup) {
  qm::browse::PerChatCutoffs cutoffs;
  const fs::path sms = count_bench_sms(backup);
  const std::int64_t middle_id = count_bench_number(sms, "SELECT MAX(ROWID) / 2 FROM message");
  const auto chats = count_bench_column(sms, "SELECT chat_identifier FROM chat ORDER BY ROWID");
  for (std::size_t i = 0; i < chats.size(); i += 2) cutoffs.imessage.emplace_back(chats[i], middle_id);

  const fs::path store = count_bench_store(backup);
  const std::int64_t middle_date = count_bench_number(
      store, "SELECT CAST((MIN(ZMESSAGEDATE) + MAX(ZMESSAGEDATE)) / 2 AS INTEGER) FROM ZWAMESSAGE");
  const auto jids = count_bench_column(store, "SELECT ZCONTACTJID FROM ZWACHATSESSION ORDER BY Z_PK");
  for (std::size_t i = 0; i < jids.size(); i += 2) cutoffs.whatsapp.insert_or_assign(jids[i], middle_date);
  if (cutoffs.imessage.empty() || cutoffs.whatsapp.empty()) count_bench_die("no chats in " + backup.string());
  return cutoffs;
}

std::optional<qm::imessage::GuidLedger> count_bench_ledger() {
  const auto path = qm::db::cache_db_path();
  if (!path) count_bench_die("no cache database path");
  auto ledger = qm::imessage::GuidLedger::open(*path, std::string(kCountBenchUser));
  if (!ledger) count_bench_die("ledger: " + ledger.error().message);
  return std::move(*ledger);
}

qm::browse::NewContentInputs count_bench_new_content_inputs(const fs::path& out) {
  qm::browse::NewContentInputs in;
  in.backup = out / "backup";
  in.cutoffs = count_bench_half_cutoffs(in.backup);
  in.ledger = count_bench_ledger();
  in.user_id = std::string(kCountBenchUser);
  in.imessage_bound = qm::auth::sync_window_start_apple_s(std::nullopt, "imessages");
  in.whatsapp_bound = qm::auth::sync_window_start_apple_s(std::nullopt, "whatsapp");
  return in;
}

void count_bench_inputs() {
  auto& s = g_count.snapshot;
  s.backup = g_count.out / "backup";
  s.ledger = count_bench_ledger();
  s.imessage_floor_s = qm::auth::sync_window_start_apple_s(std::nullopt, "imessages");
  s.imessage_floor_ns = qm::backup::apple_seconds_to_nanos(s.imessage_floor_s);
  s.whatsapp_floor_s = qm::auth::sync_window_start_apple_s(std::nullopt, "whatsapp");
  g_count.new_content = count_bench_new_content_inputs(g_count.out);
  g_count.new_content_photos = count_bench_new_content_inputs(g_count.photos_out);
}

fs::path count_bench_generate(std::string_view name, const std::vector<std::string>& photo_flags) {
  const fs::path dir = g_count.scratch / name;
  const fs::path gen = fs::read_symlink("/proc/self/exe").parent_path() / "gen_backup";
  std::fprintf(stderr, "count_commands_bench: writing %s with %s ...\n", dir.c_str(), gen.c_str());
  std::vector<std::string> args{gen.string(), dir.string()};
  args.insert(args.end(), photo_flags.begin(), photo_flags.end());
  if (!qm::test::run_child(args).ok) count_bench_die("gen_backup failed");
  return dir;
}

// ---- the reference

std::int64_t count_bench_reference(const fs::path& backup) {
  std::int64_t rows = 0;
  sqlite3* sms = count_bench_open(count_bench_sms(backup), true);
  rows += count_bench_step_all(sms, qm::browse::imessage_message_count_sql(qm::backup::SmsSchema::Modern), {0, 0});
  sqlite3_close(sms);
  sqlite3* store = count_bench_open(count_bench_store(backup), true);
  rows += count_bench_step_all(store, qm::browse::commands::wa_gated_rows_sql(true));
  sqlite3_close(store);
  sqlite3* manifest = count_bench_open(backup / "Manifest.db", false);
  rows += count_bench_step_all(manifest, "SELECT relativePath, fileID FROM Files");
  sqlite3_close(manifest);
  return rows;
}

// ---- benchmarks

struct CountBenchTimes {
  double cpu_ms = 0;  // medians
  double wall_ms = 0;
  double vs_reference = 0;
  double faults = 0;            // minor page faults of a job, median
  double reference_faults = 0;  // of the reference scan after it, median
};

// Median thread CPU and wall time of the iterations into the counters. A job (`rss`) also gets the
// growth of its peak resident set over the resident set before its first iteration, and after each
// iteration, untimed, one reference scan: `vs_reference` is the median of the per-iteration ratios, so
// that a change of load during the run moves both sides alike.
template <class F>
CountBenchTimes count_bench_loop(benchmark::State& state, bool rss, F body) {
  std::vector<double> cpu, wall, ratios, faults, reference_faults;
  if (rss && !qm::test::reset_peak_rss()) count_bench_die("cannot reset the peak resident set");
  const long before = qm::test::resident_kib();
  long peak = 0;
  for (auto _ : state) {
    const long f0 = qm::test::thread_minor_faults();
    const double c0 = qm::test::thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    benchmark::DoNotOptimize(body());
    CALLGRIND_STOP_INSTRUMENTATION;
    wall.push_back(qm::test::seconds_since(t0) * 1e3);
    cpu.push_back(qm::test::thread_cpu_ms() - c0);
    faults.push_back(static_cast<double>(qm::test::thread_minor_faults() - f0));
    if (!rss) continue;
    state.PauseTiming();
    peak = std::max(peak, qm::test::peak_rss_kib());
    const long rf0 = qm::test::thread_minor_faults();
    const double r0 = qm::test::thread_cpu_ms();
    count_bench_reference(g_count.out / "backup");
    ratios.push_back(cpu.back() / std::max(1e-3, qm::test::thread_cpu_ms() - r0));
    reference_faults.push_back(static_cast<double>(qm::test::thread_minor_faults() - rf0));
    qm::test::reset_peak_rss();
    state.ResumeTiming();
  }
  const CountBenchTimes t{qm::test::median(cpu), qm::test::median(wall), qm::test::median(ratios),
                          qm::test::median(faults), qm::test::median(reference_faults)};
  state.counters["cpu_ms"] = t.cpu_ms;
  state.counters["wall_ms"] = t.wall_ms;
  state.counters["faults"] = t.faults;
  if (rss) {
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["rss_target_MiB"] = kCountBenchRssTargetMiB;
  }
  return t;
}

void count_bench_ratio(benchmark::State& state, const CountBenchTimes& t, double target) {
  state.counters["vs_reference"] = t.vs_reference;
  if (t.reference_faults > 0 || t.faults > 0) {
    state.counters["faults_vs_reference"] = t.faults / std::max(t.reference_faults, 1.0);
    state.counters["faults_target"] = 3.0;
  }
  if (g_count.reference_cpu_ms > 0) state.counters["vs_reference_run"] = t.cpu_ms / g_count.reference_cpu_ms;
  if (target > 0) state.counters["target"] = target;
}

void BM_ReferenceScan(benchmark::State& state) {
  const fs::path backup = g_count.out / "backup";
  const auto t = count_bench_loop(state, false, [&] { return count_bench_reference(backup); });
  g_count.reference_cpu_ms = t.cpu_ms;
}

void BM_SourcePageSnapshot(benchmark::State& state) {
  qm::browse::BackupMessageCounts counts;
  const auto t =
      count_bench_loop(state, true, [&] { return counts = qm::browse::source_page_snapshot(g_count.snapshot); });
  if (!counts.imessage || !counts.whatsapp) count_bench_die("the snapshot is missing a source");
  state.counters["imessage_new"] = static_cast<double>(counts.imessage->new_);
  state.counters["whatsapp_new"] = static_cast<double>(counts.whatsapp->new_);
  count_bench_ratio(state, t, 6);
}

void count_bench_new_content(benchmark::State& state, const qm::browse::NewContentInputs& in, double target) {
  qm::browse::NewContentTotals totals;
  const auto t = count_bench_loop(state, true, [&] {
    auto r = qm::browse::new_content_counting_job(in);
    if (!r) count_bench_die("the counting job failed: " + r.error().message);
    return totals = *r;
  });
  state.counters["imessage_messages"] = static_cast<double>(totals.imessageMessages);
  state.counters["imessage_media"] = static_cast<double>(totals.imessageMedia);
  state.counters["whatsapp_messages"] = static_cast<double>(totals.whatsappMessages);
  state.counters["photos"] = static_cast<double>(totals.photos);
  count_bench_ratio(state, t, target);
}

void BM_NewContentJob(benchmark::State& state) { count_bench_new_content(state, g_count.new_content, 5); }

void BM_NewContentJobLargeLibrary(benchmark::State& state) {
  count_bench_new_content(state, g_count.new_content_photos, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::string dir, photos_dir, value;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (qm::test::bench_flag(arg, "--dir=", dir) || qm::test::bench_flag(arg, "--photos-dir=", photos_dir)) continue;
    if (qm::test::bench_flag(arg, "--reps=", value)) {
      g_count.reps = std::max(1, std::atoi(value.c_str()));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "qm-count-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) count_bench_die("cannot create a temporary folder");
  g_count.scratch = tmpl;
  std::atexit(count_bench_cleanup);
  g_count.out = dir.empty() ? count_bench_generate("gen", {"--photo-library=0"}) : fs::path(dir);
  g_count.photos_out = photos_dir.empty()
                           ? count_bench_generate("gen-photos", {"--photo-library=20000", "--photos-per-second=50"})
                           : fs::path(photos_dir);
  for (const auto& out : {g_count.out, g_count.photos_out}) {
    if (!fs::exists(out / "backup" / "Manifest.db")) count_bench_die("no backup in " + out.string());
  }
  // The cache database under OUT_DIR/roaming, everything else in the private folder of this run.
  if (!qm::test::install_bench_env(g_count.out / "roaming", g_count.scratch)) {
    count_bench_die("cannot create the private folders");
  }
  count_bench_inputs();
  qm::test::warm_files(g_count.out);
  qm::test::warm_files(g_count.photos_out);

  // The reference first: the jobs' ratios are taken against it.
  using CountBench = void (*)(benchmark::State&);
  const std::pair<const char*, CountBench> benches[] = {{"BM_ReferenceScan", BM_ReferenceScan},
                                                        {"BM_SourcePageSnapshot", BM_SourcePageSnapshot},
                                                        {"BM_NewContentJob", BM_NewContentJob},
                                                        {"BM_NewContentJob/large_library", BM_NewContentJobLargeLibrary}};
  for (const auto& [name, fn] : benches) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(g_count.reps)->UseRealTime();
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
