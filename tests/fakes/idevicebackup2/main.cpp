// A stand-in for Debian's idevicebackup2 (`--udid U backup [--full] DIRECTORY`), printing the tool's
// output shapes, so the sidecar's backup runs without a phone.
//
//   QM_FAKE_IDB2_MODE  "ok" (default): progress by CR-separated bars, a Manifest.db under
//                      DIRECTORY/U, "Backup Successful.", exit 0;
//                      "nomanifest": the same without the manifest;
//                      "fail:<status>:<line>": some output, then <line>, exit <status>;
//                      "hang": some progress, then waits until killed.
//   QM_FAKE_IDB2_LOG   JSONL file: {"pid","pgid","argv"} per run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void bar(int percent) {
  const int filled = percent / 2;
  say("\r[" + std::string(static_cast<std::size_t>(filled), '=') + std::string(static_cast<std::size_t>(50 - filled), ' ') +
      "] " + (percent < 10 ? "  " : percent < 100 ? " " : "") + std::to_string(percent) + "% Finished");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("QM_FAKE_IDB2_LOG"); log != nullptr && *log != '\0') {
    std::ofstream(log, std::ios::app) << nlohmann::json{{"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"argv", args}}.dump()
                                      << "\n";
  }
  std::string udid;
  bool full = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--udid" && i + 1 < args.size()) udid = args[i + 1];
    if (args[i] == "--full") full = true;
  }
  const std::string dir = args.empty() ? "" : args.back();
  const std::string mode = std::getenv("QM_FAKE_IDB2_MODE") ? std::getenv("QM_FAKE_IDB2_MODE") : "ok";

  say("Backup directory is \"" + dir + "\"\n");
  say("Started \"com.apple.mobilebackup2\" service on port 49827.\n");
  say("Negotiated Protocol Version 2.1\n");
  if (mode.starts_with("fail:")) {
    const auto colon = mode.find(':', 5);
    const int status = std::atoi(mode.substr(5, colon - 5).c_str());
    std::fprintf(stderr, "%s\n", mode.substr(colon + 1).c_str());
    return status;
  }
  say("Starting backup...\nBackup will be unencrypted.\nRequesting backup from device...\n");
  say(full ? "Full backup mode.\n" : "Incremental backup mode.\n");
  say("Receiving files\n");
  for (const int p : {0, 0, 10, 10, 35, 35, 35, 80}) bar(p);
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  bar(100);
  say("\nReceived 3 files from device.\n");
  if (mode != "nomanifest") {
    std::filesystem::create_directories(std::filesystem::path(dir) / udid);
    std::ofstream(std::filesystem::path(dir) / udid / "Manifest.db") << "manifest";
  }
  say("Backup Successful.\n");
  return 0;
}
