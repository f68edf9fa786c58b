#pragma once
// Where finished log lines go: a `LineWriter` (the daily file, or a test double) fed by a
// `BackgroundWriter` thread from a bounded queue; the installed one is the log's line output.
//
// Thread-safety: `BackgroundWriter::push`, `flush` and `shutdown` may be called from any thread; the
// `LineWriter` is used only by the writer thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/app_error.h"
#include "log/sink.h"
#include "time/clock.h"

namespace qm::logfile {

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // `at` is the time the line was logged. Failures are ignored.
  virtual void write(time::SystemTime at, std::string_view line) = 0;
  // Pushes buffered lines to the file.
  virtual void flush() = 0;
};

// One file per UTC day, "<prefix>.YYYY-MM-DD" in `dir`, appended to, created mode 0600. A line logged
// on a later UTC day than the open file's closes it and opens that day's file; earlier lines (from a
// thread that was slow to hand them over) stay in the open file.
class DailyFileWriter final : public LineWriter {
 public:
  // Opens the file of `now`'s UTC date at once; an Io error when it cannot be opened.
  static error::Result<std::unique_ptr<DailyFileWriter>> open(const std::filesystem::path& dir, std::string prefix,
                                                              time::SystemTime now);
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  void write(time::SystemTime at, std::string_view line) override;
  void flush() override;

  // The file of the UTC day of `at`.
  static std::filesystem::path file_for(const std::filesystem::path& dir, std::string_view prefix,
                                        time::SystemTime at);
  const std::filesystem::path& current_path() const { return path_; }

 private:
  DailyFileWriter(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  bool open_day(std::int64_t day);

  std::filesystem::path dir_;
  std::string prefix_;
  std::filesystem::path path_;
  std::int64_t day_ = 0;  // UTC days since 1970-01-01 of the open file
  int fd_ = -1;
  std::string buffer_;
};

// A thread of its own that takes lines from a queue of at most `capacity` lines and writes them.
// `push` never waits for the disk: when the queue is full the line is dropped. The writer lets a burst
// gather for a few milliseconds before writing it; `flush` does not wait for that.
class BackgroundWriter final : public log::LineOutput {
 public:
  static constexpr std::size_t kQueueCapacity = 128'000;

  explicit BackgroundWriter(std::unique_ptr<LineWriter> out, std::size_t capacity = kQueueCapacity);
  // Drains the queue and joins the thread.
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues a copy of one line; false when it was dropped (queue full, or shut down).
  bool push(time::SystemTime at, std::string_view line) noexcept override;
  // Returns once every line queued before the call is written and flushed.
  void flush();
  // Writes what is queued, flushes and ends the thread; later lines are dropped. Idempotent.
  void shutdown();

  std::uint64_t dropped() const;

 private:
  struct Line {
    time::SystemTime at;
    std::string text;
  };
  void run();

  std::unique_ptr<LineWriter> out_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer: lines, a flush request or shutdown
  std::condition_variable done_;  // flush callers: progress
  std::vector<Line> queue_;
  // Written lines' buffers, handed back for new lines: a line then costs no allocation on the caller's
  // thread and no free on the writer's.
  std::vector<std::string> spares_;
  bool writer_idle_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint64_t flush_requests_ = 0;
  std::uint64_t accepted_ = 0;  // lines queued so far
  std::uint64_t written_ = 0;   // lines written and flushed so far
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace qm::logfile
