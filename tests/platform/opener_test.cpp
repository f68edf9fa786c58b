/*
 * Checks how URLs and folders are handed to xdg-open without starting a real handler. The code
 * under test finds the stub through PATH, and the tests read back the record it leaves, so a
 * missing record means that no program ran. One test sets a log variable instead and compares the
 * JSON lines written there.
 */
#include "platform/opener.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/scoped_env_var.h"
#include "support/temp_folder.h"

namespace qm::platform {
namespace {

using qm::test::read_file;
using qm::test::ScopedEnvVar;

namespace fs = std::filesystem;

// A stub xdg-open first on PATH that writes its argument count and each argument on a line.
class Opener : public ::testing::Test {
 protected:
  Opener()
      : record_(dir_.path() / "argv.txt"),
        path_("PATH", (dir_.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()) {
    fs::create_directory(dir_.path() / "bin");
    const fs::path stub = dir_.path() / "bin" / "xdg-open";
    // The record is written before the exit, so a run that fails through STUB_EXIT still leaves
    // one. The redirection truncates the file, so it holds the last run alone.
    std::ofstream(stub) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '"
                        << record_.string() << "'\nexit ${STUB_EXIT:-0}\n";
    fs::permissions(stub, fs::perms::owner_all);
  }
  // Must stay the first member: the initialisers of the three below read its path.
  test::ScratchDir dir_;
  fs::path record_;
  ScopedEnvVar path_;
  // Nothing creates this socket, so no file manager can be reached over the session bus and a
  // reveal has to take its fallback.
  ScopedEnvVar bus_;
};

TEST_F(Opener, OpenUrlPassesExactlyOneArgument) {
  ASSERT_TRUE(open_url("https://x.test/?q=a;b c"));
  EXPECT_EQ(read_file(record_), "1\nhttps://x.test/?q=a;b c\n");
}

TEST_F(Opener, HandlerFailureAndUnsafeTargetsAreErrors) {
  {
    ScopedEnvVar fail_exit("STUB_EXIT", "3");
    auto r = open_url("https://x.test/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
    EXPECT_EQ(r.error().message, "xdg-open exited with status 3");
  }
  // The failing call above did run the stub, so its record must go before the check that nothing
  // ran.
  fs::remove(record_);
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone it would
  // end after "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("--help"), std::string_view("a\0b", 3)}) {
    auto r = open_url(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Other);
  }
  EXPECT_FALSE(fs::exists(record_));  // nothing ran
}

TEST_F(Opener, RevealWithoutFileManagerOpensTheParentFolder) {
  // Neither the file nor its folder is created, so the parent comes from the path alone.
  const fs::path file = dir_.path() / "export" / "bundle.zip";
  ASSERT_TRUE(make_opener()->reveal_item_in_dir(file));
  EXPECT_EQ(read_file(record_), "1\n" + (dir_.path() / "export").string() + "\n");
}

TEST_F(Opener, LogFileOpenerAppendsLinesInsteadOfOpening) {
  const fs::path log = dir_.path() / "opener.log";
  ScopedEnvVar var("QUILLMERE_OPENER_LOG", log.string());
  auto opener = make_opener();
  ASSERT_TRUE(opener->open_url("https://x.test/a\"b"));
  ASSERT_TRUE(opener->reveal_item_in_dir("/srv/x y"));
  EXPECT_EQ(read_file(log),
            "{\"op\":\"open_url\",\"target\":\"https://x.test/a\\\"b\"}\n"
            "{\"op\":\"reveal_item_in_dir\",\"target\":\"/srv/x y\"}\n");
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace qm::platform
