// The chat picker's listings on gen_backup's default backup (10^6 iMessages in 2,000 chats, 10^5
// attachments, 5*10^5 WhatsApp messages in 1,000 sessions, a ledger of 2*10^5 uploaded GUIDs), signed
// in as the ledger's user, no date window, every file warmed by one untimed read. Targets:
//   BM_ListChatsCold    `list_backup_chats`, chat-list cache emptied before each iteration:
//                       <= 1.5 x BM_ReferenceScan; `rss_growth_MiB` (peak resident set over the one
//                       before the first listing, the high-water mark) <= 96; it runs first for that
//   BM_ListChatsCached  the same request again, answered from the cache: <= 0.05 x cold
//   BM_ListChatNames    `list_backup_chat_names`, cache emptied each time: <= 0.7 x cold
//   BM_ReferenceScan    the sqlite3 C API alone on fresh immutable connections: stage `qm_uploaded`
//                       from the ledger, then step the message-count and attachment-count statements
//                       of the iMessage listing and the WhatsApp message-count statement to the end,
//                       mapping nothing. The statements are the listing's own, recorded from one run
//                       of it with their bound values (that run's step times go to stderr).
// Wall time (the listing runs its two sides at once, the reference one after the other) and the
// process CPU time per iteration (`cpu_ms`) are both reported.
//
//   chat_listing_bench [--dir=OUT_DIR] [--reps=N] [benchmark flags]
//
// OUT_DIR is what gen_backup wrote (OUT_DIR/backup, OUT_DIR/roaming); without it the sibling
// gen_backup writes one into a private temporary folder, removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token_session.h"
#include "backup/immutable_db.h"
#include "browse/browse_state.h"
#include "browse/chat_listing.h"
#include "browse/imessage_chat_list.h"
#include "browse/whatsapp_chat_list.h"
#include "db/cache_db.h"
#include "db/connection.h"
#include "state/app_state.h"
#include "support/bench_tools.h"
#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/recording_shell.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListingBenchUser = "gen-backup-user";  // the ledger's user in gen_backup
constexpr int kListingBenchReps = 5;

[[noreturn]] void listing_bench_die(const std::string& what) {
  std::fprintf(stderr, "chat_listing_bench: %s\n", what.c_str());
  std::exit(1);
}

struct ListingBenchSetup {
  fs::path out;      // gen_backup's OUT_DIR
  fs::path scratch;  // the private folder of this run, removed at exit
  std::shared_ptr<qm::state::AppState> state;
  int reps = kListingBenchReps;
  // Means per iteration, for the ratios.
  double cold_ms = 0;
  double cached_ms = 0;
  double names_ms = 0;
};

ListingBenchSetup g_listing;

void listing_bench_cleanup() {
  g_listing.state.reset();
  if (g_listing.scratch.empty()) return;
  std::error_code ec;
  fs::remove_all(g_listing.scratch, ec);
}

std::string listing_bench_backup() { return (g_listing.out / "backup").string(); }

double listing_bench_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void listing_bench_clear_cache() {
  std::lock_guard lock(g_listing.state->chat_list_cache->mu);
  g_listing.state->chat_list_cache->entries.clear();
}

std::size_t listing_bench_run(bool names_only) {
  auto rows =
      names_only
          ? qm::browse::list_backup_chat_names(*g_listing.state, listing_bench_backup(), std::nullopt, std::nullopt)
          : qm::browse::list_backup_chats(*g_listing.state, listing_bench_backup(), std::nullopt, std::nullopt);
  if (!rows) listing_bench_die(rows.error().message);
  return (*rows)["imessage"].size() + (*rows)["whatsapp"].size();
}

// ---- the reference

struct RecordedStatement {
  std::string file;  // the database file it ran on
  std::string sql;   // as prepared
  std::string expanded;
};

std::mutex g_listing_trace_mu;
std::vector<RecordedStatement>* g_listing_trace = nullptr;

std::vector<RecordedStatement> listing_bench_record() {
  std::vector<RecordedStatement> out;
  {
    std::lock_guard lock(g_listing_trace_mu);
    g_listing_trace = &out;
  }
  {
    qm::test::SqliteOpenHook hook([](sqlite3* db) {
      sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT,
          [](unsigned, void*, void* p, void*) -> int {
            auto* stmt = static_cast<sqlite3_stmt*>(p);
            char* expanded = sqlite3_expanded_sql(stmt);
            const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
            std::lock_guard lock(g_listing_trace_mu);
            if (expanded != nullptr && g_listing_trace != nullptr) {
              g_listing_trace->push_back({file != nullptr ? file : "", sqlite3_sql(stmt), expanded});
            }
            sqlite3_free(expanded);
            return 0;
          },
          nullptr);
    });
    listing_bench_clear_cache();
    qm::test::LogCapture logs;  // the recorded run's step times, for reading
    listing_bench_run(false);
    for (const auto& e : logs.events()) {
      if (e.message.find("[PERF]") != std::string::npos) std::fputs(e.line.c_str(), stderr);
    }
  }
  std::lock_guard lock(g_listing_trace_mu);
  g_listing_trace = nullptr;
  return out;
}

struct ReferenceStatements {
  std::string sms_db;
  std::string chat_store;
  std::string ledger_db;
  std::vector<std::string> imessage;  // message counts, attachment counts
  std::string whatsapp;
};

ReferenceStatements listing_bench_reference_statements() {
  const auto recorded = listing_bench_record();
  ReferenceStatements ref;
  std::string message_counts, attachment_counts;
  const std::string attachment_sql = qm::browse::imessage_attachment_count_sql(qm::backup::SmsSchema::Modern);
  const std::string whatsapp_sql = qm::browse::whatsapp_message_count_sql();
  for (const auto& s : recorded) {
    if (s.sql.starts_with("SELECT cmj.chat_id, COUNT(*) FILTER")) {
      message_counts = s.expanded;
      ref.sms_db = s.file;
    } else if (s.sql == attachment_sql) {
      attachment_counts = s.expanded;
    } else if (s.sql == whatsapp_sql) {
      ref.whatsapp = s.expanded;
      ref.chat_store = s.file;
    }
  }
  if (message_counts.empty() || attachment_counts.empty() || ref.whatsapp.empty()) {
    listing_bench_die("the listing did not run the three count statements");
  }
  ref.imessage = {message_counts, attachment_counts};
  ref.ledger_db = qm::db::cache_db_path().value_or("");
  return ref;
}

sqlite3* listing_bench_open(const std::string& file) {
  sqlite3* db = nullptr;
  const std::string uri = qm::backup::immutable_uri(file);
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    listing_bench_die("cannot open " + file);
  }
  return db;
}

std::int64_t listing_bench_step_all(sqlite3* db, const std::string& sql, const std::string& bind = {}) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    listing_bench_die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), static_cast<int>(bind.size()), SQLITE_TRANSIENT);
  std::int64_t rows = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) listing_bench_die(std::string("step: ") + sqlite3_errmsg(db));
  return rows;
}

std::int64_t listing_bench_reference(const ReferenceStatements& ref) {
  std::int64_t rows = 0;
  sqlite3* sms = listing_bench_open(ref.sms_db);
  listing_bench_step_all(sms, "CREATE TEMP TABLE qm_uploaded (guid TEXT PRIMARY KEY)");
  listing_bench_step_all(sms, "ATTACH DATABASE ?1 AS qm_ledger", ref.ledger_db);
  listing_bench_step_all(
      sms,
      "INSERT OR IGNORE INTO qm_uploaded (guid) SELECT message_guid FROM qm_ledger.im_guid_ledger WHERE user_id = ?1",
      std::string(kListingBenchUser));
  const std::int64_t staged = sqlite3_changes(sms);
  listing_bench_step_all(sms, "DETACH DATABASE qm_ledger");
  for (const auto& sql : ref.imessage) rows += listing_bench_step_all(sms, sql);
  sqlite3_close(sms);
  sqlite3* store = listing_bench_open(ref.chat_store);
  rows += listing_bench_step_all(store, ref.whatsapp);
  sqlite3_close(store);
  if (staged == 0) listing_bench_die("the ledger staged no GUIDs");
  return rows;
}

// ---- benchmarks

// Wall and CPU time of each iteration into the counters, the wall mean into `mean_ms`.
template <class F>
void listing_bench_loop(benchmark::State& state, double& mean_ms, bool clear_cache, F body) {
  double wall = 0, cpu = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (clear_cache) {
      state.PauseTiming();
      listing_bench_clear_cache();
      state.ResumeTiming();
    }
    const double c0 = listing_bench_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(body());
    wall += qm::test::seconds_since(t0) * 1e3;
    cpu += listing_bench_cpu_ms() - c0;
    ++n;
  }
  mean_ms = n > 0 ? wall / static_cast<double>(n) : 0;
  state.counters["wall_ms"] = mean_ms;
  state.counters["cpu_ms"] = n > 0 ? cpu / static_cast<double>(n) : 0;
}

void BM_ListChatsCold(benchmark::State& state) {
  const long before = qm::test::peak_rss_kib();
  std::size_t chats = 0;
  listing_bench_loop(state, g_listing.cold_ms, true, [&] { return chats = listing_bench_run(false); });
  state.counters["chats"] = static_cast<double>(chats);
  state.counters["rss_growth_MiB"] = static_cast<double>(qm::test::peak_rss_kib() - before) / 1024.0;
  state.counters["rss_target_MiB"] = 96;
}

void BM_ListChatsCached(benchmark::State& state) {
  listing_bench_run(false);  // fills the cache
  listing_bench_loop(state, g_listing.cached_ms, false, [] { return listing_bench_run(false); });
  if (g_listing.cold_ms > 0) state.counters["vs_cold"] = g_listing.cached_ms / g_listing.cold_ms;
  state.counters["target"] = 0.05;
}

void BM_ListChatNames(benchmark::State& state) {
  std::size_t chats = 0;
  listing_bench_loop(state, g_listing.names_ms, true, [&] { return chats = listing_bench_run(true); });
  state.counters["chats"] = static_cast<double>(chats);
  if (g_listing.cold_ms > 0) state.counters["vs_cold"] = g_listing.names_ms / g_listing.cold_ms;
  state.counters["target"] = 0.7;
}

void BM_ReferenceScan(benchmark::State& state) {
  const auto ref = listing_bench_reference_statements();
  double mean_ms = 0;
  listing_bench_loop(state, mean_ms, false, [&] { return listing_bench_reference(ref); });
  if (g_listing.cold_ms > 0 && mean_ms > 0) state.counters["cold_vs_reference"] = g_listing.cold_ms / mean_ms;
  state.counters["target"] = 1.5;
}

// The environment of a signed-in desktop: the cache database under OUT_DIR/roaming, everything else
// in the private folder of this run.
void listing_bench_sign_in() {
  if (!qm::test::install_bench_env(g_listing.out / "roaming", g_listing.scratch)) {
    listing_bench_die("cannot create the private folders");
  }
  auto created = qm::state::AppState::create(std::make_shared<qm::test::RecordingShell>(), "http://127.0.0.1:1/api",
                                             g_listing.scratch / "local" / "settings.json");
  if (!created) listing_bench_die(created.error().message);
  g_listing.state = *created;
  qm::auth::TokenSession session;
  session.access_token = "bench-token";
  session.user_id = std::string(kListingBenchUser);
  g_listing.state->session->set(session);
  qm::state::mark_session_ready(*g_listing.state);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::string dir, value;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (qm::test::bench_flag(arg, "--dir=", dir)) continue;
    if (qm::test::bench_flag(arg, "--reps=", value)) {
      g_listing.reps = std::max(1, std::atoi(value.c_str()));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "qm-listing-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) listing_bench_die("cannot create a temporary folder");
  g_listing.scratch = tmpl;
  std::atexit(listing_bench_cleanup);
  if (dir.empty()) {
    dir = (g_listing.scratch / "gen").string();
    const fs::path gen = fs::read_symlink("/proc/self/exe").parent_path() / "gen_backup";
    std::fprintf(stderr, "chat_listing_bench: writing the default backup with %s ...\n", gen.c_str());
    if (!qm::test::run_child({gen.string(), dir}).ok) listing_bench_die("gen_backup failed");
  }
  g_listing.out = dir;
  if (!fs::exists(g_listing.out / "backup" / "Manifest.db")) listing_bench_die("no backup in " + dir);
  listing_bench_sign_in();
  qm::test::warm_files(g_listing.out);  // each benchmark starts from the page cache

  // The cold listing first, so that its resident-set growth starts from the set-up's.
  benchmark::RegisterBenchmark("BM_ListChatsCold", BM_ListChatsCold)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_listing.reps)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ListChatsCached", BM_ListChatsCached)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ListChatNames", BM_ListChatNames)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_listing.reps)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ReferenceScan", BM_ReferenceScan)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_listing.reps)
      ->UseRealTime();
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
