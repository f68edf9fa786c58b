// The backup browsing commands and the link opener through `quillmere --headless`.

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/plist_builder.h"
#include "support/program.h"
#include "support/temp_folder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Lays out small backup folders under a test's own root, runs the program once for each batch of
// JSON requests, and compares the answers with the expected text. backup() makes a folder count as
// a backup by giving it a Manifest.db, whose time can be set, and optionally an Info.plist. env()
// points the program's search of volumes at a folder in the same root, which SetUp() creates.
// Since answers may come in any order and mixed with events, answer() finds them by id. Settings
// carry over between runs of one test through the shared folders.
class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    fs::create_directories(volumes());
  }

  fs::path volumes() const { return folders_.root() / "volumes"; }

  EnvVars env(EnvVars extra = {}) const {
    EnvVars vars = folders_.env();
    vars.emplace_back("QUILLMERE_VOLUME_ROOTS", volumes().string());
    vars.insert(vars.end(), extra.begin(), extra.end());
    return vars;
  }

  // The answer line of request `id` (the bridge may interleave events).
  static std::string answer(const ProgramOutcome& outcome, int id) {
    // The comma belongs to the prefix: {"id":1, does not match the answer to request 10. The id
    // has to be the first key of the line.
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (const auto& line : outcome.out_lines()) {
      if (line.starts_with(prefix)) return line;
    }
    // An absent answer gives an empty string, which no expected text equals, so the comparison
    // fails.
    return {};
  }

  static void backup(const fs::path& folder, std::optional<timespec> mtime, std::optional<std::string> plist = {}) {
    fs::create_directories(folder);
    // The file stays empty, as listing goes by its presence and its time and does not need a
    // readable database.
    std::ofstream(folder / "Manifest.db") << "";
    // Without a time the file keeps the moment of its creation, which is enough for folders that
    // must not be listed.
    if (mtime) {
      timespec times[2] = {*mtime, *mtime};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "Manifest.db").c_str(), times, 0), 0);
    }
    // Written in binary because the list may be a binary one, whose bytes must not be changed.
    if (plist) std::ofstream(folder / "Info.plist", std::ios::binary) << *plist;
  }

  ProgramFolders folders_;
};

using DiscoveryAcceptance = Acceptance;
using UrlAcceptance = Acceptance;

TEST_F(DiscoveryAcceptance, ListExistingBackups) {
  const fs::path s = folders_.home() / "Quillmere";
  // The time is 2022-11-05 10:20:30.75 UTC. The answer shows whole seconds, so the 750 ms are
  // expected to be dropped, not rounded up.
  backup(s / "dev1", timespec{1'667'643'630, 750'000'000},
         "<?xml version=\"1.0\"?><plist><dict><key>Device Name</key><string>Ana's iPhone</string></dict></plist>");
  backup(s / "group" / "dev2", timespec{1'672'531'200, 0});
  // One level deeper than group/dev2 and expected to be left out, so together the two mark how
  // deep the search goes below this folder.
  backup(s / "a" / "b" / "dev3", std::nullopt);
  // This folder and the next two lie as deep as group/dev2, so it is the parent's name that keeps
  // them out of the list. APPDATA in capitals shows that this name is matched without regard to
  // case.
  backup(s / "node_modules" / "dev4", std::nullopt);
  backup(s / ".cache" / "dev5", std::nullopt);
  backup(s / "APPDATA" / "dev6", std::nullopt);
  fs::create_directories(folders_.home() / "Apple" / "MobileSync" / "Backup");
  // The link leads to dev1 from another searched folder. The backup must be listed once, under its
  // real path and not as "alias".
  fs::create_directory_symlink(s / "dev1", folders_.home() / "Apple" / "MobileSync" / "Backup" / "alias");
  const fs::path dev7 = folders_.home() / "Library" / "Application Support" / "MobileSync" / "Backup" / "dev7";
  // A phone's binary Info.plist: its ICCID and IMEI come before the name; a copied folder's times
  // are the copy's, the phone's backup date is in the list.
  backup(dev7, timespec{1'700'000'000, 0},
         test::phone_info_plist({.device_name = "iPhone",
                                 .display_name = "Ben's iPhone",
                                 .last_backup_date = time::SystemTime(std::chrono::seconds(1'672'531'200))})
             .binary());
  backup(volumes() / "disk" / "x" / "dev8", timespec{1'614'834'367, 0});

  const auto outcome = run_program({"--headless"}, env(), "{\"id\":1,\"cmd\":\"list_existing_backups\",\"args\":{}}\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Newest first, with dev2 and dev7 sharing a date. The phone's Device Name "iPhone" is used, not
  // its Display Name, and a backup without an Info.plist gets a null name. The keys are in the
  // order of the answer, because the comparison is of text.
  const auto expected = nlohmann::ordered_json::array({
      {{"backupPath", (s / "group" / "dev2").string()}, {"udid", "dev2"}, {"takenAt", "2023-01-01T00:00:00+00:00"},
       {"deviceName", nullptr}},
      {{"backupPath", dev7.string()}, {"udid", "dev7"}, {"takenAt", "2023-01-01T00:00:00+00:00"},
       {"deviceName", "iPhone"}},
      {{"backupPath", (s / "dev1").string()}, {"udid", "dev1"}, {"takenAt", "2022-11-05T10:20:30+00:00"},
       {"deviceName", "Ana's iPhone"}},
      {{"backupPath", (volumes() / "disk" / "x" / "dev8").string()}, {"udid", "dev8"},
       {"takenAt", "2021-03-04T05:06:07+00:00"}, {"deviceName", nullptr}},
  });
  EXPECT_EQ(answer(outcome, 1), "{\"id\":1,\"ok\":" + expected.dump() + "}");
  const auto log = folders_.log_text();
  EXPECT_THAT(log, HasSubstr("list_existing_backups: scan complete"));
  EXPECT_THAT(log, HasSubstr("count=4"));
}

TEST_F(DiscoveryAcceptance, BackupsOfEarlierFoldersStayListedAfterTheFolderChanges) {
  const fs::path first = folders_.root() / "first";
  const fs::path second = folders_.root() / "second";
  // dev1 lies in the folder under the home folder, which is searched without having been set; dev2
  // and dev3 need their folders to be known to the program.
  backup(folders_.home() / "Quillmere" / "dev1", timespec{1'667'643'630, 0});
  backup(first / "dev2", timespec{1'672'531'200, 0});
  backup(second / "dev3", timespec{1'614'834'367, 0});
  // One program per request: the bridge answers requests concurrently.
  const auto request = [&](const nlohmann::json& r) {
    auto outcome = run_program({"--headless"}, env(), r.dump() + "\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome;
  };
  // Each run ends before the next begins, so `first` has been stored by the time `second` replaces
  // it, and the listing must remember both.
  EXPECT_EQ(answer(request({{"id", 1}, {"cmd", "set_backup_dir"}, {"args", {{"path", first.string()}}}}), 1),
            R"({"id":1,"ok":null})");
  EXPECT_EQ(answer(request({{"id", 2}, {"cmd", "set_backup_dir"}, {"args", {{"path", second.string()}}}}), 2),
            R"({"id":2,"ok":null})");
  const auto outcome = request({{"id", 3}, {"cmd", "list_existing_backups"}, {"args", nlohmann::json::object()}});
  const auto listed = nlohmann::json::parse(answer(outcome, 3))["ok"];
  std::vector<std::string> udids;
  for (const auto& b : listed) udids.push_back(b["udid"].get<std::string>());
  // Again newest first: dev2 from January 2023, dev1 from November 2022 and dev3 from March 2021.
  // dev2 is there although its folder is no longer the current one.
  EXPECT_EQ(udids, (std::vector<std::string>{"dev2", "dev1", "dev3"}));
}

TEST_F(DiscoveryAcceptance, ValidateAndCompleteness) {
  const fs::path plain = folders_.root() / "plain";
  const fs::path dir_manifest = folders_.root() / "dirmanifest";
  fs::create_directories(plain);
  // Manifest.db is a folder here. Validation accepts it, so it asks whether the name exists and
  // not whether it is a usable database.
  fs::create_directories(dir_manifest / "Manifest.db");
  const fs::path missing = folders_.root() / "missing";
  const nlohmann::json requests = {
      {{"id", 1}, {"cmd", "validate_existing_backup"}, {"args", {{"backupPath", plain.string() + "/"}}}},
      {{"id", 2}, {"cmd", "validate_existing_backup"}, {"args", {{"backupPath", dir_manifest.string()}}}},
      {{"id", 3}, {"cmd", "check_backup_completeness"}, {"args", {{"backupPath", missing.string()}}}},
  };
  std::string input;
  // All requests go in as the input of one run, and each answer is then looked up by its id.
  for (const auto& r : requests) input += r.dump() + "\n";
  const auto outcome = run_program({"--headless"}, env(), input);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The path is repeated as it was sent, so the slash at its end shows up in the message.
  EXPECT_EQ(answer(outcome, 1),
            R"({"id":1,"err":{"kind":"Parse","code":"parse.unspecified","message":"Selected folder is not an iOS backup (no Manifest.db at )" +
                plain.string() + "/)\"}}");
  EXPECT_EQ(answer(outcome, 2), R"({"id":2,"ok":null})");
  // Only the start is compared, as what follows is the detail of why the file would not open.
  EXPECT_THAT(answer(outcome, 3),
              HasSubstr(R"({"id":3,"err":{"kind":"Database","code":"db.unspecified","operation":"unknown","message":"check_backup_completeness: cannot open Manifest.db: )"));
  // Opening a database can create it, so this makes sure that a mere check leaves nothing at the
  // path.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(UrlAcceptance, OpenExternalUrl) {
  const fs::path opened = folders_.root() / "opened.jsonl";
  // The space, quotes, percent sign and caret are characters a shell may treat specially. The
  // address has to reach the opener unchanged.
  const std::string url = "mailto:help@example.test?subject=a b&body=\"x\"%20^";
  const nlohmann::json requests = {
      {{"id", 1}, {"cmd", "open_external_url"}, {"args", {{"url", url}}}},
      {{"id", 2}, {"cmd", "open_external_url"}, {"args", {{"url", "FILE:///x"}}}},
  };
  const auto outcome = run_program({"--headless"}, env({{"QUILLMERE_OPENER_LOG", opened.string()}}),
                                   requests[0].dump() + "\n" + requests[1].dump() + "\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(answer(outcome, 1), R"({"id":1,"ok":null})");
  // A file address is refused even in capitals, and the message repeats it as it was sent.
  EXPECT_EQ(answer(outcome, 2),
            R"({"id":2,"err":{"kind":"Other","code":"other.unspecified","message":"URL scheme not allowed for open_external_url: FILE:///x"}})");
  std::ifstream in(opened);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly one line is expected: the mail address in full, and nothing for the refused file
  // address, which must not reach the opener.
  EXPECT_EQ(lines, (std::vector<std::string>{nlohmann::ordered_json({{"op", "open_url"}, {"target", url}}).dump()}));
  const auto log = folders_.log_text();
  EXPECT_THAT(log, HasSubstr("open_external_url: spawned shell open on Linux"));
  EXPECT_THAT(log, HasSubstr("open_external_url: rejected non-allowlisted scheme"));
}

}  // namespace
}  // namespace qm::test
