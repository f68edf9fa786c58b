#pragma once
// Helpers of the benchmarks that time our code against command-line tools: the tools run as child
// processes (so their memory is not ours), several at once, each over its own share of the files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace qm::test
