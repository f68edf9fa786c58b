// The chat listing commands through `quillmere --headless`, signed in against the stand-in service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "imessage/im_checkpoint_store.h"
#include "support/backup_fixture.h"
#include "support/creation_watch.h"
#include "support/fake_service.h"
#include "support/program.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kListingEmail = "ada@example.org";
constexpr const char* kListingPassword = "pw-1";

class ChatListAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to start a
    // program that is missing.
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    service_.emplace(ordered_json{
        {"accounts",
         ordered_json::array({{{"email", kListingEmail}, {"password", kListingPassword}, {"id", "u-42"}}})}});
    ASSERT_TRUE(service_->running()) << service_->start_error();
  }


  static ordered_json request(int id, const char* cmd, ordered_json args = ordered_json::object()) {
    return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  }

  // Gives a pointer into rows, so it stays valid while that JSON value lives unchanged; null means
  // that no row has the id.
  static const ordered_json* row_for(const ordered_json& rows, std::string_view id) {
    for (const auto& r : rows) {
      if (r.at("chatId") == id) return &r;
    }
    return nullptr;
  }

  // Declared before the service, so the folders are destroyed after it.
  ProgramFolders folders_;
  std::optional<FakeService> service_;
};

// Two chats share one identifier and are expected back as a single row. The test also covers how
// the signed-in user's ledger moves lastMessageId, and that a repeated request is answered from
// the cache with equal content.
TEST_F(ChatListAcceptance, ModernLedgerAndCache) {
  BackupFixture backup(folders_.root() / "backup");
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto zed = b.handle("+15550001");
  const auto im = b.chat({.identifier = "+15550001", .style = 45, .handles = {zed}});
  const auto sms = b.chat({.identifier = "+15550001", .style = 45, .handles = {zed}});
  const auto m1 = b.message({.text = "first", .date = at(2023, 1, 1), .chats = {im}});
  // U+FFFC is the object replacement character, the mark left in a text where an attachment sits;
  // with only blanks after it, no words remain.
  b.message({.text = "\uFFFC  ", .date = at(2023, 1, 2), .chats = {im}});
  b.message({.text = "newest", .date = at(2023, 1, 3), .guid = "G-UP", .chats = {sms}});
  backup.place_sms_db(b);

  RunningProgram child(quillmere_program(), {"--headless"}, folders_.env(service_->base_url()));
  ASSERT_TRUE(child.start_error().empty()) << child.start_error();
  const auto login = ask(child, request(1, "login", {{"email", kListingEmail}, {"password", kListingPassword}}));
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  ASSERT_TRUE(ask(child, request(2, "get_user_profile")).contains("ok"));
  // The signed-in user's ledger already holds the newest message; another user's changes nothing.
  for (const char* user : {"u-42", "u-7"}) {
    // The child is already running and has answered two requests here, so these rows are written
    // by a second process into the cache database and have to be seen by the listing that follows.
    auto ledger = imessage::GuidLedger::open(folders_.cache_db().string(), user);
    ASSERT_TRUE(ledger) << ledger.error().message;
    const std::vector<imessage::GuidLedgerRow> rows = {
        {std::string(user) == "u-42" ? "G-UP" : "G-OTHER", "backup", 3, 0, 0}};
    ASSERT_TRUE(ledger->record_guid_ledger(rows));
  }
  const ordered_json list_args = {{"backupPath", backup.folder().string()}, {"fromDate", nullptr}, {"toDate", nullptr}};
  const auto first = ask(child, request(3, "list_backup_chats", list_args));
  const auto second = ask(child, request(4, "list_backup_chats", list_args));
  const auto outcome = child.finish();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const auto& lists = first["ok"];
  EXPECT_EQ(lists["whatsapp"], ordered_json::array());
  ASSERT_EQ(lists["imessage"].size(), 1u) << lists.dump();
  const auto& row = lists["imessage"][0];
  // ordered_json keeps the order of insertion, so this comparison fixes the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chatId", "displayName", "identifier", "messageCount", "mediaCount", "isGroup",
                                      "firstActivity", "lastActivity", "lastMessageId", "windowFirstActivity",
                                      "members", "mediaMissing", "mediaNotInBackup", "mediaPendingRetry"}));
  // Three messages are stored across the two chats, yet two are counted.
  EXPECT_EQ(row["messageCount"], 2);
  EXPECT_EQ(row["lastMessageId"], m1);  // the newest is uploaded, the placeholder-only one has nothing to send
  EXPECT_EQ(row["firstActivity"], "2023-01-01T00:00:00+00:00");
  EXPECT_EQ(second["ok"], lists);

  // Two equal answers could also come from computing twice; finding both a miss and a hit in the
  // log shows that the cache took part.
  const std::string log = folders_.log_text();
  EXPECT_THAT(log, ::testing::HasSubstr("cache_hit=true"));
  EXPECT_THAT(log, ::testing::HasSubstr("cache_hit=false"));
}

TEST_F(ChatListAcceptance, SqliteSpillsOnlyIntoThePrivateTempFolder) {
  // The listing sorts each chat's messages with their bodies: one far above SQLite's sort memory
  // makes it spill to a temporary file.
  BackupFixture backup(folders_.root() / "backup");
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto kai = b.handle("+15550101");
  const auto chat = b.chat({.identifier = "+15550101", .handles = {kai}});
  b.message({.text = "before the long one", .date = at(2024, 3, 1), .handle = kai, .chats = {chat}});
  // 8 << 20 is 8,388,608 characters in one body.
  const auto long_one =
      b.message({.text = std::string(std::size_t{8} << 20, 'q'), .date = at(2024, 3, 2), .handle = kai, .chats = {chat}});
  backup.place_sms_db(b);

  const fs::path system_tmp = folders_.root() / "system-tmp";
  const fs::path private_tmp = folders_.root() / "tmp";
  for (const auto& dir : {system_tmp, private_tmp}) {
    fs::create_directories(dir);
    // The replace option sets exactly these owner-only permissions, whatever the umask left on the
    // new folders.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  CreationWatch watch({system_tmp, private_tmp});
  auto env = folders_.env(service_->base_url());
  // SQLite on Unix looks at SQLITE_TMPDIR and TMPDIR when it picks a folder for temporary files.
  // Both point to system_tmp, so a program that left the choice to SQLite would spill there and
  // fail the first check below.
  env.emplace_back("TMPDIR", system_tmp.string());
  env.emplace_back("SQLITE_TMPDIR", system_tmp.string());
  RunningProgram child(quillmere_program(), {"--headless"}, env);
  ASSERT_TRUE(child.start_error().empty()) << child.start_error();
  const auto listed = ask(child, request(1, "list_backup_chats", {{"backupPath", backup.folder().string()}}));
  ASSERT_EQ(child.finish().status, 0);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 400);
  ASSERT_EQ(listed["ok"]["imessage"].size(), 1u) << listed.dump().substr(0, 400);
  EXPECT_EQ(listed["ok"]["imessage"][0]["lastMessageId"], long_one);
  EXPECT_THAT(watch.created_in(system_tmp), ::testing::IsEmpty());
  // SQLite's temporary files start with "etilqs_". Without this check, an empty system_tmp could
  // just mean that nothing was spilled.
  EXPECT_THAT(watch.created_in(private_tmp, "etilqs_"), ::testing::Not(::testing::IsEmpty()));
}

TEST_F(ChatListAcceptance, MacMessages) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto chat = b.chat({.identifier = "+15550002"});
  const auto reactions = b.chat({.identifier = "+15550003"});
  const auto m = b.message({.text = "hi", .date = at(2023, 5, 1), .chats = {chat}});
  b.message({.text = "ha", .date = at(2023, 5, 2), .associated_type = 2000, .chats = {reactions}});
  b.attachment({.filename = "~/Library/Messages/Attachments/a/here.jpg"}, {m});
  b.attachment({.filename = "~/Library/Messages/Attachments/a/gone.jpg"}, {m});
  b.attachment({.filename = (folders_.root() / "outside.jpg").string()}, {m});
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // child starts.
  std::ofstream(folders_.root() / "outside.jpg") << "x";
  fs::create_directories(folders_.home() / "Library/Messages/Attachments/a");
  std::ofstream(folders_.home() / "Library/Messages/Attachments/a/here.jpg") << "x";
  b.write(folders_.home() / "Library/Messages/chat.db");

  const ordered_json args = {{"backupPath", "mac://messages"}};
  RunningProgram child(quillmere_program(), {"--headless"}, folders_.env(service_->base_url()));
  ASSERT_TRUE(child.start_error().empty()) << child.start_error();
  const auto first = ask(child, request(1, "list_backup_chats", args));
  const auto second = ask(child, request(2, "list_backup_chats", args));
  ASSERT_EQ(child.finish().status, 0);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  const auto& lists = first["ok"];
  EXPECT_EQ(lists["whatsapp"], ordered_json::array());
  ASSERT_NE(row_for(lists["imessage"], "+15550002"), nullptr) << lists.dump();
  // Ids from this source are expected 1,000,000,000 above the row id, so a message with row id 1
  // would be listed as 1,000,000,001.
  EXPECT_EQ((*row_for(lists["imessage"], "+15550002"))["lastMessageId"], 1'000'000'000 + m);
  // here.jpg is found. gone.jpg was not created, and outside.jpg exists but lies outside the
  // Attachments folder and still counts as missing, which makes two.
  EXPECT_EQ((*row_for(lists["imessage"], "+15550002"))["mediaMissing"], 2);
  // The reaction supplies no message id, so the bare offset is left, as if the id were 0.
  EXPECT_EQ((*row_for(lists["imessage"], "+15550003"))["lastMessageId"], 1'000'000'000);
  // Unlike the backup listing above, the second identical request must not be a cache hit.
  EXPECT_THAT(folders_.log_text(), ::testing::Not(::testing::HasSubstr("cache_hit=true")));
}

}  // namespace
}  // namespace qm::test
