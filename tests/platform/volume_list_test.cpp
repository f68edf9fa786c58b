/*
 * Checks which volume a path is counted against and how the kernel's mount table becomes the list
 * of volumes. The fixture tests lay invented volumes over real scratch folders and ask for disk
 * space through the environment. The last test needs no real mounts: it passes mount text and a
 * size callback, then compares both the result and the paths the callback was asked about.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/disk_space.h"
#include "platform/linux_env.h"
#include "support/temp_folder.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class VolumeList : public test::TempFolderTest {
 protected:
  // Mount paths as the platform lists them: real paths.
  fs::path made(const fs::path& relative) {
    // The root is resolved first because a symlink in the temporary path would keep the listed
    // mounts from matching the paths looked up.
    const fs::path p = fs::canonical(temp_.root()) / relative;
    fs::create_directories(p);
    return p;
  }
};

TEST_F(VolumeList, LongestMountHoldsThePathByWholeComponents) {
  const fs::path data = made("mnt/data");
  made("mnt/data/x");
  made("mnt/database/x");
  // As plain text, ".../mnt/data" is also a prefix of ".../mnt/database/x". Compared by components
  // it is not, so that path falls to "/" with 100 bytes, while "data/x" gets 200.
  temp_.env().volume_list = {Volume{"/", 100, 10}, Volume{data, 200, 20}};
  const auto in_data = device::disk_space((data / "x").string());
  ASSERT_TRUE(in_data) << in_data.error().message;
  EXPECT_EQ(in_data->total_bytes, 200u);
  const auto beside = device::disk_space((data.parent_path() / "database" / "x").string());
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(beside->total_bytes, 100u);
}

TEST_F(VolumeList, PathOnANetworkMountHasNoVolume) {
  const fs::path share = made("share");
  // The false marks the mount as not local. It is still the longest match for the path, so the
  // lookup has to fail and not fall back to the 100 bytes of "/".
  temp_.env().volume_list = {Volume{"/", 100, 10}, Volume{share, 0, 0, false}};
  const std::string asked = (share / "backups" / "new").string();
  const auto space = device::disk_space(asked);
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().message, "disk_space: no volume found for path '" + asked + "'");
  // A local mount below the network one is its own volume again.
  const fs::path usb = made("share/usb");
  // Being longer than the share's path, this mount wins for anything below it, wherever it stands
  // in the list.
  temp_.env().volume_list.push_back(Volume{usb, 300, 30});
  ASSERT_TRUE(device::disk_space((usb / "x").string()));
}

TEST(VolumeListOfMounts, NetworkAndOpticalMountsAreListedNotLocalAndNeverAsked) {
  // The \040 is the table's octal escape for a space and must be decoded. The last line mounts
  // over the same folder as the second, which must yield one volume and one size query.
  const auto mounts = parse_mountinfo(
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "30 27 0:27 / /media/My\\040Disk rw shared:5 - vfat /dev/sdb1 rw\n"
      "31 27 0:28 / /srv/share rw - nfs4 server:/export rw\n"
      "32 27 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
      "33 27 11:1 / /media/dvd ro - udf /dev/sr1 ro\n"
      "34 27 0:29 / /proc rw - proc proc rw\n"
      "35 27 0:30 / /media/My\\040Disk rw - vfat /dev/sdc1 rw\n");
  std::vector<fs::path> asked;
  const auto volumes = volumes_of(mounts, [&](const fs::path& p) -> std::optional<VolumeSizes> {
    asked.push_back(p);
    // A total of zero drops the mount from the result: /proc is asked about but is absent from the
    // expected volumes.
    if (p == "/proc") return VolumeSizes{0, 0};
    return VolumeSizes{1000, 400};
  });
  // The nfs4, iso9660 and udf mounts are missing here because asking a dead server or an empty
  // drive for its size could block.
  EXPECT_EQ(asked, (std::vector<fs::path>{"/", "/media/My Disk", "/proc"}));
  struct Expected {
    const char* path;
    bool local;
    std::uint64_t total;
  };
  const std::vector<Expected> expected{
      {"/", true, 1000}, {"/media/My Disk", true, 1000}, {"/srv/share", false, 0}, {"/media/cdrom", false, 0},
      {"/media/dvd", false, 0}};
  ASSERT_EQ(volumes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(volumes[i].mount_path, expected[i].path);
    EXPECT_EQ(volumes[i].local, expected[i].local) << expected[i].path;
    EXPECT_EQ(volumes[i].total_bytes, expected[i].total) << expected[i].path;
  }
}

}  // namespace
}  // namespace qm::platform
