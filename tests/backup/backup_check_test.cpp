/*
 * Checks two steps on a backup folder: the quick test that it is a backup at all, and the estimate
 * of how complete it is. The estimate counts the manifest's file rows, takes up to 400 identifiers
 * in ascending order and looks for their blobs on disk. At least 98 percent of the sample must be
 * present. The tests build a manifest with a chosen number of blobs, then compare the counts, the
 * exact JSON, the log lines and the error texts.
 */
#include "backup/backup_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/writer.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::backup {
namespace {

namespace fs = std::filesystem;

TEST(ValidateBackup, NeedsOnlyManifestMetadata) {
  test::ScratchDir dir;
  const std::string path = dir.path().string() + "/";
  auto refused = validate_existing_backup(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::dump_compact(refused.error().serialize()),
            R"({"kind":"Parse","code":"parse.unspecified","message":"Selected folder is not an iOS backup (no Manifest.db at )" +
                path + ")\"}");
  // A folder named Manifest.db is enough to pass, which shows that validation looks at existence
  // and does not open the database.
  fs::create_directory(dir.path() / "Manifest.db");
  auto ok = validate_existing_backup(path);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
}

// Must match printf('%040x') in fill(), or the blobs would not belong to their rows. Zero padding
// makes text order equal numeric order, which the sampling test relies on. The 41st byte holds the
// terminator.
std::string hex_id(int i) {
  char id[41];
  std::snprintf(id, sizeof id, "%040x", i);
  return id;
}

// Rows `from`..`to`-1 with flags 1 and identifiers hex_id(i) (in one statement), blobs for those below
// `present_below`, and one row each with flags 2 and 4.
void fill(test::BackupFixture& backup, int from, int to, int present_below) {
  // The first SELECT of the recursion yields its row unconditionally, so `from` must be less than
  // `to`; an empty range would still insert one row.
  backup.manifest_sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
      "INSERT INTO Files(fileID, domain, relativePath, flags) SELECT printf('%040x', i), 'HomeDomain', 'f' || i, 1 FROM n",
      from, to));
  for (int i = from; i < std::min(to, present_below); ++i) {
    fs::create_directories(backup.blob(hex_id(i)).parent_path());
    std::ofstream(backup.blob(hex_id(i))) << "x";
  }
  // These rows must stay out of the count: after fill(backup, 0, 250, ...) the expected number of
  // files is 250, not 252.
  backup.add_row("HomeDomain", "dir" + std::to_string(from), std::nullopt, 2);
  backup.add_row("HomeDomain", "link" + std::to_string(from), std::nullopt, 4);
}

// Call this after the last manifest change, since a later write would move the time again. A
// failed ASSERT leaves only this helper; the calling test goes on.
void set_mtime(const fs::path& file, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The limit is inclusive: 245 / 250 is exactly 0.98 and passes, 244 / 250 is 0.976 and does not.
// takenAt comes from the manifest's modification time, here 1'672'531'200.
TEST(BackupCompleteness, ThresholdAtNinetyEightPercent) {
  for (const auto& [present, expected] :
       {std::pair{245, R"("samplePresent":245,"presentRatio":0.98,"complete":true)"},
        std::pair{244, R"("samplePresent":244,"presentRatio":0.976,"complete":false)"}}) {
    test::BackupFixture backup;
    fill(backup, 0, 250, present);
    set_mtime(backup.manifest_path(), 1'672'531'200);
    auto result = check_backup_completeness(backup.folder().string());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::dump_compact(*result), std::string(R"({"expectedFiles":250,"sampleSize":250,)") + expected +
                                               R"(,"takenAt":"2023-01-01T00:00:00+00:00"})");
  }
}

// The 400 lowest identifiers have no blobs and the other 200 all do. Finding none present
// therefore proves that the sample came from the low end; any other choice of 400 would include
// some of the blobs.
TEST(BackupCompleteness, SampleIsTheSmallestIdentifiers) {
  test::BackupFixture backup;
  fill(backup, 0, 400, 0);
  fill(backup, 400, 600, 600);
  auto result = compute_backup_completeness(backup.folder().string());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->expected_files, 600);
  EXPECT_EQ(result->sample_size, 400u);
  EXPECT_EQ(result->sample_present, 0u);
  EXPECT_FALSE(result->complete);
}

// Five rows count as files: three with blobs, one whose identifier is a relative path, and one
// with a NULL identifier. The NULL row is dropped while sampling, leaving 4, and the path is never
// counted as present, leaving 3. A time before 1970 gives an empty taken_at.
TEST(BackupCompleteness, DroppedRowsCraftedIdsEmptyManifestAndOldTimes) {
  test::LogCapture log;
  test::BackupFixture backup;
  fill(backup, 0, 3, 3);
  backup.add_row("HomeDomain", "escape", std::string("../../etc/hosts"));
  backup.manifest_sql("INSERT INTO Files(fileID, domain, relativePath, flags) VALUES (NULL, 'HomeDomain', 'n', 1)");
  set_mtime(backup.manifest_path(), -100);
  auto result = compute_backup_completeness(backup.folder().string());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->expected_files, 5);
  EXPECT_EQ(result->sample_size, 4u);
  EXPECT_EQ(result->sample_present, 3u);
  EXPECT_EQ(result->taken_at, "");
  EXPECT_EQ(log.count("check_backup_completeness: fileID row dropped during sample"), 1u);
  const auto* summary = log.find("check_backup_completeness: rows dropped from sample due to row-level errors");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("dropped_rows"), "1");
  ASSERT_NE(log.find("check_backup_completeness complete"), nullptr);

  // With no file rows the ratio is reported as 0.0 rather than dividing by zero, and the backup is
  // not complete.
  test::BackupFixture empty;
  empty.add_row("HomeDomain", "dir", std::nullopt, 2);
  auto none = compute_backup_completeness(empty.folder().string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(json::dump_compact(to_json(*none))
                  .starts_with(R"({"expectedFiles":0,"sampleSize":0,"samplePresent":0,"presentRatio":0.0,"complete":false,)"));
}

TEST(BackupCompleteness, MissingFolderFailsAndCreatesNothing) {
  test::ScratchDir dir;
  const fs::path missing = dir.path() / "nowhere";
  auto result = check_backup_completeness(missing.string());
  ASSERT_FALSE(result);
  const auto j = result.error().serialize();
  EXPECT_EQ(j["kind"], "Database");
  EXPECT_EQ(j["code"], "db.unspecified");
  EXPECT_EQ(j["operation"], "unknown");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("check_backup_completeness: cannot open Manifest.db: "));
  EXPECT_FALSE(fs::exists(missing));
}

// The manifest still opens as a database, so the error must name the count query and not the
// opening step.
TEST(BackupCompleteness, BrokenManifestReportsTheCountStep) {
  test::BackupFixture backup;
  backup.manifest_sql("DROP TABLE Files");
  auto result = compute_backup_completeness(backup.folder().string());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("check_backup_completeness: count query failed: "));
}

}  // namespace
}  // namespace qm::backup
