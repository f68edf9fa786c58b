// The whole forward sync (iMessage and WhatsApp) through `quillmere --headless` against the least
// work any tool must do for the same upload, in alternating pairs on one generated backup.
//
//   sync_vs_floor [--messages N] [--attachments M] [--rounds R] [--seed S] [--wrapper "CMD ARGS"]
//
// Input: as sync_forward's (support/sync_bench.h), with M 1 % of N unless given; image processing
// off. Ours: the program against the stand-in service with its stores and media uploads in sink mode
// (the store posts' messages counted in one pass, nothing parsed into a tree or kept, so the stand-in
// costs the run about what the floor's sink costs the floor), from the request line of
// `sync_all_sources` to its answer; its CPU (every thread, user and system time apart), the bytes its
// read and write calls moved (rchar/wchar) and those that reached storage (read_bytes/write_bytes)
// from /proc/PID between the two, its peak resident set (VmHWM). The floor: the sqlite3 CLI dumps the same rows as the
// stores' JSON, piped straight into the curl CLI, in as many posts per store as the run made (chats
// shared out by row id); then one curl posts the same files in multipart batches of the run's sizes
// (iMessage 180 files or 70 MiB, WhatsApp 200 files or 25 MiB), one after another over one
// connection; all to a trivial sink on 127.0.0.1 inside this process (support/loopback_store.h), not
// the stand-in, whose own parsing would slow the floor. Each tool runs under /usr/bin/time; CPU and
// bytes are theirs, from wait4 and /proc. The backup is read once before the first pair, so both
// start from the page cache.
//
// Targets: wall <= 2x and CPU <= 1.5x the floor's (median over pairs of each pair's ratio); bytes
// read <= 2.2x and written <= 1.1x the backup's bytes. With --wrapper the program runs under that
// command (e.g. "valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out"), one round.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "imessage/attachment_batches.h"
#include "support/bench_tools.h"
#include "support/fake_service.h"
#include "support/loopback_store.h"
#include "support/program.h"
#include "support/sync_bench.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qm::test::ProcessCost;
using qm::test::RefFile;
using qm::test::RefFiles;

constexpr const char* kFloorEmail = "floor@example.test";
constexpr const char* kFloorPassword = "floor-pw";
constexpr double kWallTarget = 2.0;
constexpr double kCpuTarget = 1.5;
constexpr double kReadTarget = 2.2;
constexpr double kWriteTarget = 1.1;
constexpr double kMB = 1e6;

int floor_fail(const std::string& what) {
  std::fprintf(stderr, "sync_vs_floor: %s\n", what.c_str());
  return 1;
}

struct Measured {
  double wall_s = 0;
  ProcessCost cost;
};

struct OursRun {
  Measured m;
  double handled_s = 0;  // the stand-in's own share of the wall
  int imessage_stores = 0;
  int whatsapp_stores = 0;
};

std::uint64_t folder_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::expected<OursRun, std::string> sync_once(const fs::path& backup, const std::string& wrapper) {
  qm::test::FakeService service(
      ordered_json{{"accounts", ordered_json::array({{{"email", kFloorEmail}, {"password", kFloorPassword}}})}});
  if (!service.running()) return std::unexpected(service.start_error());
  if (!qm::test::use_media_sinks(service) || !service.set_store_sink(true)) {
    return std::unexpected("cannot set the sink scripts");
  }
  qm::test::ProgramFolders folders;
  auto env = folders.env(service.base_url());
  env.emplace_back("TZ", "UTC");
  std::vector<std::string> args = split_words(wrapper);
  fs::path program = qm::test::quillmere_program();
  if (!args.empty()) {
    program = args.front();
    args.erase(args.begin());
    args.push_back(qm::test::quillmere_program().string());
  }
  args.emplace_back("--headless");
  qm::test::RunningProgram child(program, args, env);
  if (!child.start_error().empty()) return std::unexpected(child.start_error());
  qm::test::BridgeSession session(child);
  if (!session.request("login", {{"email", kFloorEmail}, {"password", kFloorPassword}}).contains("ok")) {
    return std::unexpected("login failed");
  }
  service.clear_requests();
  OursRun run;
  const ProcessCost before = qm::test::process_cost(child.pid());
  const auto started = std::chrono::steady_clock::now();
  const auto answer = session.request("sync_all_sources", qm::test::forward_sync_args(backup));
  run.m.wall_s = qm::test::seconds_since(started);
  run.m.cost = qm::test::process_cost(child.pid()).since(before);
  (void)child.finish();
  if (const std::string failure = qm::test::forward_sync_failure(answer); !failure.empty()) {
    return std::unexpected(failure);
  }
  run.handled_s = service.handling_ms() / 1000.0;
  for (const auto& entry : service.requests()) {
    if (entry.value("method", "") != "POST") continue;
    const std::string path = service.relative_path(entry);
    run.imessage_stores += path == "/imessages/store/windows" ? 1 : 0;
    run.whatsapp_stores += path == "/whatsapp/store" ? 1 : 0;
  }
  return run;
}

// A curl config value in double quotes.
std::string curl_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One section of a curl config per batch, "next" between them.
void write_batches(std::ofstream& config, const std::string& url, const std::vector<RefFile>& files,
                   std::size_t max_items, std::uint64_t max_bytes) {
  for (const auto& [begin, end] : qm::test::reference_batches(files, max_items, max_bytes)) {
    if (config.tellp() > 0) config << "next\n";
    config << "url = " << curl_quoted(url) << "\nheader = \"Authorization: Bearer floor\"\nfail\nsilent\n"
           << "output = \"/dev/null\"\n";
    for (std::size_t i = begin; i < end; ++i) {
      config << "form = " << curl_quoted("files=@" + files[i].path) << "\n";
      for (const auto& part : files[i].text_parts) {
        config << "form-string = " << curl_quoted(part.name + "=" + part.value) << "\n";
      }
    }
  }
}

std::vector<std::string> store_post(const std::string& url) {
  return {"/usr/bin/curl",   "-sS", "--fail", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
          "Authorization: Bearer floor", "--data-binary", "@-", url};
}

std::expected<Measured, std::string> floor_once(const RefFiles& refs, const qm::test::LoopbackStoreServer& sink,
                                                const OursRun& shape) {
  qm::test::ScratchDir scratch;
  const fs::path config_path = scratch.path() / "media.curl";
  {
    std::ofstream config(config_path);
    write_batches(config, sink.base() + "/imessages/media_upload/windows", refs.imessage,
                  qm::imessage::kAttachmentBatchItems, qm::imessage::kAttachmentBatchBytes);
    write_batches(config, sink.base() + "/whatsapp/media_upload", refs.whatsapp, qm::test::kWaBenchBatchItems,
                  qm::test::kWaBenchBatchBytes);
    if (!config) return std::unexpected("cannot write the curl config");
  }
  Measured m;
  const auto started = std::chrono::steady_clock::now();
  const auto stores = [&](const fs::path& db, int shares, auto sql, const std::string& url) {
    for (int share = 0; share < shares; ++share) {
      const auto run = qm::test::run_pipeline(
          {{"/usr/bin/sqlite3", "-readonly", db.string(), sql(shares, share)}, store_post(url)});
      if (!run.ok) return false;
      m.cost += run.cost;
    }
    return true;
  };
  if (!stores(refs.sms_db, std::max(1, shape.imessage_stores), qm::test::imessage_dump_sql,
              sink.base() + "/imessages/store/windows") ||
      !stores(refs.wa_db, std::max(1, shape.whatsapp_stores), qm::test::whatsapp_dump_sql,
              sink.base() + "/whatsapp/store")) {
    return std::unexpected("a floor store post failed");
  }
  if (!refs.imessage.empty() || !refs.whatsapp.empty()) {
    const auto files = qm::test::run_pipeline({{"/usr/bin/curl", "-K", config_path.string()}});
    if (!files.ok) return std::unexpected("a floor media post failed");
    m.cost += files.cost;
  }
  m.wall_s = qm::test::seconds_since(started);
  return m;
}

void print_side(const char* name, const Measured& m, std::uint64_t backup_bytes, const std::string& extra) {
  const double backup = static_cast<double>(backup_bytes);
  std::printf(
      "    %-9s wall %7.2f s%s  CPU %7.2f s (user %.2f, sys %.2f)  read %8.1f MB (%.2fx the backup; storage %.1f MB)  written %8.1f MB "
      "(%.2fx; storage %.1f MB)  peak %6.1f MB\n",
      name, m.wall_s, extra.c_str(), m.cost.cpu_s, m.cost.user_s, m.cost.sys_s, static_cast<double>(m.cost.rchar) / kMB,
      static_cast<double>(m.cost.rchar) / backup, static_cast<double>(m.cost.read_bytes) / kMB,
      static_cast<double>(m.cost.wchar) / kMB, static_cast<double>(m.cost.wchar) / backup,
      static_cast<double>(m.cost.write_bytes) / kMB, static_cast<double>(m.cost.peak_rss_kib) / 1000.0);
}

const char* verdict(double value, double target) { return value <= target ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  std::int64_t messages = 100'000;
  std::int64_t attachments = -1;
  int rounds = 2;
  std::uint64_t seed = 7;
  std::string wrapper;
  CLI::App cli{"Whole forward sync against sqlite3 and curl doing the same upload"};
  cli.add_option("--messages", messages)->check(CLI::PositiveNumber);
  cli.add_option("--attachments", attachments, "files to upload (default: 1 % of the messages)")
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--rounds", rounds, "alternating pairs")->check(CLI::PositiveNumber);
  cli.add_option("--seed", seed);
  cli.add_option("--wrapper", wrapper, "run the program under this command (one round)");
  CLI11_PARSE(cli, argc, argv);
  if (attachments < 0) attachments = messages / 100;
  if (!wrapper.empty()) rounds = 1;

  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QM_BINARY_DIR", bin.c_str(), 1);
  qm::test::ScratchDir work;
  if (!qm::test::generate_sync_backup(bin, work.path() / "gen", messages, attachments, seed)) {
    return floor_fail("gen_backup failed");
  }
  const fs::path backup = work.path() / "gen" / "backup";
  const auto refs = qm::test::reference_files(backup);
  if (!refs) return floor_fail("cannot list the backup's stores and files");
  const std::uint64_t backup_bytes = folder_bytes(backup);
  qm::test::warm_files(backup);
  qm::test::LoopbackStoreServer sink;
  if (sink.port() <= 0) return floor_fail("the sink cannot listen");

  std::printf("sync_vs_floor: %lld messages, %zu files, backup %.1f MB, %d alternating pairs\n",
              static_cast<long long>(messages), refs->imessage.size() + refs->whatsapp.size(),
              static_cast<double>(backup_bytes) / kMB, rounds);
  std::vector<double> walls, cpus, reads, writes;
  std::optional<OursRun> shape;
  for (int round = 0; round < rounds; ++round) {
    // The floor posts its stores as the run did, so the first pair starts with the run.
    const bool ours_first = round % 2 == 0 || !shape;
    std::optional<Measured> floor;
    if (!ours_first) {
      auto f = floor_once(*refs, sink, *shape);
      if (!f) return floor_fail(f.error());
      floor = *f;
    }
    auto ours = sync_once(backup, wrapper);
    if (!ours) return floor_fail(ours.error());
    shape = *ours;
    if (!floor) {
      auto f = floor_once(*refs, sink, *shape);
      if (!f) return floor_fail(f.error());
      floor = *f;
    }
    std::printf("  pair %d (%s first; the run made %d + %d store posts)\n", round + 1, ours_first ? "ours" : "floor",
                ours->imessage_stores, ours->whatsapp_stores);
    print_side("quillmere", ours->m, backup_bytes, fmt::format(" (stand-in {:.2f} s)", ours->handled_s));
    print_side("floor", *floor, backup_bytes, "");
    walls.push_back(ours->m.wall_s / floor->wall_s);
    cpus.push_back(ours->m.cost.cpu_s / std::max(floor->cost.cpu_s, 1e-3));
    reads.push_back(static_cast<double>(ours->m.cost.rchar) / static_cast<double>(backup_bytes));
    writes.push_back(static_cast<double>(ours->m.cost.wchar) / static_cast<double>(backup_bytes));
  }
  const double wall = qm::test::median(walls);
  const double cpu = qm::test::median(cpus);
  const double read = qm::test::median(reads);
  const double written = qm::test::median(writes);
  std::printf("  wall    %6.2fx the floor  (target <= %.1fx: %s)\n", wall, kWallTarget, verdict(wall, kWallTarget));
  std::printf("  CPU     %6.2fx the floor  (target <= %.1fx: %s)\n", cpu, kCpuTarget, verdict(cpu, kCpuTarget));
  std::printf("  read    %6.2fx the backup (target <= %.1fx: %s)\n", read, kReadTarget, verdict(read, kReadTarget));
  std::printf("  written %6.2fx the backup (target <= %.1fx: %s)\n", written, kWriteTarget,
              verdict(written, kWriteTarget));
  return 0;
}
