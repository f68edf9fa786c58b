/*
 * Builds one message database whose rows each differ in a detail that counting depends on, then
 * places it in the backup. The `attach` helper keeps three things in step: the attachment row, its
 * message and the backup's entry for the file.
 */
#include "support/count_fixture.h"

#include "support/sms_db_builder.h"

namespace qm::test {

CountFixtureIds place_count_fixture(BackupFixture& backup) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto chat = b.chat({.identifier = kCountChat});
  const auto attach = [&](std::int64_t message, const char* name, std::optional<std::string> mime, bool present) {
    const std::string stored = std::string("~/Library/SMS/Attachments/0a/") + name;
    b.attachment({.filename = stored, .mime_type = std::move(mime)}, {message});
    // Drops the leading "~/", so the backup path starts at "Library/SMS/Attachments/0a/".
    const std::string relative = stored.substr(2);
    if (present) {
      backup.add_file(BackupFixture::kMediaDomain, relative, "bytes");
    } else {
      // A row without contents: the backup lists the file but has no bytes for it.
      backup.add_row(BackupFixture::kMediaDomain, relative);
    }
  };
  CountFixtureIds ids;
  ids.m1 = b.message({.text = "hello", .date = at(2022, 1, 1), .chats = {chat}});
  // Two object replacement characters with a space between, but a single attachment. Its date is
  // one second before that of "pic" below, so the two can be told apart by order.
  const auto m2 = b.message({.text = "\uFFFC \uFFFC", .date = at(2022, 3, 1, 8, 0, 3), .chats = {chat}});
  attach(m2, "IMG_1.HEIC", "image/heic", true);
  b.message({.text = "\t", .date = at(2022, 1, 3), .chats = {chat}});
  b.message({.text = "   ", .date = at(2022, 1, 4), .chats = {chat}});
  b.message({.body = std::vector<std::uint8_t>{1, 2, 3}, .date = at(2022, 1, 5), .chats = {chat}});
  const auto m6 = b.message({.text = "lol", .date = at(2022, 1, 6), .associated_type = 2001, .chats = {chat}});
  attach(m6, "r.jpg", "image/jpeg", true);
  const auto m7 = b.message({.text = "pic", .date = at(2022, 3, 1, 8, 0, 4), .chats = {chat}});
  attach(m7, "p.jpg", "IMAGE/JPEG", true);
  const auto m8 = b.message({.text = "vid", .date = at(2022, 1, 8), .chats = {chat}});
  attach(m8, "v.mov", "video/quicktime", true);
  // No date is given, unlike the other messages.
  b.message({.text = "note", .chats = {chat}});
  const auto m10 = b.message({.date = at(2022, 1, 10), .chats = {chat}});
  attach(m10, "memo.CAF", std::nullopt, true);
  ids.m11 = b.message({.text = "gone", .date = at(2022, 5, 1, 12), .chats = {chat}});
  attach(ids.m11, "g.jpg", "image/jpeg", false);
  backup.place_sms_db(b);
  return ids;
}

}  // namespace qm::test
