#pragma once
// The log folder's files and the start-up of the logger. The start routine calls, in this order and
// before anything else is logged (`dir` is `program::log_dir()`):
//   1. create_log_dir(dir)                         failure ignored
//   2. pruned = sweep_log_dir(dir)                 before the logger exists
//   3. writer = open_log_writer(dir)               an error here is fatal to the start
//   4. filter = log::Filter::from_env()            (log/filter.h)
//   5. install_logger(filter, std::move(writer))   an error (already installed) is fatal
//   6. log_retention_result(pruned)
// and at the end of the process `shutdown_logger()` (also run by `atexit` once installed), so the
// lines of a short run are all in the file.
//
// Thread-safety: every function may be called from any thread; install once per process.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error/app_error.h"
#include "log/filter.h"
#include "logfile/writer.h"

namespace qm::logfile {

inline constexpr std::string_view kLogFilePrefix = "quillmere";
inline constexpr std::size_t kKeptLogFiles = 7;

// Creates `dir` and its missing parents (new folders mode 0700) and sets `dir` itself to 0700.
// Failures are ignored.
void create_log_dir(const std::filesystem::path& dir);

// Keeps the 7 most recently written entries whose names begin with "quillmere." and deletes the
// others as files. Returns how many deletions succeeded; 0 when the folder cannot be listed.
std::size_t sweep_log_dir(const std::filesystem::path& dir);

// The daily file writer on `dir` (today's file opened at once) inside a background writer.
error::Result<std::unique_ptr<BackgroundWriter>> open_log_writer(const std::filesystem::path& dir);

// Installs the filter and the writer process-wide. An Internal error when a logger is installed.
error::Result<void> install_logger(const log::Filter& filter, std::unique_ptr<BackgroundWriter> writer);

// Logs the retention INFO on `lifecycle` when the sweep deleted anything.
void log_retention_result(std::size_t pruned);

// Returns once every line logged before the call is in the file (no-op without a logger).
void flush_logger();
// Writes every queued line and stops the writer thread; later lines reach only the sinks.
void shutdown_logger();

}  // namespace qm::logfile
