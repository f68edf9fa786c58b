/*
 * Exercises the lookup of file IDs in a backup's Manifest.db, singly and in batches, and the
 * helpers that turn stored attachment paths and file IDs into paths. The database tests fill a
 * fixture manifest, call the reader and check the result or the start of the error text. Some also
 * inspect the SQL or log lines recorded by capture objects created before the call. Throughout, a
 * row that isn't there is a successful empty answer, while a manifest that can't be opened or
 * queried is an error.
 */
#include "backup/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"

namespace qm::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupFixture;

// Picks the batch statements out of the trace. The unary + stops SQLite from using an index for
// the domain term, and the domain is a literal, so the placeholders in the list are all paths.
constexpr std::string_view kBatchHead = "WHERE +domain = 'MediaDomain' AND relativePath IN (";

// Counts question marks in the SQL text, so a list from ?1 to ?500 gives 500.
std::size_t placeholders(const std::string& sql) { return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')); }

// The folder repeats after 256 paths, but the index in the file name keeps every path distinct: 0
// gives 00/IMG_0.HEIC and 256 gives 00/IMG_256.HEIC. The tests rely on this when they expect as
// many results as paths.
std::vector<std::string> numbered_paths(std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back(fmt::format("Library/SMS/Attachments/{:02x}/IMG_{}.HEIC", i % 256, i));
  return paths;
}

TEST(Manifest, BatchedLookupRunsOneStatementPer500Paths) {
  BackupFixture backup;
  const auto paths = numbered_paths(1250);
  backup.add_rows(BackupFixture::kMediaDomain, paths);
  test::LogCapture logs;
  test::SqliteTrace trace;

  auto found = manifest::lookup_attachment_file_ids(backup.manifest_path(), paths);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->size(), 1250u);
  // Index 1249 is the last path and falls in the third chunk, so this also shows that results of
  // later chunks are merged under the right key.
  EXPECT_EQ(found->at(paths[1249]), BackupFixture::file_id_for(BackupFixture::kMediaDomain, paths[1249]));

  std::vector<std::size_t> sizes;
  for (const auto& sql : trace.statements()) {
    if (sql.find(kBatchHead) == std::string::npos) continue;
    sizes.push_back(placeholders(sql));
    EXPECT_NE(sql.find("IN (?1, ?2, "), std::string::npos) << "numbered from ?1 in every chunk";
  }
  // 1250 paths make two full chunks and a rest of 250; the last statement is sized to the rest,
  // not padded to 500.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 250}));

  const auto* perf = logs.find("[PERF] manifest attachment lookup", "parse::manifest");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->field("paths"), "1250");
  EXPECT_EQ(perf->field("found"), "1250");
  EXPECT_TRUE(perf->has_field("ms"));
}

TEST(Manifest, BatchedLookupFindsOnlyMediaDomainAndMergesDuplicates) {
  BackupFixture backup;
  const std::string shared = "Library/SMS/Attachments/ab/11/IMG_0001.HEIC";
  const std::string camera_only = "Media/DCIM/100APPLE/IMG_0002.HEIC";
  backup.add_row(BackupFixture::kMediaDomain, shared);
  // This path does exist in the manifest, only under another domain, so its absence from the
  // result comes from the domain filter and not from a missing row.
  backup.add_row(BackupFixture::kCameraRollDomain, camera_only);
  test::LogCapture logs;
  test::SqliteTrace trace;

  const std::vector<std::string> asked{shared, camera_only, shared};
  auto found = manifest::lookup_attachment_file_ids(backup.manifest_path(), asked);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->size(), 1u);
  EXPECT_TRUE(found->contains(shared));
  EXPECT_FALSE(found->contains(camera_only));

  // The duplicate is bound, not folded away before the statement.
  const auto statements = trace.statements();
  ASSERT_EQ(std::count_if(statements.begin(), statements.end(),
                          [](const std::string& s) { return s.find(kBatchHead) != std::string::npos; }),
            1);
  const auto* perf = logs.find("[PERF] manifest attachment lookup");
  ASSERT_NE(perf, nullptr);
  // The log counts the list as it was asked for, duplicate included, but the result after merging:
  // 3 paths against 1 found.
  EXPECT_EQ(perf->field("paths"), "3");
  EXPECT_EQ(perf->field("found"), "1");
}

TEST(Manifest, EmptyListStillOpensTheManifest) {
  BackupFixture backup;
  test::LogCapture logs;
  // There is no path to bind here, yet the summary line is still logged, with zeros.
  auto found = manifest::lookup_attachment_file_ids(backup.manifest_path(), std::vector<std::string>{});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  const auto* perf = logs.find("[PERF] manifest attachment lookup");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->field("paths"), "0");
  EXPECT_EQ(perf->field("found"), "0");

  test::ScratchDir empty;
  // The folder holds no manifest. An empty list must still report that, which proves the database
  // is opened before the list matters.
  auto missing = manifest::lookup_attachment_file_ids(empty.path() / "Manifest.db", std::vector<std::string>{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open Manifest.db: "));
}

TEST(Manifest, SingleLookup) {
  BackupFixture backup;
  const auto id = backup.add_row(BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
  backup.add_row(BackupFixture::kCameraRollDomain, BackupFixture::kPhotosPath);

  auto hit = manifest::lookup_file_id(backup.manifest_path(), BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
  ASSERT_TRUE(hit.has_value()) << hit.error().message;
  EXPECT_EQ(*hit, id);

  // The first pair asks for a path that is stored under a different domain; the second has no row
  // at all.
  for (auto [domain, path] : {std::pair{BackupFixture::kHomeDomain, BackupFixture::kPhotosPath},
                              std::pair{BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath}}) {
    auto miss = manifest::lookup_file_id(backup.manifest_path(), domain, path);
    // The outer value says the query ran, the inner one whether a row matched.
    ASSERT_TRUE(miss.has_value()) << miss.error().message;
    EXPECT_FALSE(miss->has_value()) << path;
  }
}

// A crafted manifest must not steer a reader outside the backup folder.
TEST(Manifest, MalformedFileIdIsNoRow) {
  // One malformed ID is planted for each reader, since the single and the batched lookup have to
  // reject it separately.
  BackupFixture backup;
  const std::string path = "Library/SMS/Attachments/ab/11/x.png";
  backup.add_row(BackupFixture::kMediaDomain, path, "../../etc/hostname");
  backup.add_row(BackupFixture::kHomeDomain, BackupFixture::kSmsPath, "/etc/passwd");
  test::LogCapture logs;
  // With debug lines let through, the checks below that the rejected IDs are not logged cover
  // those lines too.
  logs.set_filter("debug");

  auto single = manifest::lookup_file_id(backup.manifest_path(), BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
  ASSERT_TRUE(single.has_value()) << single.error().message;
  // A rejected ID looks like a missing row to the caller; it is not an error.
  EXPECT_FALSE(single->has_value());

  auto batch = manifest::lookup_attachment_file_ids(backup.manifest_path(), std::vector<std::string>{path});
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  EXPECT_TRUE(batch->empty());

  // The two lookups must leave at least two lines between them. The lines may name the path asked
  // for, but not the ID that was found.
  EXPECT_GE(logs.for_target("parse::manifest").size(), 2u);
  EXPECT_FALSE(logs.any_line_contains("etc/hostname"));
  EXPECT_FALSE(logs.any_line_contains("/etc/passwd"));
  EXPECT_TRUE(logs.any_line_contains(path));
}

TEST(Manifest, OpenAndStatementFailures) {
  test::ScratchDir dir;
  const fs::path absent = dir.path() / "Manifest.db";
  auto missing = manifest::lookup_file_id(absent, "HomeDomain", "Library/SMS/sms.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, error::ErrorKind::Database);
  EXPECT_EQ(missing.error().code, error::codes::db_unspecified);
  EXPECT_EQ(missing.error().operation, "unknown");
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open Manifest.db: ")) << missing.error().message;
  EXPECT_FALSE(fs::exists(absent)) << "a read-only open never creates the file";

  // The length is passed explicitly because the literal holds a NUL after "Mani"; without it the
  // string would end there and the test would try another name.
  auto nul = manifest::open_manifest_db(std::string("Mani\0fest.db", 12));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().message.starts_with("Cannot open Manifest.db: "));

  // A database without a Files table.
  BackupFixture backup;
  // The file still opens as a database, so the failure moves from opening to preparing, where each
  // reader has its own message prefix.
  backup.manifest_sql("DROP TABLE Files");
  auto single = manifest::lookup_file_id(backup.manifest_path(), "HomeDomain", "x");
  ASSERT_FALSE(single.has_value());
  EXPECT_TRUE(single.error().message.starts_with("Manifest prepare: ")) << single.error().message;
  auto batch = manifest::lookup_attachment_file_ids(backup.manifest_path(), std::vector<std::string>{"x"});
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(batch.error().message.starts_with("Manifest batch prepare: ")) << batch.error().message;
}

TEST(Manifest, NullFileIdIsAQueryError) {
  BackupFixture backup;
  backup.manifest_sql("INSERT INTO Files (fileID, domain, relativePath, flags) VALUES (NULL, 'HomeDomain', 'a', 1)");
  auto single = manifest::lookup_file_id(backup.manifest_path(), "HomeDomain", "a");
  ASSERT_FALSE(single.has_value());
  // The statement compiled this time, so the error carries the query prefix and not the prepare
  // one.
  EXPECT_TRUE(single.error().message.starts_with("Manifest query: ")) << single.error().message;

  // The batched reader drops such a row and keeps the rest.
  backup.manifest_sql(
      "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES (NULL, 'MediaDomain', 'bad', 1)");
  const auto good = backup.add_row(BackupFixture::kMediaDomain, "good");
  auto batch = manifest::lookup_attachment_file_ids(backup.manifest_path(), std::vector<std::string>{"bad", "good"});
  ASSERT_TRUE(batch.has_value());
  // Comparing the whole map shows that "bad" is left out entirely, not kept with an empty ID.
  EXPECT_EQ(*batch, (manifest::FileIdMap{{"good", good}}));
}

TEST(Manifest, AttachmentRelativePath) {
  // Together the cases fix the order: each leading "~/" goes first, then at most one
  // "/var/mobile/". So "~/~//var/mobile/a" becomes "/var/mobile/a" and then "a", while a doubled
  // "/var/mobile/" keeps its second copy. A bare "~" has no slash and stays, and the prefix is not
  // looked for further inside the path.
  const std::pair<const char*, const char*> cases[] = {
      {"~/~/Library/x.png", "Library/x.png"},
      {"~/Library/SMS/Attachments/ab/11/IMG_0001.HEIC", "Library/SMS/Attachments/ab/11/IMG_0001.HEIC"},
      {"/var/mobile/Library/SMS/Attachments/ab/11/IMG_0001.HEIC", "Library/SMS/Attachments/ab/11/IMG_0001.HEIC"},
      {"~/~//var/mobile/a", "a"},
      {"~//var/mobile/a", "a"},
      {"/var/mobile/", ""},
      {"/var/mobile//var/mobile/a", "/var/mobile/a"},
      {"/private/var/mobile/a", "/private/var/mobile/a"},
      {"Library/a.jpg", "Library/a.jpg"},
      {"~", "~"},
      {"", ""},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(manifest::attachment_relative_path(stored), expected) << stored;
  }
}

TEST(Manifest, BlobPathAndFileIdForm) {
  const std::string id = "3d2f9a1b0c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f";
  EXPECT_EQ(manifest::blob_path("/backups/X", id), fs::path("/backups/X/3d") / id);
  // An ID shorter than two characters is its own folder name.
  EXPECT_EQ(manifest::blob_path("/backups/X", "a"), fs::path("/backups/X/a/a"));
  // The folder prefix is two characters, not two bytes. Each é takes two bytes in UTF-8, so the
  // folder is four bytes long, and a cut after two bytes would give a single é.
  EXPECT_EQ(manifest::blob_path("/backups/X", "\xc3\xa9\xc3\xa9z"), fs::path("/backups/X/\xc3\xa9\xc3\xa9/\xc3\xa9\xc3\xa9z"));

  EXPECT_TRUE(manifest::is_valid_file_id(id));
  EXPECT_TRUE(manifest::is_valid_file_id("3D2F9A1B0C4D5E6F7A8B9C0D1E2F3A4B5C6D7E8F"));
  // Besides the wrong lengths of 39 and 41, two entries have the right length of 40 but one
  // character that is no hex digit: a final g, and a slash in third place.
  for (std::string_view bad : {"", "3d2f", "../../etc/hostname", "3d2f9a1b0c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8", // 39
                               "3d2f9a1b0c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f0", "3d2f9a1b0c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8g",
                               "3d/f9a1b0c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f"}) {
    EXPECT_FALSE(manifest::is_valid_file_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::backup
