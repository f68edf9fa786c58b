// quillmere-fake-installer: stands in for the update installer in tests.
//
//   quillmere-fake-installer --marker FILE [--exit N] [--sleep-ms N] ARG...
//
// Writes FILE (a JSON object: "args", the remaining arguments in order, and "package_bytes", the size
// of the first of them that is a regular file, -1 when none is), appends one line to every argument ending in
// ".log" as an installer's verbose log would, sleeps, then exits with N (default 0).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  std::string marker;
  int exit_code = 0;
  long sleep_ms = 0;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--marker" && i + 1 < argc) {
      marker = argv[++i];
    } else if (a == "--exit" && i + 1 < argc) {
      exit_code = std::atoi(argv[++i]);
    } else if (a == "--sleep-ms" && i + 1 < argc) {
      sleep_ms = std::atol(argv[++i]);
    } else {
      rest.push_back(a);
    }
  }
  if (marker.empty()) return 64;
  long long package_bytes = -1;
  for (const auto& a : rest) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(a, ec)) continue;
    package_bytes = static_cast<long long>(std::filesystem::file_size(a, ec));
    break;
  }
  nlohmann::json out;
  out["args"] = rest;
  out["package_bytes"] = package_bytes;
  std::ofstream(marker) << out.dump() << '\n';
  for (const auto& a : rest) {
    if (a.ends_with(".log")) std::ofstream(a, std::ios::app) << "fake installer: done\n";
  }
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return exit_code;
}
