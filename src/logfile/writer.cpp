#include "logfile/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "sys/os_error.h"
#include "sys/write_all.h"

namespace qm::logfile {
namespace {

constexpr std::size_t kBufferLimit = 64 * 1024;
constexpr auto kGatherTime = std::chrono::milliseconds{5};
constexpr std::size_t kMaxSpares = 4096;
// Both halves of the queue start this large, so a steady flow of lines never regrows them.
constexpr std::size_t kReservedLines = 8192;
constexpr std::size_t kMaxSpareBytes = 512;

std::int64_t utc_day(time::SystemTime at) {
  return std::chrono::floor<std::chrono::days>(at).time_since_epoch().count();
}

}  // namespace

std::filesystem::path DailyFileWriter::file_for(const std::filesystem::path& dir, std::string_view prefix,
                                                time::SystemTime at) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
  return dir / fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

error::Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::open(const std::filesystem::path& dir,
                                                                      std::string prefix, time::SystemTime now) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(dir, std::move(prefix)));
  if (dir.empty() || !w->open_day(utc_day(now))) {
    const int err = dir.empty() ? ENOENT : errno;
    return error::fail(error::AppError::io("opening the log file", sys::OsError::posix(err)));
  }
  return w;
}

DailyFileWriter::~DailyFileWriter() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

bool DailyFileWriter::open_day(std::int64_t day) {
  const auto path = file_for(dir_, prefix_, time::SystemTime{std::chrono::days{day}});
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // an older file may have been made with looser rights
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  path_ = path;
  return true;
}

void DailyFileWriter::write(time::SystemTime at, std::string_view line) {
  const auto day = utc_day(at);
  if (day > day_) {
    flush();
    open_day(day);  // on failure the line goes to the open file; the next line tries again
  }
  buffer_.append(line);
  if (buffer_.size() >= kBufferLimit) flush();
}

void DailyFileWriter::flush() {
  if (fd_ >= 0 && !buffer_.empty()) (void)sys::write_all(fd_, buffer_);  // a failed write is not retried
  buffer_.clear();
}

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineWriter> out, std::size_t capacity)
    : out_(std::move(out)), capacity_(capacity) {
  queue_.reserve(std::min(capacity_, kReservedLines));
  thread_ = std::thread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() { shutdown(); }

bool BackgroundWriter::push(time::SystemTime at, std::string_view line) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    try {
      std::string text;
      if (!spares_.empty()) {
        text = std::move(spares_.back());
        spares_.pop_back();
      }
      text.assign(line);
      queue_.push_back(Line{at, std::move(text)});
    } catch (...) {
      ++dropped_;
      return false;
    }
    ++accepted_;
    // Only a sleeping writer needs the (costly) wake-up; a busy one finds the line on its next round.
    wake = writer_idle_ || queue_.size() == capacity_ / 2;
    writer_idle_ = false;
  }
  if (wake) wake_.notify_one();
  return true;
}

void BackgroundWriter::flush() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  const auto target = accepted_;
  ++flush_requests_;
  writer_idle_ = false;
  wake_.notify_one();
  done_.wait(lock, [&] { return written_ >= target || stopped_; });
}

void BackgroundWriter::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      // Another caller is already stopping it; it joins.
    } else {
      stopping_ = true;
      wake_.notify_one();
    }
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    static std::mutex join_mu;  // two shutdowns racing must not both join
    std::lock_guard jl(join_mu);
    if (thread_.joinable()) thread_.join();
  }
}

std::uint64_t BackgroundWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BackgroundWriter::run() {
  std::vector<Line> batch;
  batch.reserve(std::min(capacity_, kReservedLines));
  std::vector<std::string> recycled;
  recycled.reserve(kMaxSpares);
  std::unique_lock lock(mu_);
  for (;;) {
    writer_idle_ = true;
    wake_.wait(lock, [&] { return !queue_.empty() || stopping_ || flush_requests_ != 0; });
    writer_idle_ = false;
    // Let a burst gather before writing: the wake-up costs a system call, and producers signal only a
    // sleeping writer, so a short pause turns one wake-up per line into one per batch.
    if (!stopping_ && flush_requests_ == 0) {
      wake_.wait_for(lock, kGatherTime, [&] {
        return stopping_ || flush_requests_ != 0 || queue_.size() >= capacity_ / 2;
      });
    }
    flush_requests_ = 0;
    batch.swap(queue_);
    const bool stop = stopping_ && batch.empty();
    lock.unlock();

    for (const auto& l : batch) out_->write(l.at, l.text);
    out_->flush();
    const auto n = batch.size();
    for (auto& l : batch) {
      if (recycled.size() >= kMaxSpares) break;
      if (l.text.capacity() <= kMaxSpareBytes) recycled.push_back(std::move(l.text));
    }
    batch.clear();
    // After a burst, give back the memory of the large queue.
    if (batch.capacity() > 4 * std::max(n, kReservedLines)) {
      std::vector<Line>().swap(batch);
      batch.reserve(kReservedLines);
    }

    lock.lock();
    // O(1) under the lock: callers must not wait while buffers are handed over one by one. What is
    // not handed over now is kept for the next round rather than freed here, away from its arena.
    if (recycled.size() > spares_.size()) spares_.swap(recycled);
    written_ += n;
    done_.notify_all();
    if (stop) break;
  }
  spares_.clear();
  stopped_ = true;
  done_.notify_all();
}

}  // namespace qm::logfile
