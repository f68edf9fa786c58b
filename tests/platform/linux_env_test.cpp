/*
 * Tests the Linux environment on three kinds of input: variables from a map, real folders in a
 * scratch directory, and facts of the running machine. The map replaces the process environment,
 * so folder rules can be checked without changing global variables. Private-folder tests read
 * modes and links back from the file system, and the machine tests compare answers with direct
 * system calls. Parsers for release strings and mount tables are fed fixed text.
 */
#include "platform/linux_env.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;

// The lookup owns its map, so the returned environment does not depend on the caller's variables.
// An absent name gives nullopt, which stays distinct from a variable set to an empty string.
LinuxEnv env_with(Variables vars) {
  return LinuxEnv([vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also requires those to
// be clear.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- OS version

TEST(Platform, OsVersionFromRelease) {
  struct Case {
    const char* release;
    const char* version;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15", "5.15"},     {"abc", "Unknown"},
      {"", "Unknown"},             {"6.18.44-fc-v1782", "6.18.44"},
      {"4.19.0.1-rt", "4.19.0"},   {"6.", "6"},          {"6.x.1", "6"},
      {"-6.1", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from_release(c.release), c.version) << c.release;
}

TEST(Platform, OsVersionOfThisMachine) {
  const std::string v = LinuxEnv().os_version();
  // The whole string has to match, so "Unknown" fails here.
  EXPECT_THAT(v, testing::MatchesRegex("[0-9]+(\\.[0-9]+){0,2}"));
}

// ---- known folders

struct FolderCase {
  const char* name;
  Variables vars;
  std::optional<fs::path> local, roaming, home;
};

TEST(Platform, KnownFolders) {
  // Each data folder takes its own override first, then XDG_DATA_HOME, then .local/share below
  // HOME. A value that is empty or not absolute counts as unset and the next source is tried.
  const FolderCase cases[] = {
      {"xdg data home", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data", "/x/data", "/h"},
      {"home only", {{"HOME", "/h"}}, "/h/.local/share", "/h/.local/share", "/h"},
      {"overrides",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "/x"},
        {"QUILLMERE_LOCAL_DATA_DIR", "/l"},
        {"QUILLMERE_ROAMING_DATA_DIR", "/r"},
        {"QUILLMERE_HOME_DIR", "/p"}},
       "/l", "/r", "/p"},
      // The profile override moves the profile only, not the data folders below the real home.
      {"home override alone", {{"HOME", "/h"}, {"QUILLMERE_HOME_DIR", "/p"}}, "/h/.local/share",
       "/h/.local/share", "/p"},
      {"relative and empty values ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "data"}, {"QUILLMERE_LOCAL_DATA_DIR", ""}, {"QUILLMERE_HOME_DIR", "p"}},
       "/h/.local/share", "/h/.local/share", "/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxEnv env = env_with(c.vars);
    EXPECT_EQ(env.local_data_dir(), c.local);
    EXPECT_EQ(env.roaming_data_dir(), c.roaming);
    EXPECT_EQ(env.home_dir(), c.home);
  }
}

TEST(Platform, HomeFallsBackToPasswordEntry) {
  // With no variables at all, HOME included, a home must still be found, and the data folder has
  // to follow it.
  LinuxEnv env = env_with({});
  const auto home = env.home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute());
  EXPECT_EQ(env.local_data_dir(), *home / ".local" / "share");
}

// ---- private folders

// A scratch folder with short names for the paths inside it.
struct Scratch {
  fs::path at(const char* rel) const { return dir.path() / rel; }
  test::ScratchDir dir;
};

TEST(Platform, TempDirCreatedMode0700) {
  Scratch scratch;
  const auto at = [&](const char* rel) { return scratch.at(rel); };
  fs::create_directory(at("run"));
  LinuxEnv env = env_with({{"XDG_RUNTIME_DIR", at("run").string()}, {"HOME", at("home").string()}});
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the folder
  // The mask belongs to the whole process, so it is put back before the first assertion, which
  // would leave the test on failure.
  auto dir = env.temp_dir();
  ::umask(old_mask);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, at("run/quillmere"));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(Platform, TempDirHomeFallbackTightensExisting) {
  Scratch scratch;
  const auto at = [&](const char* rel) { return scratch.at(rel); };
  fs::create_directories(at("home/.cache/quillmere/tmp"));
  // Set explicitly because the mode from create_directories depends on the umask. A folder that
  // already exists must be narrowed to 0700, not accepted as it is.
  fs::permissions(at("home/.cache/quillmere/tmp"), fs::perms(0755));
  LinuxEnv env = env_with({{"HOME", at("home").string()}});
  auto dir = env.temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, at("home/.cache/quillmere/tmp"));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(Platform, TempDirOverrideSymlinkRefused) {
  Scratch scratch;
  const auto at = [&](const char* rel) { return scratch.at(rel); };
  fs::create_directory(at("elsewhere"));
  // A known mode, different from 0700, so the last check can tell whether the target was changed
  // through the link.
  fs::permissions(at("elsewhere"), fs::perms(0755));
  fs::create_directory_symlink(at("elsewhere"), at("link"));

  // Refused, and the next candidate is used.
  LinuxEnv with_home =
      env_with({{"QUILLMERE_TEMP_DIR", at("link").string()}, {"HOME", at("home").string()}});
  auto dir = with_home.temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, at("home/.cache/quillmere/tmp"));

  // With every candidate refused the error names the symlink; its target is left alone.
  fs::create_directories(at("home2/.cache/quillmere"));
  // The home fallback is now a link as well, which leaves no candidate to use.
  fs::create_directory_symlink(at("elsewhere"), at("home2/.cache/quillmere/tmp"));
  LinuxEnv no_way = env_with({{"QUILLMERE_TEMP_DIR", at("link").string()}, {"HOME", at("home2").string()}});
  auto refused = no_way.temp_dir();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(refused.error().code, error::codes::io_unspecified);
  // Both candidates are links; the message must name the one from the override, which is tried
  // first.
  EXPECT_THAT(refused.error().message, testing::HasSubstr(at("link").string() + ": is a symbolic link"));
  EXPECT_EQ(mode_of(at("elsewhere")), 0755u);
}

TEST(Platform, TempDirForeignOwnerRefused) {
  Scratch scratch;
  const auto at = [&](const char* rel) { return scratch.at(rel); };
  // Changing a folder's owner needs privilege, so an ordinary user skips the whole case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  fs::create_directory(at("foreign"));
  ASSERT_EQ(::chown(at("foreign").c_str(), 65534, 65534), 0);
  // Even as root, which could take the folder over, the call must refuse it. temp_dir below then
  // passes over it and uses the home fallback.
  auto made = make_private_dir(at("foreign"));
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().message, testing::HasSubstr("owned by another user"));

  LinuxEnv env = env_with({{"QUILLMERE_TEMP_DIR", at("foreign").string()}, {"HOME", at("home").string()}});
  auto dir = env.temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, at("home/.cache/quillmere/tmp"));
}

TEST(Platform, MakePrivateDir) {
  Scratch scratch;
  const auto at = [&](const char* rel) { return scratch.at(rel); };
  // Missing parents are created private too.
  ASSERT_TRUE(make_private_dir(at("a/b/c")).has_value());
  EXPECT_EQ(mode_of(at("a/b/c")), 0700u);
  EXPECT_EQ(mode_of(at("a/b")), 0700u);
  EXPECT_TRUE(make_private_dir(at("a/b/c")).has_value());  // again: accepted

  std::ofstream(at("file")) << "x";
  auto file = make_private_dir(at("file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().message, testing::HasSubstr("not a directory"));

  fs::create_directory_symlink(at("a"), at("alink"));
  auto link = make_private_dir(at("alink"));
  ASSERT_FALSE(link.has_value());
  EXPECT_THAT(link.error().message, testing::HasSubstr("is a symbolic link"));

  // The parent here is a regular file, so the folder cannot be created; this must come back as an
  // error.
  auto dangling_parent = make_private_dir(at("file/sub"));
  EXPECT_FALSE(dangling_parent.has_value());
}

// ---- host facts

TEST(Platform, HostNameIsGethostname) {
  // The buffer starts zeroed and its last byte is kept out of the call, so the name stays
  // terminated even at full length.
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(LinuxEnv().host_name(), std::optional<std::string>(buf));
}

TEST(Platform, ExecutableIdentity) {
  // Device and inode in lower-case hex without padding, joined by a dash. The third case needs all
  // 64 bits: sixteen f digits, neither cut to 32 bits nor read as negative.
  EXPECT_EQ(file_identity_text(0x803, 0x1a2b), "803-1a2b");
  EXPECT_EQ(file_identity_text(0, 0), "0-0");
  EXPECT_EQ(file_identity_text(0xFFFFFFFFFFFFFFFFull, 0xABCDEF), "ffffffffffffffff-abcdef");

  struct stat st {};
  // stat follows the link, so these are the numbers of the running test binary itself.
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  EXPECT_EQ(LinuxEnv().executable_identity(), file_identity_text(st.st_dev, st.st_ino));
}

TEST(Platform, ClockIsTheMachines) {
  LinuxEnv env;
  EXPECT_NE(dynamic_cast<time::SystemClock*>(&env.clock()), nullptr);
}

// ---- volumes

TEST(Platform, ParseMountinfo) {
  // Six lines, of which four are usable: "garbage line" lacks the fields and entry 32 has no type
  // after its dash. The second line carries two optional fields before the dash and the others
  // none, so the type must be found from the dash, not at a fixed position. The last line has no
  // newline and still counts.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 27 0:27 / /media/My\\040Disk\\134x rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
      "31 27 0:28 / /srv/share rw - nfs4 server:/export rw\n"
      "garbage line\n"
      "32 27 0:29 / /no/type rw -\n"
      "33 27 0:30 / /home/u/remote rw - fuse.sshfs u@h:/ rw";
  const auto mounts = parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].mount_path, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  // The octal escapes are undone: \040 becomes a space and \134 a backslash.
  EXPECT_EQ(mounts[1].mount_path, "/media/My Disk\\x");
  EXPECT_EQ(mounts[1].fs_type, "vfat");
  EXPECT_EQ(mounts[2].fs_type, "nfs4");
  EXPECT_EQ(mounts[3].mount_path, "/home/u/remote");
  EXPECT_EQ(mounts[3].fs_type, "fuse.sshfs");
}

TEST(Platform, NetworkFileSystems) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smbfs", "smb3", "fuse.sshfs", "9p", "ceph", "glusterfs",
                           "fuse.glusterfs", "afs"}) {
    EXPECT_TRUE(is_network_fs(type)) << type;
  }
  // Names must match as a whole: "cephx" is not ceph, and neither plain "fuse" nor an unlisted
  // fuse type counts as a network system.
  for (const char* type : {"ext4", "btrfs", "xfs", "tmpfs", "vfat", "fuse", "fuse.gvfsd-fuse", "overlay",
                           "sshfs2x", "cephx"}) {
    EXPECT_FALSE(is_network_fs(type)) << type;
  }
}

TEST(Platform, VolumesOfThisMachine) {
  const auto volumes = LinuxEnv().volumes();
  ASSERT_FALSE(volumes.empty());
  std::set<fs::path> paths;
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.mount_path.string());
    EXPECT_TRUE(paths.insert(v.mount_path).second) << "listed twice";
    // Sizes are checked for local volumes only; the uniqueness check above covers the others too.
    if (!v.local) continue;
    EXPECT_GT(v.total_bytes, 0u);
    EXPECT_LE(v.free_bytes, v.total_bytes);
  }
  ASSERT_TRUE(paths.count("/"));
  struct statvfs sv {};
  ASSERT_EQ(::statvfs("/", &sv), 0);
  for (const auto& v : volumes) {
    if (v.mount_path == "/") {
      // f_blocks counts units of f_frsize, so 1000 blocks of 4096 make 4096000 bytes. The product
      // is taken in 64 bits. Free space is not compared, as it can change between the two calls.
      EXPECT_EQ(v.total_bytes, std::uint64_t{sv.f_blocks} * sv.f_frsize);
    }
  }
  EXPECT_FALSE(paths.count("/proc"));  // no blocks
}

}  // namespace
}  // namespace qm::platform
