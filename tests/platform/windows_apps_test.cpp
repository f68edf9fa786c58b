// The Linux layer for the Windows tools: no policy values, no program ever started, and the app
// aliases folder read without following its entries.

#include "platform/windows_apps.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env_var.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsApps, LinuxLayerHasNoPolicyAndStartsNothing) {
  EXPECT_EQ(linux_store_policy()->read(RegistryHive::local_machine, "SOFTWARE\\Policies\\Microsoft\\WindowsStore",
                                       "RemoveWindowsStore"),
            std::nullopt);
  // The last name is an ordinary program on Linux, so ENOENT for it too shows that the error does
  // not come from a search for the file.
  for (const char* program : {"winget", "powershell.exe", "explorer.exe", "/bin/true"}) {
    const auto started = linux_windows_tools()->start(ToolStart{program, {}});
    ASSERT_FALSE(started) << program;
    EXPECT_EQ(started.error().code, ENOENT);
    EXPECT_EQ(started.error().text, "not available on this platform");
  }
}

TEST(WindowsApps, AppAliasIsAnEntryOfTheAliasesFolderNeverFollowed) {
  test::ScratchDir scratch;
  const fs::path aliases = scratch.path() / "Microsoft" / "WindowsApps";
  // Nothing has created the aliases folder yet, so this helper has to make the parents; the
  // symlink below needs them.
  test::write_file(aliases / "winget.exe", "");
  // The target does not exist. A check that follows links would report the alias as missing, yet
  // the case below expects it to be found.
  fs::create_symlink(scratch.path() / "nowhere", aliases / "AppleDevices.exe");
  fs::create_directories(aliases / "folder.exe");
  struct Case {
    std::optional<std::string> local_app_data;
    const char* name;
    bool found;
  };
  const std::string base = scratch.path().string();
  // A directory counts as an entry too. An empty name must be refused explicitly, since joined to
  // the folder it would name the folder itself, which exists. An empty variable gives the same
  // result as an unset one. The last case looks below Microsoft/Microsoft, where there is nothing.
  const Case cases[] = {{base, "winget.exe", true},        {base, "AppleDevices.exe", true},
                        {base, "folder.exe", true},        {base, "powershell.exe", false},
                        {base, "", false},                 {std::string(""), "winget.exe", false},
                        {std::nullopt, "winget.exe", false}, {base + "/Microsoft", "winget.exe", false}};
  for (const auto& c : cases) {
    test::ScopedEnvVar env("LOCALAPPDATA", c.local_app_data);
    const auto alias = app_alias(c.name);
    ASSERT_EQ(alias.has_value(), c.found) << c.local_app_data.value_or("<unset>") << " " << c.name;
    if (alias) {
      EXPECT_EQ(*alias, aliases / c.name);
    }
  }
}

}  // namespace
}  // namespace qm::platform
