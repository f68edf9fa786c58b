// A crafted backup whose attachment, WhatsApp media and photo blobs (and blob sub-folders) are links
// to files outside it, synced through `quillmere --headless` under strace: nothing outside the backup
// reaches the account, and no file outside the backup and the program's own folders is ever opened.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "support/backup_fixture.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/image_fixtures.h"
#include "support/photos_db_builder.h"
#include "support/program.h"
#include "support/sms_db_builder.h"
#include "support/wa_chat_store_builder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Builds a backup in which messages, WhatsApp and photos each have three pictures, of which one is
// an ordinary file and two lead outside through links, then syncs it to a fake account while
// strace records the files opened. SetUp() fills the backup source by source and makes `picked`,
// the link through which the test names the backup. Two things are checked after the sync: the
// account holds one picture for each source, and each opened path below the test's root lies in a
// permitted folder. The second check catches a file that was read but not uploaded.
constexpr const char* kLinksEmail = "links@example.org";
constexpr const char* kLinksPassword = "pw-links";
// 2026-11-02T09:00:00Z in seconds since 2001-01-01.
constexpr double kLinksAppleStart = 815302800.0;

// The size grows with the seed, from 48x36 for seed 1 to 112x84 for seed 9, so no two of the nine
// pictures are the same.
std::string links_jpeg(int seed) {
  return media::encode(media::pattern(40 + seed * 8, 30 + seed * 6), media::ImageFormat::Jpeg, 85);
}

// Each source's three files: one in the backup, one a link to a file outside it, one in a
// sub-folder that is a link to a folder outside it.
class BackupLinksAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    ASSERT_TRUE(service_.running()) << service_.start_error();
    BackupFixture backup(backup_folder());
    messages(backup);
    // A fatal failure inside a helper returns from that helper alone; this wrapper makes it stop
    // SetUp() as well.
    ASSERT_NO_FATAL_FAILURE(whatsapp(backup));
    photos(backup);
    // The backup folder is itself reached through a link. That one must work, unlike the links
    // within the backup, so refusing every link would fail the test.
    fs::create_directory_symlink(backup_folder(), picked());
  }

  fs::path backup_folder() const { return folders_.root() / "backup"; }
  fs::path picked() const { return folders_.root() / "picked"; }
  // Lies beside the backup under the same root, so an opened file in it is recognised by "outside"
  // as the first part of its relative path.
  fs::path outside() const { return folders_.root() / "outside"; }
  // A file outside the backup that a link in it points to.
  fs::path secret(const std::string& name, int seed) const {
    // The target is really written, with a valid picture. A dangling link would be passed over for
    // want of a file, whether or not links are followed.
    const fs::path file = outside() / name;
    write_file(file, links_jpeg(seed));
    return file;
  }
  // Gives just the path; the folder gets its picture where the link to it is set up.
  fs::path outside_folder(const std::string& name) const { return outside() / ("folder-" + name); }

  void messages(BackupFixture& backup) {
    SmsDbBuilder sms(backup::SmsSchema::Modern);
    const auto dana = sms.handle("+15550100001");
    const auto chat = sms.chat({.identifier = "+15550100001", .style = 45, .handles = {dana}});
    const std::string names[] = {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"};
    for (int i = 0; i < 3; ++i) {
      // The text is U+FFFC, the placeholder character that stands for an attachment in a message's
      // text.
      const auto m = sms.message({.text = "\xEF\xBF\xBC",
                                  .date = at(2026, 11, 2, 9, i),
                                  .handle = dana,
                                  .item_type = 0,
                                  .associated_type = 0,
                                  .chats = {chat}});
      // The database names the file from the home folder, and the backup lists the same path
      // without "~/". For i = 1 these are ~/Library/SMS/Attachments/01/IMG.JPG/IMG_0002.JPG and
      // Library/SMS/Attachments/01/IMG.JPG/IMG_0002.JPG; a difference would leave the attachment
      // unmatched.
      sms.attachment({.filename = fmt::format("~/Library/SMS/Attachments/0{}/IMG.JPG/{}", i, names[i]),
                      .transfer_name = names[i],
                      .total_bytes = 0,
                      .mime_type = "image/jpeg"},
                     {m});
    }
    backup.place_sms_db(sms);
    const auto path = [&](int i) { return fmt::format("Library/SMS/Attachments/0{}/IMG.JPG/{}", i, names[i]); };
    // The three cases in order: a real file, a file link and a file in a linked folder. The
    // message database describes them all alike.
    backup.add_file(BackupFixture::kMediaDomain, path(0), links_jpeg(1));
    backup.add_symlink(BackupFixture::kMediaDomain, path(1), secret("attachment.jpg", 2));
    backup.add_in_linked_folder(BackupFixture::kMediaDomain, path(2), outside_folder("attachment"), links_jpeg(3));
  }

  void whatsapp(BackupFixture& backup) {
    WaChatStoreBuilder wa;
    const auto priya = wa.session({.jid = std::string("447700900123@s.whatsapp.net"), .partner_name = std::string("Priya")});
    std::vector<std::int64_t> media;
    for (int i = 0; i < 3; ++i) {
      // Only the first item gets its blob from the builder. The other two are recorded without
      // one, so that links can be put in their places below.
      media.push_back(wa.media({.local_path = fmt::format("Media/p{}.jpg", i),
                                .blob = i == 0 ? WaChatStoreBuilder::blob(links_jpeg(4))
                                               : WaChatStoreBuilder::missing_blob()}));
      // The messages fall at 10:00, 10:01 and 10:02 UTC, one minute apart from an hour after the
      // start.
      wa.message({.session = priya,
                  .date = kLinksAppleStart + 3600.0 + 60.0 * i,
                  .text = std::string("photo"),
                  .type = std::int64_t{1},
                  .media = media.back()});
    }
    wa.place(backup);
    const fs::path link = backup.blob(wa.file_id(media[1]));
    // The builder stored no blob for this item, so the sub-folder that will hold the link may not
    // exist yet.
    fs::create_directories(link.parent_path());
    fs::create_symlink(secret("media.jpg", 5), link);
    const std::string in_folder = wa.file_id(media[2]);
    // A link cannot be created where a folder already is. Should two ids ever share a sub-folder,
    // the test stops here with a clear reason.
    ASSERT_FALSE(fs::exists(backup.blob(in_folder).parent_path()));
    // The outside file bears the blob's own name, so the blob's path leads to it once the link
    // takes the place of the sub-folder.
    write_file(outside_folder("media") / in_folder, links_jpeg(6));
    fs::create_directory_symlink(outside_folder("media"), backup.blob(in_folder).parent_path());
  }

  void photos(BackupFixture& backup) {
    PhotosDbBuilder library;
    for (int i = 1; i <= 3; ++i) {
      const std::string name = fmt::format("IMG_{:04d}.JPG", i);
      // The pictures are dated 11:10, 11:20 and 11:30 UTC. All three get the same kind of library
      // entry, so only the way they are stored differs.
      library.asset({.uuid = fmt::format("LINKS-PHOTO-{}", i),
                     .created = kLinksAppleStart + 7200.0 + 600.0 * i,
                     .filename = name,
                     .directory = "DCIM/100APPLE"});
      const std::string relative = "Media/DCIM/100APPLE/" + name;
      if (i == 1) backup.add_file(BackupFixture::kCameraRollDomain, relative, links_jpeg(7));
      if (i == 2) backup.add_symlink(BackupFixture::kCameraRollDomain, relative, secret("photo.jpg", 8));
      if (i == 3) backup.add_in_linked_folder(BackupFixture::kCameraRollDomain, relative, outside_folder("photo"), links_jpeg(9));
    }
    // The database is written here and then placed in the backup. This folder is not among those
    // the program may open, so reading the copy left here would fail the test too.
    const fs::path scratch = folders_.root() / "photos-scratch";
    fs::create_directories(scratch);
    backup.place_photos(library.write(scratch / "Photos.sqlite"));
  }

  // The resolved path of every file the traced processes opened.
  static std::vector<std::string> opened_files(const fs::path& trace) {
    std::vector<std::string> out;
    std::istringstream lines(read_file(trace));
    // With -y strace prints the resolved path behind a descriptor, so a line ending in "=
    // 5</r/outside/media.jpg>" yields /r/outside/media.jpg even when a link was opened. A failed
    // call returns -1 and does not match.
    static const std::regex kOpened(R"(open(at2?)?\(.*\) = \d+<(.*)>$)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kOpened)) out.push_back(m[2].str());
    }
    return out;
  }

  ProgramFolders folders_;
  FakeService service_{ordered_json{
      {"accounts", ordered_json::array({{{"email", kLinksEmail}, {"password", kLinksPassword}, {"id", "u-links"}}})}}};
};

TEST_F(BackupLinksAcceptance, NothingOutsideTheBackupIsOpenedOrUploaded) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace) || std::system("/usr/bin/strace -o /dev/null -f -e trace=openat true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const fs::path trace = folders_.root() / "trace.txt";
  auto env = folders_.env(service_.base_url());
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // the leak checker refuses to run under ptrace
  RunningProgram program(strace,
                         {"-f", "-y", "-qq", "-e", "trace=open,openat,openat2", "-o", trace.string(),
                          quillmere_program().string(), "--headless"},
                         env);
  ASSERT_EQ(program.start_error(), "");
  BridgeSession session(program);
  const auto login = session.request("login", {{"email", kLinksEmail}, {"password", kLinksPassword}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  // The path given is the link to the backup, not the backup folder itself.
  const auto answer = session.request(
      "sync_all_sources",
      {{"backupPath", picked().string()},
       {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", true}, {"macMessages", false}}},
       {"mode", "forward"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  for (const char* source : {"imessage", "whatsapp", "gallery"}) {
    // Two unusable files out of three must not fail a source: each one still has to report
    // success.
    EXPECT_EQ(answer["ok"][source].value("success", false), true) << source << ": " << answer["ok"][source].dump();
  }
  const auto outcome = program.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  // Only the file inside the backup of each source went up.
  const ordered_json account = service_.records()["accounts"][kLinksEmail];
  // A followed link would make the count two or three, and a source that skipped everything would
  // make it zero.
  EXPECT_EQ(account["imessage"]["attachments"].size(), 1u) << account["imessage"].dump();
  EXPECT_EQ(account["whatsapp"]["media"].size(), 1u) << account["whatsapp"].dump();
  EXPECT_EQ(account["gallery"]["photos"].size(), 1u) << account["gallery"].dump();

  const auto opened = opened_files(trace);
  // The traced paths are resolved, so the root has to be as well. If the temporary folder lay
  // behind a link, every path would otherwise seem foreign and be skipped.
  const fs::path root = fs::canonical(folders_.root());
  std::set<std::string> backup_files;
  for (const auto& path : opened) {
    const fs::path p(path);
    // For root /r, /r/backup/Manifest.db becomes backup/Manifest.db with "backup" as its first
    // part, while /etc/hosts starts with ".." and is skipped.
    const auto rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;  // the system's own files
    const std::string top = rel.begin()->string();
    // A new folder that the program uses under the root has to be added here. `outside` is left
    // out on purpose, which turns a followed link into a failure.
    EXPECT_TRUE(top == "backup" || top == "local" || top == "roaming" || top == "home" || top == "tmp")
        << "opened outside the backup and the program's folders: " << path;
    if (top == "backup") backup_files.insert(path);
  }
  // The trace did see the backup being read.
  EXPECT_TRUE(backup_files.contains((root / "backup" / "Manifest.db").string()))
      << testing::PrintToString(backup_files);
}

}  // namespace
}  // namespace qm::test
