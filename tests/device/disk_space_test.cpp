/*
 * Pins which volume disk_space reports for a path and how format_gib words a size. The fixture
 * tests first replace the volume list in the temporary folder's environment, then ask about a path
 * and recognise the chosen volume by its distinct numbers. Paths that do not exist and paths
 * through a link are covered, as is a list with no match.
 */
#include "device/disk_space.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace qm::device {
namespace {

namespace fs = std::filesystem;
using platform::Volume;

class DiskSpace : public test::TempFolderTest {
 protected:
  // Mount paths as the platform lists them: real paths.
  static fs::path real(const fs::path& p) { return fs::canonical(p); }
};

TEST_F(DiskSpace, MissingPathUsesNearestExistingAncestorsVolume) {
  // Volume takes the total before the free bytes, while the DiskSpace result takes free before
  // total: {200, 20} here comes back as {20, 200}.
  temp_.env().volume_list = {Volume{"/", 100, 10}, Volume{real(temp_.root()), 200, 20}};
  auto space = disk_space((temp_.home() / "not" / "yet" / "there").string());
  ASSERT_TRUE(space) << space.error().message;
  // The qualifier is needed because the fixture is also called DiskSpace and hides the result type
  // inside the test body.
  EXPECT_EQ(*space, (device::DiskSpace{20, 200}));
  EXPECT_EQ(to_json(*space).dump(), R"({"freeBytes":20,"totalBytes":200})");
}

TEST_F(DiskSpace, LongestMountWinsLaterOnTieWholeComponentsOnly) {
  const fs::path home = real(temp_.home());
  const fs::path sibling = real(temp_.root()) / "ho";  // a text prefix of "home", not a component
  // The sizes number the entries. For home, entries 3 and 4 tie as the longest match and the later
  // one wins, giving 4; "ho" must not match "home". For the tmp folder just the two "/" entries
  // match, so the later one gives 5.
  temp_.env().volume_list = {Volume{"/", 1, 1}, Volume{sibling, 2, 2}, Volume{home, 3, 3},
                             Volume{home, 4, 4}, Volume{"/", 5, 5}};
  EXPECT_EQ(disk_space(home.string())->total_bytes, 4u);
  EXPECT_EQ(disk_space(temp_.tmp().string())->total_bytes, 5u);
}

TEST_F(DiskSpace, LinkedFolderReportsTheVolumeItPointsTo) {
  // As plain text the queried path lies under the local folder, which would match "/" and give 1.
  // Getting 7 requires following the link to home, even though the last component does not exist.
  fs::create_symlink(temp_.home(), temp_.local() / "to-home");
  temp_.env().volume_list = {Volume{"/", 1, 1}, Volume{real(temp_.home()), 7, 7}};
  EXPECT_EQ(disk_space((temp_.local() / "to-home" / "missing").string())->total_bytes, 7u);
}

TEST_F(DiskSpace, NoMatchingVolumeIsADeviceError) {
  temp_.env().volume_list = {Volume{"/srv/data", 1, 1}};
  auto space = disk_space("/nowhere/x");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().kind, error::ErrorKind::Device);
  EXPECT_EQ(space.error().code, qm::error::codes::device_unspecified);
  EXPECT_EQ(space.error().message, "disk_space: no volume found for path '/nowhere/x'");
}

TEST(DiskSpaceFormat, GibWithOneDecimal) {
  EXPECT_EQ(format_gib(5'368'709'120ULL), "5.0 GiB");
  // This is one byte short of 1 GiB, about 0.999999999, and it rounds up to 1.0 instead of being
  // cut to 0.9. The next value is about 114.98 GiB and becomes 115.0 in the same way.
  EXPECT_EQ(format_gib(1'073'741'823ULL), "1.0 GiB");
  EXPECT_EQ(format_gib(123'456'789'012ULL), "115.0 GiB");
  EXPECT_EQ(format_gib(0), "0.0 GiB");
}

}  // namespace
}  // namespace qm::device
