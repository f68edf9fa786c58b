/*
 * Measures time, memory, I/O and descriptors for benchmarks on Linux, and starts the processes
 * being measured. Figures come from kernel clocks, getrusage and /proc, either for this process or
 * for a given pid. run_pipeline connects tools through pipes, then waits for each stage and adds
 * its figures into one ProcessCost; process_cost takes a snapshot of a process by pid, and two
 * snapshots can be subtracted with since(). Failure is reported in the result, as false, -1, 0 or
 * an empty value depending on the function, so callers need to check before using a number.
 */
#include "support/bench_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "platform/env.h"
#include "support/fake_env.h"
#include "support/temp_folder.h"
#include "time/clock.h"

// Handed to posix_spawn so that children get this process's environment.
extern char** environ;

namespace qm::test {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value because it sorts it. For an even count it returns the upper of the
// two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Deals the files out in turn to `groups` processes that run at the same time: 7 files in 3 groups
// go as 0,3,6 then 1,4 then 2,5. With more groups than files, the extra processes run with `args`
// alone. True needs each process to have started and exited with 0.
bool run_in_groups(const std::vector<std::string>& args, const std::vector<std::filesystem::path>& files,
                   std::size_t groups, bool quiet) {
  std::vector<pid_t> pids;
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<std::string> all = args;
    for (std::size_t i = g; i < files.size(); i += groups) all.push_back(files[i].string());
    // The pointers refer into the strings of `all`, so they are taken only once it has stopped
    // growing.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
      // its copied stdio buffers. Both 126 and 127 count as failure in the parent.
      if (quiet && std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid > 0) pids.push_back(pid);
  }
  bool ok = pids.size() == groups;
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The wait comes before this test, so the remaining children are still reaped after one has
    // failed.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

// Runs a program and collects its standard output; standard error stays shared with this process.
// posix_spawn does not search PATH, so args[0] has to be a path.
ChildResult run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 places on
  // its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ChildResult r;
  if (rc == 0) {
    char buf[4096];
    // Reads to end of file before waiting: a child that fills the pipe would block, and waiting
    // first would then hang both. End of file arrives only because the parent has closed its own
    // write end.
    for (ssize_t n = 0; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

long open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // Takes off the descriptor that opendir itself holds: with 4 open before the call, 5 entries are
  // seen and 4 returned.
  return n - 1;
}

DescriptorPeak::DescriptorPeak()
    : sampler_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const long now = open_descriptor_count();
          long seen = peak_.load();
          // Raises the peak and never lowers it; a failed exchange reloads `seen`, and the
          // comparison is made again. Descriptors opened and closed between two samples, about 500
          // microseconds apart, can go unnoticed.
          while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }) {}

// After the join the sampler can no longer change the peak. A second call finds nothing to join
// and returns the same value.
long DescriptorPeak::stop() {
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
  return peak_.load();
}

// VmHWM is the highest resident size so far, so it does not fall when memory is released;
// resident_kib reads the current size instead. The result is -1 when the file or the line is
// missing.
long peak_rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

long resident_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Writing 5 to clear_refs makes the kernel restart VmHWM from the current resident size, so a
// later peak_rss_kib covers only what follows. The flush forces the write out before the stream's
// state is tested.
bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

void warm_files(const std::filesystem::path& root) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The last block of a file is usually short, which makes read() fail with gcount() above 0. A
    // 2.5 MiB file takes two full reads, one short read, and a fourth that gets nothing and ends
    // the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

// Fills whole 8-byte words from a xorshift generator, so the same starting seed repeats the same
// bytes, and the updated seed carries on into the next file. The seed must not be 0, which the
// shifts would keep at 0. A size of 20 gives 16 noise bytes and 4 zero bytes.
void write_noise_file(const std::filesystem::path& path, std::size_t size, std::uint64_t& seed) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    std::memcpy(bytes.data() + k, &seed, 8);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Uses the last marker in the child's output; 13 is the length of "peak_rss_kib=".
long reported_peak_kib(const ChildResult& r) {
  const std::size_t at = r.out.rfind("peak_rss_kib=");
  if (!r.ok || at == std::string::npos) return -1;
  return std::strtol(r.out.c_str() + at + 13, nullptr, 10);
}

// `name` includes the equals sign: "--n=5" against "--n=" stores "5". Without a match `value` is
// left alone, so a default set beforehand survives.
bool bench_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name)) return false;
  value = std::string(arg.substr(name.size()));
  return true;
}

bool install_bench_env(const std::filesystem::path& roaming, const std::filesystem::path& scratch) {
  auto env = std::make_shared<FakeEnv>(std::make_shared<time::SystemClock>());
  env->roaming_data = roaming;
  env->local_data = scratch / "local";
  env->home = scratch / "home";
  env->temp = scratch / "tmp";
  for (const auto& p : {*env->local_data, *env->home, *env->temp}) {
    if (!platform::make_private_dir(p)) return false;
  }
  // Installed only after the directories have been made, so a false return leaves the previous
  // environment in place.
  platform::set_env(env);
  return true;
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns -1 when the clock cannot be read, for instance because the process has already been
// reaped.
double process_cpu_s(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes the median of each field separately and then divides, so the two lists may differ in
// length. Ours at 1.5 s against 2.0 s gives 0.75, below 1 meaning ours took less. A reference of 0
// gives a ratio of 0 instead of a division by zero.
std::vector<std::pair<std::string, double>> versus_reference(const std::vector<TimedRun>& ours,
                                                             const std::vector<TimedRun>& reference) {
  const auto middle = [](const std::vector<TimedRun>& runs, double TimedRun::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(std::move(v));
  };
  const double ours_s = middle(ours, &TimedRun::wall_s);
  const double curl_s = middle(reference, &TimedRun::wall_s);
  const double ours_cpu = middle(ours, &TimedRun::cpu_s);
  const double curl_cpu = middle(reference, &TimedRun::cpu_s);
  return {{"ours_s", ours_s},
          {"curl_s", curl_s},
          {"vs_curl", curl_s > 0 ? ours_s / curl_s : 0},
          {"ours_cpu_s", ours_cpu},
          {"curl_cpu_s", curl_cpu},
          {"vs_curl_cpu", curl_cpu > 0 ? ours_cpu / curl_cpu : 0}};
}

// `earlier` should be a snapshot of the same process. The peak is not subtracted: it is a
// high-water mark, so the later value is kept.
ProcessCost ProcessCost::since(const ProcessCost& earlier) const {
  ProcessCost d = *this;
  d.cpu_s -= earlier.cpu_s;
  d.user_s -= earlier.user_s;
  d.sys_s -= earlier.sys_s;
  d.rchar -= earlier.rchar;
  d.wchar -= earlier.wchar;
  d.read_bytes -= earlier.read_bytes;
  d.write_bytes -= earlier.write_bytes;
  return d;
}

ProcessCost& ProcessCost::operator+=(const ProcessCost& other) {
  cpu_s += other.cpu_s;
  user_s += other.user_s;
  sys_s += other.sys_s;
  rchar += other.rchar;
  wchar += other.wchar;
  read_bytes += other.read_bytes;
  write_bytes += other.write_bytes;
  // Peaks are not added: stages of 30000 and 50000 KiB give 50000, the largest single one.
  peak_rss_kib = std::max(peak_rss_kib, other.peak_rss_kib);
  return *this;
}

namespace {

// rchar, wchar, read_bytes and write_bytes of /proc/PID/io (readable while the child is a zombie).
void read_process_io(pid_t pid, ProcessCost& cost) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") cost.rchar = value;
    else if (key == "wchar:") cost.wchar = value;
    else if (key == "read_bytes:") cost.read_bytes = value;
    else if (key == "write_bytes:") cost.write_bytes = value;
  }
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  read_process_io(pid, cost);
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    // utime and stime are the 14th and 15th fields; the name in parentheses may hold spaces.
    std::ifstream in(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search runs from the end because the name may itself contain a closing parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string skip;
      // The text now starts at field 3, so skipping 11 words, fields 3 to 13, leaves utime next.
      // At 100 ticks per second, 250 ticks become 2.5 s.
      for (int i = 3; i < 14 && fields >> skip; ++i) {
      }
      unsigned long long utime = 0, stime = 0;
      if (fields >> utime >> stime) {
        const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        cost.user_s = static_cast<double>(utime) / ticks;
        cost.sys_s = static_cast<double>(stime) / ticks;
        cost.cpu_s = cost.user_s + cost.sys_s;
      }
    }
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &cost.peak_rss_kib) == 1) break;
  }
  return cost;
}

// Each stage reads the previous stage's pipe, the first reads /dev/null and the last writes there.
// If a stage cannot start, the loop ends, but those already running are still waited for and their
// cost is counted.
PipelineRun run_pipeline(const std::vector<std::vector<std::string>>& stages) {
  PipelineRun run;
  ScratchDir scratch;
  std::vector<std::filesystem::path> peaks;
  std::vector<pid_t> pids;
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool started = input >= 0;
  for (std::size_t i = 0; i < stages.size() && started; ++i) {
    int fds[2] = {-1, -1};
    const bool last = i + 1 == stages.size();
    if (last) {
      fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (::pipe2(fds, O_CLOEXEC) != 0) {
      fds[0] = fds[1] = -1;
    }
    if (fds[1] < 0) {
      started = false;
      break;
    }
    // Under /usr/bin/time, a small process: a tool exec'd straight from this one would inherit this
    // process's peak as its own ru_maxrss.
    peaks.push_back(scratch.path() / std::to_string(i));
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peaks.back().string()};
    args.insert(args.end(), stages[i].begin(), stages[i].end());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // A failed start ends the loop, so pids[i] and peaks[i] belong to the same stage.
    if (started) pids.push_back(pid);
    ::close(input);
    ::close(fds[1]);
    // The parent has closed its copies of the descriptors it passed on; a write end kept open here
    // would deny the next stage its end of file. After the last stage this is -1.
    input = fds[0];
  }
  if (input >= 0) ::close(input);
  run.ok = started;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const pid_t pid = pids[i];
    // Waited for without reaping first, so that its /proc entry (which holds what the reaped tool
    // read and wrote) can still be read.
    siginfo_t info{};
    ProcessCost cost;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) read_process_io(pid, cost);
    int status = 0;
    rusage ru{};
    // The usage covers /usr/bin/time together with the tool it waited for, so the CPU figures
    // include the tool's.
    if (::wait4(pid, &status, 0, &ru) != pid) {
      run.ok = false;
      continue;
    }
    run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    cost.user_s = seconds_of(ru.ru_utime);
    cost.sys_s = seconds_of(ru.ru_stime);
    cost.cpu_s = cost.user_s + cost.sys_s;
    // time writes this file once its tool has ended, so it is read only after the wait.
    std::ifstream(peaks[i]) >> cost.peak_rss_kib;
    run.cost += cost;
  }
  return run;
}

long thread_minor_faults() {
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return ru.ru_minflt;
}

// The whole text has to be a number of at least 1: "12" is accepted, while "", "12x", " 5", "+5",
// "0" and values beyond 64 bits give nullopt.
std::optional<std::int64_t> parse_positive_count(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

}  // namespace qm::test
