/*
 * Prepares the log folder and holds the process's one log writer. Installing publishes that writer
 * twice: as the log's line output, which feeds it lines, and in an atomic pointer through which
 * flush and shutdown reach it. While the pointer is still null, both of those do nothing. The
 * writer is never deleted, so a loaded pointer stays valid without a lock.
 */
#include "logfile/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace qm::logfile {
namespace {

std::atomic<BackgroundWriter*> g_writer{nullptr};
std::mutex g_install_mu;

void shutdown_at_exit() { shutdown_logger(); }

BackgroundWriter* installed_writer() { return g_writer.load(std::memory_order_acquire); }

}  // namespace

void create_log_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  // Made one level at a time so that every folder this creates is private from the start.
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    // EEXIST is the normal result for levels already present; another error ends the walk and also
    // skips the final chmod.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  ::chmod(dir.c_str(), 0700);
}

std::size_t sweep_log_dir(const std::filesystem::path& dir) {
  struct Entry {
    std::filesystem::path path;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  const std::string prefix = std::string(kLogFilePrefix) + ".";
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!path.filename().native().starts_with(prefix)) continue;
    struct stat st{};
    // lstat dates a symbolic link by itself, matching unlink below, which removes the link and not
    // its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    entries.push_back({path, st.st_mtim});
  }
  if (entries.size() <= kKeptLogFiles) return 0;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::size_t pruned = 0;
  // Entries are sorted newest first: with 9 of them, indexes 7 and 8 are unlinked and the result
  // is 2. A directory takes up a place but cannot be unlinked, so it is not counted.
  for (std::size_t i = kKeptLogFiles; i < entries.size(); ++i) {
    if (::unlink(entries[i].path.c_str()) == 0) ++pruned;
  }
  return pruned;
}

error::Result<std::unique_ptr<BackgroundWriter>> open_log_writer(const std::filesystem::path& dir) {
  auto file = DailyFileWriter::open(dir, std::string(kLogFilePrefix), std::chrono::system_clock::now());
  if (!file) return error::fail(file.error());
  return std::make_unique<BackgroundWriter>(std::move(*file));
}

// A refused second call destroys the writer it was given, which joins that writer's thread.
// Shutdown does not reset the flag, so a new logger cannot follow.
error::Result<void> install_logger(const log::Filter& filter, std::unique_ptr<BackgroundWriter> writer) {
  std::lock_guard lock(g_install_mu);
  static bool installed = false;
  if (installed) return error::fail(error::AppError::internal("a logger is already installed"));
  installed = true;
  log::set_filter(filter);
  // Kept for the life of the process: threads may log until the very end.
  BackgroundWriter* kept = writer.release();
  g_writer.store(kept, std::memory_order_release);
  log::set_line_output(kept);
  std::atexit(shutdown_at_exit);
  return {};
}

// The 7 in the message is plain text and has to change together with kKeptLogFiles.
void log_retention_result(std::size_t pruned) {
  if (pruned == 0) return;
  log::info("lifecycle", "log retention sweep: dropped files older than the 7 most recent", {{"pruned", pruned}});
}

void flush_logger() {
  if (auto* w = installed_writer()) w->flush();
}

void shutdown_logger() {
  if (auto* w = installed_writer()) w->shutdown();
}

}  // namespace qm::logfile
