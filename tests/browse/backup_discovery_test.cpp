/*
 * Builds small folder trees in a temporary directory and checks which folders are listed as
 * backups, in what order and with which name and time. A backup is a folder with a Manifest.db;
 * make_backup creates one with a chosen modification time, since that time becomes takenAt when
 * Info.plist gives no better one. The discovery tests walk whole trees through discover_backups,
 * while the plist tests feed bytes or single files to the name readers. The phone case at the end
 * joins both by reading one folder at a time with read_backup_info.
 */
#include "browse/backup_discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/drive_places.h"
#include "support/plist_builder.h"
#include "support/temp_folder.h"
#include "time/rfc3339.h"

namespace qm::browse {
namespace {

namespace fs = std::filesystem;

// A backup folder: an empty Manifest.db with the given mtime (seconds since 1970), optional Info.plist.
void make_backup(const fs::path& folder, std::optional<std::int64_t> mtime = std::nullopt,
                 std::optional<std::string> plist = std::nullopt) {
  fs::create_directories(folder);
  std::ofstream(folder / "Manifest.db") << "";
  if (mtime) {
    // The time is set after the stream has closed the file, since a later write would replace it.
    // The zero nanoseconds make takenAt come out in whole seconds, and a negative value gives a
    // date before 1970.
    timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "Manifest.db").c_str(), times, 0), 0);
  }
  if (plist) std::ofstream(folder / "Info.plist", std::ios::binary) << *plist;
}

std::vector<std::string> udids(const std::vector<BackupInfo>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.udid);
  return out;
}

class BackupDiscovery : public test::TempFolderTest {
 protected:
  fs::path root() const { return temp_.root() / "tree"; }
};

// The first root alone yields 100 backups, which is the limit, so the second root adds nothing.
// late is newer than the others and would lead the list if the limit were applied after sorting.
TEST_F(BackupDiscovery, HundredBackupsInOneRootThenLaterScansAddNothing) {
  for (int i = 0; i < 100; ++i) make_backup(root() / "s" / ("dev" + std::to_string(i)), 1'600'000'000);
  make_backup(root() / "other" / "late", 1'700'000'000);
  const std::vector<SearchRoot> others = {{root() / "other", 2}};
  const auto list = discover_backups(root() / "s", others);
  EXPECT_EQ(list.size(), 100u);
  for (const auto& b : list) EXPECT_NE(b.udid, "late");
}

TEST_F(BackupDiscovery, DepthBoundsTheWalk) {
  make_backup(root() / "d2" / "a" / "b" / "deep2");
  make_backup(root() / "d3" / "a" / "b" / "deep3");
  // deep2 lies three levels under d2 (a, b, deep2), one more than its depth of 2 allows; deep3
  // lies equally deep under a root with depth 3. The first root, none, does not exist and simply
  // gives no entries.
  const std::vector<SearchRoot> others = {{root() / "d2", 2}, {root() / "d3", 3}};
  EXPECT_EQ(udids(discover_backups(root() / "none", others)), std::vector<std::string>{"deep3"});
}

TEST_F(BackupDiscovery, RootThatIsABackupIsListedAndNotSearched) {
  make_backup(root() / "self", 1'600'000'000);
  make_backup(root() / "self" / "child", 1'600'000'000);
  const auto list = discover_backups(root() / "self", {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].udid, "self");
  EXPECT_EQ(list[0].backup_path, (root() / "self").string());
}

TEST_F(BackupDiscovery, SkipsHiddenAndExcludedNamesAndListsLinkedBackupsOnce) {
  make_backup(root() / "s" / "real", 1'600'000'000);
  make_backup(root() / "s" / ".git" / "hidden");
  make_backup(root() / "s" / "NODE_MODULES" / "tool");
  make_backup(root() / "s" / "$RECYCLE.BIN" / "bin");
  fs::create_directories(root() / "o");
  // alias and loop both lead to real a second time, yet it is listed once and under its plain
  // path.
  fs::create_directory_symlink(root() / "s" / "real", root() / "o" / "alias");
  fs::create_directory_symlink(root() / "s", root() / "s" / "loop");  // bounded by the depth
  const std::vector<SearchRoot> others = {{root() / "o", 2}};
  const auto list = discover_backups(root() / "s", others);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].backup_path, (root() / "s" / "real").string());
}

TEST_F(BackupDiscovery, NewestFirstAndUnreadableTimesTakeTheClock) {
  make_backup(root() / "s" / "old", 1'000'000'000);
  make_backup(root() / "s" / "moon", -14'182'940);  // 1969-07-20
  make_backup(root() / "s" / "new", 1'700'000'000);
  const auto list = discover_backups(root() / "s", {});
  // moon's time lies before 1970 and is replaced by the current time, which puts it ahead of new,
  // whose own date is from 2023.
  ASSERT_EQ(udids(list), (std::vector<std::string>{"moon", "new", "old"}));
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset is written as +00:00 and
  // not Z.
  EXPECT_TRUE(std::regex_match(list[0].taken_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  const auto taken = time::parse_rfc3339(list[0].taken_at);
  ASSERT_TRUE(taken);
  const auto now = platform::env().clock().now_utc();
  EXPECT_LT(std::chrono::abs(now - *taken), std::chrono::minutes(1));
  EXPECT_EQ(list[1].taken_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(list[1].device_name, std::nullopt);
}

TEST_F(BackupDiscovery, JsonKeysInOrder) {
  const BackupInfo info{"/b/x", "x", "2023-01-01T00:00:00+00:00", std::nullopt};
  EXPECT_EQ(to_json(info).dump(),
            R"({"backupPath":"/b/x","udid":"x","takenAt":"2023-01-01T00:00:00+00:00","deviceName":null})");
}

TEST_F(BackupDiscovery, DrivePlacesAndTheirOverride) {
  using V = std::vector<fs::path>;
  // A user name puts two mount folders of that user ahead of the shared ones; an override replaces
  // the whole list and is split at colons.
  EXPECT_EQ(platform::drive_places_for("ana", std::nullopt), (V{"/media/ana", "/run/media/ana", "/mnt", "/Volumes"}));
  EXPECT_EQ(platform::drive_places_for(std::nullopt, std::nullopt), (V{"/mnt", "/Volumes"}));
  EXPECT_EQ(platform::drive_places_for("ana", "/srv/a:/srv/b"), (V{"/srv/a", "/srv/b"}));
  EXPECT_EQ(platform::drive_places_for("ana", ""), V{});
  const V places = {"/srv/a"};
  const auto roots = other_search_roots(fs::path("/h"), places);
  // Three roots come from the home folder and one from the single drive place, so without a home
  // one root is left.
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].path, "/h/Apple/MobileSync/Backup");
  EXPECT_EQ(roots[2].path, "/h/Library/Application Support/MobileSync/Backup");
  EXPECT_EQ(roots[3].depth, 3);
  EXPECT_EQ(other_search_roots(std::nullopt, places).size(), 1u);
}

struct PlistCase {
  const char* label;
  std::string bytes;
  std::optional<std::string> name;
};

std::string xml(std::string body) { return "<?xml version=\"1.0\"?>\n<plist><dict>" + body + "</dict></plist>"; }

TEST(InfoPlistName, XmlAndBinaryForms) {
  // Surrounding white space is trimmed and a byte order mark is skipped, but markup inside the
  // string or invalid UTF-8 gives no name at all instead of a repaired one. The 2100 spaces check
  // that the search for the string does not stop shortly after its key. The binary cases cover a
  // value of the wrong type and a file cut to its first 20 bytes.
  const std::vector<PlistCase> cases = {
        PlistCase{"XmlDeviceName", xml("<key>Device Name</key>\n<string> Ana's iPhone </string>"), "Ana's iPhone"},
        PlistCase{"XmlEmptyFallsBack",
                  xml("<key>Device Name</key><string></string><key>Display Name</key><string>Ana</string>"), "Ana"},
        PlistCase{"XmlTagInString", xml("<key>Device Name</key><string> <b/></string>"), std::nullopt},
        PlistCase{"XmlInvalidUtf8", xml("<key>Device Name</key><string>A\xff</string>"), std::nullopt},
        PlistCase{"XmlBom", "\xEF\xBB\xBF" + xml("<key>Device Name</key><string>Bo</string>"), "Bo"},
        PlistCase{"XmlStringAfterLongSpace",
                  xml("<key>Device Name</key>" + std::string(2100, ' ') + "<string>Far</string>"), "Far"},
        PlistCase{"BinaryNameAfterIdentifiers",
                  test::PlistBuilder().string("ICCID", "8944500102198304826").string("IMEI", "356789104563218")
                      .string("Device Name", "Ben's iPad").binary(), "Ben's iPad"},
        PlistCase{"BinaryDisplayNameOnly", test::PlistBuilder().string("Display Name", "Pad").binary(), "Pad"},
        PlistCase{"BinaryNameNotAString", test::PlistBuilder().integer("Device Name", 7).binary(), std::nullopt},
        PlistCase{"BinaryCut", test::PlistBuilder().string("Device Name", "Cut").binary().substr(0, 20), std::nullopt},
        PlistCase{"NineBytes", "123456789", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(device_name_from_plist(c.bytes), c.name) << c.label;
}

TEST(InfoPlistName, FifoAndHugeFilesGiveNoName) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "Info.plist").c_str(), 0600), 0);
  EXPECT_EQ(read_device_name(dir.path()), std::nullopt);  // returns at once: no writer is needed
  fs::remove(dir.path() / "Info.plist");
  {
    // The block closes the stream before the read. The name is valid and comes first, so it is the
    // size, past 20 MiB with the padding, that makes the file give no name.
    std::ofstream out(dir.path() / "Info.plist", std::ios::binary);
    out << xml("<key>Device Name</key><string>Big</string>");
    out << std::string(20 * 1024 * 1024, ' ');
  }
  EXPECT_EQ(read_device_name(dir.path()), std::nullopt);
  std::ofstream(dir.path() / "Info.plist", std::ios::binary | std::ios::trunc)
      << xml("<key>Device Name</key><string>Small</string>");
  EXPECT_EQ(read_device_name(dir.path()), "Small");
}

// Info.plist as phones write it, in both forms: the name and the time the phone was backed up.
TEST_F(BackupDiscovery, PhoneInfoPlistsGiveNameAndBackupDate) {
  // The quarter second must be gone from takenAt, which is 22:13:20 in both forms.
  const auto backed_up = time::SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  struct Case {
    const char* label;
    test::InfoPlistShape shape;
    std::optional<std::string> name;
    std::string taken_at;
  };
  const std::vector<Case> cases = {
      {"DeviceName", {.device_name = "iPhone", .display_name = "Ana's iPhone"}, "iPhone", "2021-03-04T05:06:07+00:00"},
      {"DisplayNameOnly", {.display_name = "Ana's iPhone"}, "Ana's iPhone", "2021-03-04T05:06:07+00:00"},
      {"NoName", {}, std::nullopt, "2021-03-04T05:06:07+00:00"},
      {"NoApplications", {.device_name = "iPhone", .with_applications = false}, "iPhone", "2021-03-04T05:06:07+00:00"},
      {"LastBackupDate", {.device_name = "iPhone", .last_backup_date = backed_up}, "iPhone",
       "2023-11-14T22:13:20+00:00"},
  };
  for (const bool binary : {false, true}) {
    for (const auto& c : cases) {
      const auto plist = test::phone_info_plist(c.shape);
      const fs::path folder = root() / (std::string(c.label) + (binary ? "-bin" : "-xml"));
      // 1'614'834'367 is 2021-03-04T05:06:07 UTC, the time expected wherever the plist has no last
      // backup date; LastBackupDate shows that a date in the plist wins.
      make_backup(folder, 1'614'834'367, binary ? plist.binary() : plist.xml());
      SeenSet seen;
      std::vector<BackupInfo> list;
      read_backup_info(folder, seen, list);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].device_name, c.name) << c.label << (binary ? " binary" : " xml");
      EXPECT_EQ(list[0].taken_at, c.taken_at) << c.label << (binary ? " binary" : " xml");
    }
  }
}

}  // namespace
}  // namespace qm::browse
