/*
 * Builds a fresh snapshot of build, platform and shell facts on each call; the shell version is
 * the one part that changes at run time, so a mutex guards it.
 */
#include "program/app_info.h"

#include <mutex>

#include "build_config.h"
#include "platform/env.h"

namespace qm::program {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

std::mutex g_mu;
// Callers hold `g_mu` for as long as they use the returned reference.
std::string& shell_version_slot() {
  static std::string v;
  return v;
}

}  // namespace

AppInfo app_info() {
  AppInfo info{QM_VERSION, "linux", kArch, platform::env().os_version(), {}};
  std::lock_guard lock(g_mu);
  info.shell_version = shell_version_slot();
  return info;
}

void set_shell_version(std::string version) {
  std::lock_guard lock(g_mu);
  shell_version_slot() = std::move(version);
}

}  // namespace qm::program
