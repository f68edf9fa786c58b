/*
 * Picks the log path from the environment anew on each call, preferring local data over temp.
 */
#include "program/log_dir.h"

#include "platform/env.h"

namespace qm::program {

std::filesystem::path log_dir() {
  auto& env = platform::env();
  if (auto local = env.local_data_dir()) return *local / "Quillmere" / "logs";
  if (auto temp = env.temp_dir()) return *temp / "Quillmere" / "logs";
  return {};
}

}  // namespace qm::program
