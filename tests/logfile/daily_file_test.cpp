/*
 * Checks the two clocks of the file log: a line shows local time, while the file it goes into is
 * named after the UTC day. The first test formats a line and writes it through a DailyFileWriter
 * in several time zones. The second follows one writer across midnight and checks appending, file
 * modes and a missing folder. Times are passed in as fixed values, so neither test depends on the
 * current date.
 */
#include "logfile/writer.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "log/format.h"
#include "log/log.h"
#include "log/logging_fixture.h"
#include "support/files.h"
#include "support/scoped_tz.h"
#include "support/temp_folder.h"
#include "time/rfc3339.h"

namespace qm::logfile {
namespace {

using log::Event;
using log::Level;
using log::Logging;
using qm::test::read_file;

time::SystemTime at(const char* rfc3339) {
  auto t = time::parse_rfc3339(rfc3339);
  // A bad literal marks the test as failed but still returns the epoch, as ASSERT cannot be used
  // in a function with a result.
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(time::SystemTime{});
}

TEST_F(Logging, LocalTimeAndUtcDayFile) {
  struct Case {
    const char* tz;
    const char* utc;
    const char* local_text;
    const char* file;
  };
  // The sign in a TZ string is the reverse of the usual offset: "<-02>2" is UTC-02:00.
  const Case cases[] = {
      // 23:30 at UTC-02:00 is already the next UTC day.
      {"<-02>2", "2026-02-11T01:30:00.045Z", "2026-02-10 23:30:00.045 -02:00", "quillmere.2026-02-11"},
      // 00:30 one hour east of UTC still belongs to the previous UTC day.
      {"<+01>-1", "2026-01-30T23:30:00Z", "2026-01-31 00:30:00.000 +01:00", "quillmere.2026-01-30"},
      {"UTC0", "2026-01-31T14:05:09.123Z", "2026-01-31 14:05:09.123 +00:00", "quillmere.2026-01-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    test::ScopedTz zone(c.tz);
    test::ScratchDir dir;
    const auto t = at(c.utc);
    const Event ev{Level::info, "quillmere", "tick", {}};
    const std::string line = format_log_line(ev, t);
    EXPECT_TRUE(line.starts_with(std::string(c.local_text) + " [INF] ")) << line;

    auto w = DailyFileWriter::open(dir.path(), "quillmere", t);
    ASSERT_TRUE(w.has_value());
    (*w)->write(t, line);
    (*w)->flush();
    EXPECT_EQ((*w)->current_path(), dir.path() / c.file);
    // The writer is still open at this point, so the flush above is what makes the line readable.
    EXPECT_EQ(read_file(dir.path() / c.file), line);
  }
}

TEST_F(Logging, DailyFileRollsAppendsAndIsPrivate) {
  test::ScratchDir dir;
  const auto day1 = at("2026-02-10T23:59:59.900Z");
  const auto day2 = at("2026-02-11T00:00:00.100Z");
  const auto f1 = dir.path() / "quillmere.2026-02-10";
  const auto f2 = dir.path() / "quillmere.2026-02-11";
  {
    // An existing file with wider permissions must be appended to, not truncated, and narrowed to
    // 0600.
    std::ofstream(f1) << "old line\n";
    ::chmod(f1.c_str(), 0644);
  }
  {
    auto w = DailyFileWriter::open(dir.path(), "quillmere", day1);
    ASSERT_TRUE(w.has_value());
    (*w)->write(day1, "a\n");
    (*w)->write(day2, "b\n");
    (*w)->write(day1, "late a\n");  // handed over after the roll: stays in the open file
  }
  EXPECT_EQ(read_file(f1), "old line\na\n");
  EXPECT_EQ(read_file(f2), "b\nlate a\n");
  for (const auto& f : {f1, f2}) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask removes the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // A missing folder is reported as an Io error.
  auto missing = DailyFileWriter::open(dir.path() / "absent", "quillmere", day1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, error::ErrorKind::Io);
}

}  // namespace
}  // namespace qm::logfile
