#include "support/bench_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qm::test {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool run_in_groups(const std::vector<std::string>& args, const std::vector<std::filesystem::path>& files,
                   std::size_t groups, bool quiet) {
  std::vector<pid_t> pids;
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<std::string> all = args;
    for (std::size_t i = g; i < files.size(); i += groups) all.push_back(files[i].string());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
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
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

}  // namespace qm::test
