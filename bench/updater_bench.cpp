// The updater's check of a prehashed minisign signature against b2sum of the same package, and its memory.
//   verify_file over a 256 MiB package / `b2sum` of it, wall time, same run       target <= 1.5
//   peak resident memory added while verifying (a --once child)                  target < 16 MiB
//
//   updater_bench [--mib=N] [--reps=N] [benchmark flags]
//   updater_bench --once=verify --dir=DIR   one verification of DIR's package and exit (for /usr/bin/time -v)
//
// The package (noise), a key pair without a password and its signature (`minisign -S`, prehashed)
// are made in a private temporary folder, removed at exit. Both sides read the file warm from the
// page cache; medians of the repetitions and of their per-repetition ratios are reported.

#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "shell/updater/minisign.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;
using qm::test::median;
using qm::test::seconds_since;

// Used when --mib is absent; make_fixture shifts the count left by 20 to get bytes, so 256 becomes
// 268435456.
constexpr std::int64_t kDefaultMiB = 256;

// std::exit runs the atexit handlers, so a failure after make_fixture has registered remove_dir
// still deletes the temporary folder.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "updater_bench: %s\n", what.c_str());
  std::exit(2);
}

// Resolving the link gives the running binary whatever argv[0] or the working directory is; the
// memory benchmark starts its child from it.
fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64_of(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes, so the string is
  // one character too long: 3 bytes give a length of 5, of which 4 are text.
  out.pop_back();
  return out;
}

// Set by make_fixture in a normal run and by --dir in a --once child. Only make_fixture registers
// the removal, so a child leaves its parent's folder in place.
fs::path g_dir;
int g_reps = 5;
struct Comparison {
  // Stays false when a benchmark filter leaves the comparison out; print_summary then prints no
  // line for it.
  bool measured = false;
  double verify_ms = 0;
  double b2sum_ms = 0;
  double ratio = 0;
};
Comparison g_verify;
// In MiB; the negative start value means not measured, since 0 is a possible result.
double g_added_mib = -1;

void remove_dir() {
  // The error_code overload keeps a failed removal from throwing inside an exit handler.
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
}

void make_fixture(std::int64_t mib) {
  std::string tmpl = (fs::temp_directory_path() / "qm-updater-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and tmpl holds the real
  // folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary folder");
  g_dir = tmpl;
  // Registered as soon as the folder exists, so each die below it also cleans up.
  std::atexit(remove_dir);
  std::uint64_t seed = 0x2545f4914f6cdd1dULL;
  qm::test::write_noise_file(g_dir / "package.bin", static_cast<std::size_t>(mib) << 20, seed);
  const auto pub = (g_dir / "key.pub").string(), sec = (g_dir / "key.sec").string();
  // -W makes the secret key without a password, so neither this step nor the signing below stops
  // at a prompt.
  if (!qm::test::run_child({"/usr/bin/minisign", "-G", "-W", "-p", pub, "-s", sec}).ok) die("minisign -G failed");
  if (!qm::test::run_child({"/usr/bin/minisign", "-S", "-s", sec, "-m", (g_dir / "package.bin").string(), "-x",
                            (g_dir / "package.bin.minisig").string(), "-t", "bench"})
           .ok) {
    die("minisign -S failed");
  }
}

// The key and signature as the manifest and the configuration carry them.
std::pair<qm::shell::updater::PublicKey, qm::shell::updater::Signature> load_fixture() {
  // The whole text of each minisign file, comment lines included, is wrapped in one more layer of
  // base64 before it is parsed.
  auto key = qm::shell::updater::parse_public_key(base64_of(read_all(g_dir / "key.pub")));
  auto sig = qm::shell::updater::parse_signature(base64_of(read_all(g_dir / "package.bin.minisig")));
  if (!key || !sig) die("the fixture's key or signature does not parse");
  return {*key, *sig};
}

void verify_once(const qm::shell::updater::PublicKey& key, const qm::shell::updater::Signature& sig) {
  // A failed verification ends the process, so a rejected package can't enter the figures as a
  // fast run.
  if (auto ok = qm::shell::updater::verify_file(g_dir / "package.bin", key, sig); !ok) die(ok.error());
}

void BM_verify_vs_b2sum(benchmark::State& state) {
  const auto [key, sig] = load_fixture();
  // Loading the key and warming the files come before the loop, so neither is part of a measured
  // time.
  qm::test::warm_files(g_dir);
  std::vector<double> ours, theirs, ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    for (int turn = 0; turn < 2; ++turn) {
      // Picks the side for this turn. With ours_first true, turn 0 gives true == true and runs
      // ours, turn 1 gives false == true and runs b2sum; after the flip below the order is
      // reversed, so neither side always goes second.
      const bool run_ours = (turn == 0) == ours_first;
      const auto start = std::chrono::steady_clock::now();
      if (run_ours) {
        verify_once(key, sig);
        a = seconds_since(start) * 1000;
      } else {
        // This time includes starting the b2sum process and waiting for it, while our side runs
        // inside this process.
        if (!qm::test::run_child({"/usr/bin/b2sum", (g_dir / "package.bin").string()}).ok) die("b2sum failed");
        b = seconds_since(start) * 1000;
      }
    }
    ours_first = !ours_first;
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(b > 0 ? a / b : 0);
  }
  // The ratio is the median of the per-pair ratios, not the quotient of the two medians. Times of
  // 100, 200, 300 against 100, 100, 300 give ratios 1, 2, 1 and so 1, where the medians alone
  // would give 200 / 100 = 2.
  g_verify = {true, median(ours), median(theirs), median(ratios)};
  state.counters["ratio"] = g_verify.ratio;
}

void BM_verify_peak_rss(benchmark::State& state) {
  long added = -1;
  for (auto _ : state) {
    // A peak resident set doesn't fall when memory is freed, so the check runs in a fresh process
    // that hasn't made the package or run the other benchmark.
    const auto r = qm::test::run_child({self_path().string(), "--once=verify", fmt::format("--dir={}", g_dir.string())});
    const auto at = r.out.find("added_kib=");
    if (!r.ok || at == std::string::npos) {
      state.SkipWithError("the verify child failed");
      return;
    }
    // The label is 10 characters long; strtol reads the number after it and stops at the newline.
    // run_once prints this label, so the two must change together.
    added = std::strtol(r.out.c_str() + at + 10, nullptr, 10);
  }
  g_added_mib = static_cast<double>(added) / 1024.0;
  state.counters["added_MiB"] = g_added_mib;
}

int run_once(std::string_view mode) {
  if (mode != "verify") die(fmt::format("unknown --once mode \"{}\"", mode));
  const auto [key, sig] = load_fixture();
  // Taken after the key and signature are loaded, so the memory already resident for them is not
  // counted as added. With 5000 KiB here and a peak of 9096, the child prints 4096, which the
  // parent reports as 4.00 MiB.
  const long before = qm::test::resident_kib();
  verify_once(key, sig);
  const long peak = qm::test::peak_rss_kib();
  std::printf("verify: ok\nadded_kib=%ld\npeak_rss_kib=%ld\n", peak - before, peak);
  return 0;
}

void print_summary() {
  // Reads the package size from disk, so it must run before the exit handler removes the folder.
  std::printf("\nSummary (%.0f MiB package; wall time, medians of %d repetitions)\n",
              static_cast<double>(fs::file_size(g_dir / "package.bin")) / (1 << 20), g_reps);
  if (g_verify.measured) {
    std::printf("%-46s %7.0f / %7.0f ms = %.2f  target <= 1.5  %s\n", "(a) prehashed verify / b2sum", g_verify.verify_ms,
                g_verify.b2sum_ms, g_verify.ratio, g_verify.ratio <= 1.5 ? "met" : "MISSED");
  }
  if (g_added_mib >= 0) {
    std::printf("%-46s %7.2f MiB  target < 16 MiB  %s\n", "(b) verifying adds to peak RSS", g_added_mib,
                g_added_mib < 16 ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> once;
  std::int64_t mib = kDefaultMiB;
  // Arguments not recognised here are collected behind the program name and handed to the
  // benchmark library, which rejects what it doesn't know either.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--dir=")) {
      g_dir = fs::absolute(std::string(arg.substr(6)));
    } else if (arg.starts_with("--once=")) {
      once = std::string(arg.substr(7));
    } else if (arg.starts_with("--mib=")) {
      auto n = qm::test::parse_positive_count(arg.substr(6));
      if (!n || *n > 65536) die("--mib wants a size from 1 to 65536");
      mib = *n;
    } else if (arg.starts_with("--reps=")) {
      auto n = qm::test::parse_positive_count(arg.substr(7));
      if (!n || *n > 1000) die("--reps wants a count from 1 to 1000");
      g_reps = static_cast<int>(*n);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (sodium_init() < 0) die("libsodium could not be initialised");
  // Handled before make_fixture, so a child works on the folder it was given and makes no package
  // of its own.
  if (once) {
    if (g_dir.empty()) die("--once needs --dir=DIR");
    return run_once(*once);
  }
  int rest_argc = static_cast<int>(rest.size());
  // Added after the count is taken: argv ends in a null pointer that argc doesn't include.
  rest.push_back(nullptr);
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  make_fixture(mib);
  // Registered here and not by macro, because the repetition count is known only once --reps has
  // been parsed.
  benchmark::RegisterBenchmark("updater_verify_vs_b2sum", BM_verify_vs_b2sum)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(g_reps);
  benchmark::RegisterBenchmark("updater_verify_peak_rss", BM_verify_peak_rss)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
