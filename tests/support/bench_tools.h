#pragma once
// Helpers of the benchmarks that time our code against command-line tools: the tools run as child
// processes (so their memory is not ours), several at once, each over its own share of the files;
// one child with its output collected, the peak resident set, thread CPU time, and the callgrind
// markers (no-ops without valgrind's header).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

template <class F>
double cpu_ms_of(F&& f) {
  const double start = thread_cpu_ms();
  f();
  return thread_cpu_ms() - start;
}

}  // namespace qm::test
