// The photo picker as the page asks for it: `quillmere --headless` answering one list_gallery_albums
// or one list_album_assets "__all__" (whole process: start, answer, exit), against the sqlite3
// command-line tool reading the same rows (the library model's statements and the camera roll's
// manifest rows), on the generated backup of 10^5 assets. Runs alternate which goes first; medians.
// Targets:
//   list_gallery_albums CPU / sqlite3 CPU                     <= 3
//   list_album_assets "__all__" wall time                     <= 3 s
//   list_album_assets "__all__" peak resident set             <= 200 MiB
//
//   picker_bridge [--backup=DIR | --assets=N] [--runs=N]

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/manifest.h"
#include "gallery/gallery_photos_db.h"
#include "support/bench_tools.h"
#include "support/photos_bench.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using qm::test::ProgramOutcome;

// Runs each side as a child process from start to exit and prints medians with their ratios. main
// finds the photo library through the backup's manifest, prepares the SQL and the request lines,
// then hands them round by round to measured, directly for sqlite3 and through bridge_run for
// quillmere. The resulting Run values gather in three vectors, which median_of reduces one field
// at a time. Targets are only printed: a missed one leaves the exit status at 0.
constexpr std::string_view kPickerBench = "picker_bridge";
// Debian's sqlite3 package (scripts/install-deps).
const fs::path kSqlite3 = "/usr/bin/sqlite3";

struct Run {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
  // A count kept as double, so that median_of's single `double Run::*` parameter can select it
  // like the other fields.
  double answer_bytes = 0;
};

// One run of `program` with `input`; `answer` (when given) must be in its output.
Run measured(const fs::path& program, const std::vector<std::string>& args, const qm::test::EnvVars& env,
             const std::string& input, std::string_view answer = {}) {
  // Started before the child is constructed, so that creating the process counts towards wall.
  const auto start = std::chrono::steady_clock::now();
  qm::test::RunningProgram child(program, args, env);
  if (!child.start_error().empty()) qm::test::bench_die(kPickerBench, child.start_error());
  child.send(input);
  const ProgramOutcome out = child.finish();
  // Read after finish() has returned, so wall includes the exit, while the text search below stays
  // untimed.
  const Run run{.wall = qm::test::seconds_since(start),
                .cpu = out.cpu_seconds,
                .peak_mib = static_cast<double>(out.max_rss_kib) / 1024.0,
                .answer_bytes = static_cast<double>(out.out.size())};
  // An empty answer is found at position 0, so the sqlite3 runs are judged by exit status alone.
  if (out.status != 0 || out.out.find(answer) == std::string::npos) {
    qm::test::bench_die(kPickerBench, fmt::format("{}: no answer (exit {}): {}", program.string(), out.status,
                                                  out.err.substr(0, 2000)));
  }
  return run;
}

// The expected text holds the id that main's requests carry and an opening bracket, so a reply
// that is not an array under "ok" stops the benchmark.
Run bridge_run(const qm::test::ProgramFolders& folders, const std::string& request) {
  return measured(qm::test::quillmere_program(), {"--headless"}, folders.env(), request,
                  R"({"id":1,"ok":[)");
}

// Copies the field out, leaving the runs in order for the next call. Each field has its own
// median, so one printed line may combine wall time from one run with CPU from another.
double median_of(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return qm::test::median(std::move(v));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<char*> rest;
  const fs::path backup = qm::test::photos_bench_backup(argc, argv, rest);
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const std::string_view a = rest[i];
    if (a.starts_with("--runs=")) runs = std::stoi(std::string(a.substr(7)));
    else qm::test::bench_die(kPickerBench, fmt::format("unknown argument {}", a));
  }

  auto library_id = qm::backup::manifest::lookup_file_id(qm::gallery::manifest_path_text(backup), "CameraRollDomain",
                                                         "Library/PhotoData/Photos.sqlite");
  // The result has two layers, and both must hold a value before the double dereference below.
  if (!library_id || !*library_id) qm::test::bench_die(kPickerBench, "the backup has no photo library");
  const fs::path library = qm::backup::manifest::blob_path(backup, **library_id);
  std::string library_sql;
  for (const auto statement : qm::test::library_model_statements()) library_sql.append(statement).append(";\n");
  const std::string manifest_sql =
      "SELECT fileID, relativePath, flags FROM Files WHERE domain = 'CameraRollDomain';\n";

  const qm::test::ProgramFolders folders;
  // dump() without an indent escapes line breaks inside strings, so the appended newline is the
  // only one and ends the request.
  const auto request = [&](std::string_view cmd, const nlohmann::ordered_json& args) {
    return nlohmann::ordered_json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  const std::string albums_request = request("list_gallery_albums", {{"backupPath", backup.string()}});
  const std::string all_request =
      request("list_album_assets", {{"backupPath", backup.string()}, {"albumId", "__all__"}});

  qm::test::warm_files(backup);
  std::vector<Run> sqlite_runs, album_runs, all_runs;
  for (int r = 0; r < runs; ++r) {
    // The rows live in two databases, so one sample is two sqlite3 processes run in turn and
    // added: 0.20 s and 0.05 s of CPU count as 0.25 s. Peak and answer size stay those of the
    // first process.
    const auto plain = [&] {
      Run a = measured(kSqlite3, {"-readonly", library.string()}, {}, library_sql);
      const Run b = measured(kSqlite3, {"-readonly", (backup / "Manifest.db").string()}, {}, manifest_sql);
      a.wall += b.wall;
      a.cpu += b.cpu;
      sqlite_runs.push_back(a);
    };
    // With the default 5 runs, sqlite3 goes first in rounds 0, 2 and 4 and last in 1 and 3.
    if (r % 2 == 0) plain();
    album_runs.push_back(bridge_run(folders, albums_request));
    all_runs.push_back(bridge_run(folders, all_request));
    if (r % 2 == 1) plain();
  }

  // The divisor of both CPU ratios, which are therefore ratios of medians: 0.30 s against 0.12 s
  // prints 2.50.
  const double sqlite_cpu = median_of(sqlite_runs, &Run::cpu);
  const double albums_cpu = median_of(album_runs, &Run::cpu);
  std::printf("%d runs, medians\n", runs);
  std::printf("sqlite3 (library statements + manifest rows): wall %.3f s, CPU %.3f s\n",
              median_of(sqlite_runs, &Run::wall), sqlite_cpu);
  std::printf("list_gallery_albums: wall %.3f s, CPU %.3f s, peak %.0f MiB; CPU ratio %.2f (target <= 3)\n",
              median_of(album_runs, &Run::wall), albums_cpu, median_of(album_runs, &Run::peak_mib),
              albums_cpu / sqlite_cpu);
  std::printf("list_album_assets __all__: wall %.3f s (target <= 3), CPU %.3f s, peak %.0f MiB (target <= 200), "
              "answer %.1f MB; CPU ratio %.2f\n",
              median_of(all_runs, &Run::wall), median_of(all_runs, &Run::cpu), median_of(all_runs, &Run::peak_mib),
              median_of(all_runs, &Run::answer_bytes) / 1e6, median_of(all_runs, &Run::cpu) / sqlite_cpu);
  return 0;
}
