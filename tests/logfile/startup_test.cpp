/*
 * Tests the pruning of old daily log files and the background writing of queued lines. The sweep
 * tests create dated files with chosen modification times, run the sweep and compare what is left.
 * The writer tests push lines, then flush or shut down before looking at the result, because the
 * writing happens on another thread. The last test runs the start-up steps in order in a child
 * process and inspects from the parent what the child left on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/filter.h"
#include "log/log.h"
#include "log/logging_fixture.h"
#include "logfile/logger.h"
#include "logfile/writer.h"
#include "program/log_dir.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::logfile {
namespace {

using log::debug;
using log::Filter;
using log::info;
using log::Logging;
using program::log_dir;

using qm::test::read_file;

using namespace std::chrono_literals;

// The temporary stream closes at the end of its statement, before the times are set; a later flush
// would move the modification time to now. A failed assertion returns from this helper alone, and
// the calling test goes on.
void touch(const std::filesystem::path& p, time::SystemTime mtime) {
  std::ofstream(p) << "x\n";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const time::SystemTime kFeb1{std::chrono::sys_days{std::chrono::year{2026} / 2 / 1}};

// Ten daily files with seven kept leaves three to delete, the 1st to the 3rd. A repeated sweep
// deletes nothing, and an absent folder counts as zero deletions, not as an error.
TEST_F(Logging, Retention) {
  test::ScratchDir dir;
  std::vector<std::string> kept;
  for (int d = 1; d <= 10; ++d) {
    const auto name = fmt::format("quillmere.2026-02-{:02}", d);
    touch(dir.path() / name, kFeb1 + std::chrono::days{d - 1});
    if (d > 3) kept.push_back(name);
  }
  // Not daily files of ours: a capital Q, the installer's log, anything else. Newest of all.
  for (const char* other : {"Quillmere.2026-02-11", "msi-update.log", "other.log"}) {
    // Dated 21 February, these are newer than every daily file, so counting them among the seven
    // would cost more daily files than the three expected.
    touch(dir.path() / other, kFeb1 + std::chrono::days{20});
    kept.push_back(other);
  }
  std::sort(kept.begin(), kept.end());

  EXPECT_EQ(sweep_log_dir(dir.path()), 3u);
  EXPECT_EQ(names_in(dir.path()), kept);
  EXPECT_EQ(sweep_log_dir(dir.path()), 0u);
  EXPECT_EQ(names_in(dir.path()), kept);
  EXPECT_EQ(sweep_log_dir(dir.path() / "absent"), 0u);
}

TEST_F(Logging, RetentionReport) {
  struct Case {
    int files;
    std::size_t pruned;
  };
  // Nine files are two over the limit. Seven are exactly at it, and then neither the sweep nor the
  // report may log.
  for (const Case c : {Case{9, 2}, Case{7, 0}}) {
    SCOPED_TRACE(c.files);
    test::ScratchDir dir;
    for (int d = 1; d <= c.files; ++d) {
      touch(dir.path() / fmt::format("quillmere.2026-01-{:02}", d),
            time::SystemTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / d}});
    }
    test::LogCapture cap;
    const auto pruned = sweep_log_dir(dir.path());
    EXPECT_EQ(pruned, c.pruned);
    if (c.files == 9) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "quillmere.2026-01-01"));
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "quillmere.2026-01-02"));
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "quillmere.2026-01-03"));
    }
    log_retention_result(pruned);
    const auto* e = cap.find("log retention sweep: dropped files older than the 7 most recent", "lifecycle");
    if (c.pruned == 0) {
      EXPECT_EQ(cap.size(), 0u);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->field("pruned"), "2");
    }
  }
}

TEST_F(Logging, RetentionCountsOnlySuccessfulDeletes) {
  test::ScratchDir dir;
  for (int d = 2; d <= 9; ++d) touch(dir.path() / fmt::format("quillmere.2026-01-{:02}", d), kFeb1 + std::chrono::days{d});
  std::filesystem::create_directory(dir.path() / "quillmere.2026-01-01");  // oldest, not a file
  touch(dir.path() / "quillmere.2026-01-01" / "inside", kFeb1);
  // Creating the file inside changed the folder's own modification time, so the folder is aged
  // after that. Being non-empty, it also resists a plain delete.
  std::filesystem::last_write_time(dir.path() / "quillmere.2026-01-01",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours{24 * 3650});
  EXPECT_EQ(sweep_log_dir(dir.path()), 1u);  // the oldest file; the folder stays
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "quillmere.2026-01-01"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quillmere.2026-01-02"));
}

// A file that blocks on its first write until released, counting what it gets.
class BlockedFile final : public LineWriter {
 public:
  // The writer owns the file object, so the test keeps its view of it through this shared part.
  // One condition variable serves both directions, which is why each side waits with its own
  // predicate.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  explicit BlockedFile(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void write(time::SystemTime, std::string_view line) override {
    std::unique_lock lock(s_->mu);
    s_->entered = true;
    s_->cv.notify_all();
    // Waiting gives up the mutex, so the test can read `entered` and set `released` meanwhile.
    // Once released, later writes pass straight through.
    s_->cv.wait(lock, [&] { return s_->released; });
    s_->lines.emplace_back(line);
  }
  void flush() override {}

 private:
  std::shared_ptr<State> s_;
};

TEST_F(Logging, WriterDropsWhenQueueIsFull) {
  auto state = std::make_shared<BlockedFile::State>();
  BackgroundWriter writer(std::make_unique<BlockedFile>(state));
  ASSERT_TRUE(writer.push(kFeb1, "line 0\n"));
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->entered; });
  }
  // The writer is stuck inside the file; 200,000 more lines must all return at once.
  std::size_t accepted = 0;
  for (int i = 1; i <= 200'000; ++i) accepted += writer.push(kFeb1, fmt::format("line {}\n", i)) ? 1 : 0;
  EXPECT_EQ(accepted, BackgroundWriter::kQueueCapacity);
  EXPECT_EQ(writer.dropped(), 200'000u - BackgroundWriter::kQueueCapacity);
  {
    std::lock_guard lock(state->mu);
    state->released = true;
    state->cv.notify_all();
  }
  // Flush before taking the mutex: the pending writes lock it too, so holding it here would block
  // them for good.
  writer.flush();
  std::lock_guard lock(state->mu);
  ASSERT_EQ(state->lines.size(), BackgroundWriter::kQueueCapacity + 1);
  EXPECT_EQ(state->lines.front(), "line 0\n");
  EXPECT_EQ(state->lines.back(), fmt::format("line {}\n", BackgroundWriter::kQueueCapacity));
}

TEST_F(Logging, WriterShutdownWritesEverything) {
  test::ScratchDir dir;
  auto file = DailyFileWriter::open(dir.path(), "quillmere", kFeb1);
  ASSERT_TRUE(file.has_value());
  BackgroundWriter writer(std::move(*file));
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const auto line = fmt::format("line {}\n", i);
    expected += line;
    ASSERT_TRUE(writer.push(kFeb1, line));
  }
  // Shutdown returns with the queue written, so the file can be read without a flush. Later pushes
  // are refused, and a second shutdown leaves the content as it was.
  writer.shutdown();
  EXPECT_FALSE(writer.push(kFeb1, "after\n"));
  writer.shutdown();
  EXPECT_EQ(read_file(dir.path() / "quillmere.2026-02-01"), expected);
}

// The whole start-up in a child process (a logger is installed once per process): the lines of a
// short run are in today's file when the process exits.
TEST_F(Logging, StartUpSequence) {
  test::ScratchDir dir;
  const auto logs = dir.path() / "local" / "Quillmere" / "logs";
  const auto today = DailyFileWriter::file_for(logs, "quillmere", std::chrono::system_clock::now());
  // In the fast style the child is a plain fork that goes straight to the block, so it works in
  // the same `dir` as the parent. Running the test again from its start would create another
  // folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Exit codes tell the failures apart: 2 for no writer, 3 for a refused first install, 4 when the
  // second writer does not open or a second logger is accepted. Pruning happens before a logger
  // exists, so its count is reported after the install.
  EXPECT_EXIT(
      {
        ::setenv("QUILLMERE_LOCAL_DATA_DIR", (dir.path() / "local").c_str(), 1);
        ::setenv("QUILLMERE_LOG", "lifecycle=info,net=debug", 1);
        const auto d = log_dir();
        create_log_dir(d);
        for (int i = 1; i <= 8; ++i) {
          // The ages run from 99 days for the first file down to 92 for the eighth, so the first
          // is the one beyond the limit of seven.
          std::ofstream(d / fmt::format("quillmere.2000-01-{:02}", i)) << "old\n";
          std::filesystem::last_write_time(d / fmt::format("quillmere.2000-01-{:02}", i),
                                           std::filesystem::file_time_type::clock::now() - std::chrono::days{100 - i});
        }
        const auto pruned = sweep_log_dir(d);
        auto writer = open_log_writer(d);
        if (!writer) std::_Exit(2);
        if (!install_logger(Filter::from_env(), std::move(*writer))) std::_Exit(3);
        log_retention_result(pruned);
        debug("net", "net debug shown");
        debug("db", "db debug hidden");
        auto again = open_log_writer(d);
        if (!again || install_logger(Filter{}, std::move(*again))) std::_Exit(4);
        for (int i = 0; i < 500; ++i) info("quillmere", "tick", {{"i", i}});
        std::exit(0);  // the atexit drain writes everything queued
      },
      ::testing::ExitedWithCode(0), "");

  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(today.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(logs / "quillmere.2000-01-01"));
  EXPECT_TRUE(std::filesystem::exists(logs / "quillmere.2000-01-02"));

  const std::string text = read_file(today);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // One retention line, one net debug line and 500 ticks. The db debug line is filtered out, while
  // the info ticks pass although the filter text does not name their target.
  ASSERT_EQ(lines.size(), 502u) << text.substr(0, 2000);
  EXPECT_TRUE(lines[0].ends_with(
      "[INF] [(not logged in)] [none] log retention sweep: dropped files older than the 7 most recent pruned=1"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[DBG] [(not logged in)] [none] net debug shown")) << lines[1];
  EXPECT_TRUE(lines.back().ends_with("tick i=499")) << lines.back();
}

}  // namespace
}  // namespace qm::logfile
