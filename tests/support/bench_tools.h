#pragma once
// Helpers of the benchmarks that time our code against command-line tools: the tools run as child
// processes (so their memory is not ours), several at once, each over its own share of the files;
// one child with its output collected, the peak resident set, thread CPU time, and the callgrind
// markers (no-ops without valgrind's header).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace qm::test {

// Seconds of the steady clock since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

// Starts `groups` processes of `args` followed by every groups-th of `files` (argv, no shell, the
// program looked up in PATH, standard output discarded when `quiet`), waits for all; true when each
// exited with 0.
bool run_in_groups(const std::vector<std::string>& args, const std::vector<std::filesystem::path>& files,
                   std::size_t groups, bool quiet = false);

struct ChildResult {
  bool ok = false;  // exited with status 0
  std::string out;  // what it wrote to stdout
};

// Runs `args` (`args[0]` is the program's path; argv, no shell) and collects its standard output.
ChildResult run_child(const std::vector<std::string>& args);

// This process's peak resident set in KiB (VmHWM), -1 when unknown. Read from the process itself: a
// spawned child's ru_maxrss starts from its parent's peak, which exec keeps.
long peak_rss_kib();

// This process's current resident set in KiB (VmRSS), -1 when unknown.
long resident_kib();

// The file descriptors this process holds (the entries of /proc/self/fd, less the one the count
// itself opens); -1 when unknown.
long open_descriptor_count();

// The most descriptors this process held while it lived: `open_descriptor_count` sampled about every
// half millisecond on a thread of its own, from construction until `stop` (which returns the peak).
class DescriptorPeak {
 public:
  DescriptorPeak();
  ~DescriptorPeak() { (void)stop(); }
  DescriptorPeak(const DescriptorPeak&) = delete;
  DescriptorPeak& operator=(const DescriptorPeak&) = delete;

  long stop();

 private:
  std::atomic<long> peak_{-1};
  std::jthread sampler_;
};

// Lowers the peak resident set to the current one (clear_refs 5), so that each measured step gets
// its own high-water mark; false when the kernel refuses.
bool reset_peak_rss();

// Reads every regular file under `root` once, so that what follows starts from the page cache.
void warm_files(const std::filesystem::path& root);

// Writes `size` bytes of xorshift noise to `path` (binary), advancing `seed`; incompressible stand-ins
// for photos and videos.
void write_noise_file(const std::filesystem::path& path, std::size_t size, std::uint64_t& seed);

// The "peak_rss_kib=N" a --once child prints last; -1 when missing or the child failed.
long reported_peak_kib(const ChildResult& r);

double thread_cpu_ms();

// The minor page faults of the calling thread so far (getrusage RUSAGE_THREAD): the first touches
// of fresh memory, which a VM makes dear in CPU time.
long thread_minor_faults();

// A command-line count: decimal digits only, at least 1; nullopt otherwise.
std::optional<std::int64_t> parse_positive_count(std::string_view text);

// A "--name=VALUE" argument: true, with `value`, when `arg` begins with `name` ("--name=").
bool bench_flag(std::string_view arg, std::string_view name, std::string& value);

// A signed-in desktop's folders for a benchmark: RoamingAppData at `roaming` (where gen_backup put the
// cache database), the other folders private ones made under `scratch`; false when one cannot be made.
bool install_bench_env(const std::filesystem::path& roaming, const std::filesystem::path& scratch);

// CPU seconds of the whole process so far, every thread and the kernel's share included.
double process_cpu_s();
// The same of process `pid` (a child of ours); -1 when its clock cannot be read.
double process_cpu_s(pid_t pid);

// What process `pid` has cost so far, from /proc: CPU (user and system, every thread), the bytes its
// read and write calls moved (rchar, wchar: the page cache, pipes and files alike), the bytes that
// came from or went to storage (read_bytes, write_bytes), and its peak resident set (-1 unknown).
struct ProcessCost {
  double cpu_s = 0;  // user_s + sys_s
  double user_s = 0;
  double sys_s = 0;
  std::uint64_t rchar = 0;
  std::uint64_t wchar = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  long peak_rss_kib = -1;

  // What it cost between `earlier` and this reading (the peak is this reading's).
  ProcessCost since(const ProcessCost& earlier) const;
  // Summed, the larger peak kept.
  ProcessCost& operator+=(const ProcessCost& other);
};
ProcessCost process_cost(pid_t pid);

// Runs `stages` as one pipeline: each one's standard output feeds the next one's input, the first
// reads /dev/null and the last writes to /dev/null (argv, no shell, programs by path, each under
// /usr/bin/time for its own peak). Waits for all; `ok` when each exited with 0, `cost` their sum.
struct PipelineRun {
  bool ok = false;
  ProcessCost cost;
};
PipelineRun run_pipeline(const std::vector<std::vector<std::string>>& stages);

// One measured call: wall and whole-process CPU seconds, and whether `f` answered true.
struct TimedRun {
  bool ok = false;
  double wall_s = 0;
  double cpu_s = 0;
};

template <class F>
TimedRun timed_run(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = process_cpu_s();
  const bool ok = f();
  return TimedRun{ok, seconds_since(start), process_cpu_s() - cpu};
}

// `rounds` alternating runs of `ours` and of `reference` (each answering true on success), with the
// most `ours` grew the peak resident set over the resident set before it; `ok` false at the first
// failure, which ends the rounds.
struct AlternatingRuns {
  bool ok = true;
  std::vector<TimedRun> ours;
  std::vector<TimedRun> reference;
  double ours_peak_growth_mib = 0;
};

template <class Ours, class Reference>
AlternatingRuns alternate_runs(int rounds, Ours&& ours, Reference&& reference) {
  AlternatingRuns runs;
  for (int round = 0; round < rounds && runs.ok; ++round) {
    (void)reset_peak_rss();
    const long before = resident_kib();
    const TimedRun a = timed_run(ours);
    const long peak = peak_rss_kib();
    const TimedRun b = timed_run(reference);
    runs.ok = a.ok && b.ok;
    runs.ours.push_back(a);
    runs.reference.push_back(b);
    const double growth = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
    runs.ours_peak_growth_mib = growth > runs.ours_peak_growth_mib ? growth : runs.ours_peak_growth_mib;
  }
  return runs;
}

// The medians of alternating runs against a reference as named figures: `ours_s`, `curl_s` and
// `vs_curl` (wall), `ours_cpu_s`, `curl_cpu_s` and `vs_curl_cpu` (process CPU).
std::vector<std::pair<std::string, double>> versus_reference(const std::vector<TimedRun>& ours,
                                                             const std::vector<TimedRun>& reference);

template <class F>
double cpu_ms_of(F&& f) {
  const double start = thread_cpu_ms();
  f();
  return thread_cpu_ms() - start;
}

}  // namespace qm::test
