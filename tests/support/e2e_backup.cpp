/*
 * Writes a small fixed phone backup under an output folder. `write_e2e_backup` clears earlier
 * results, then has one helper each add messages with contacts, WhatsApp chats and photos to a
 * shared `BackupFixture`, using a scratch folder for databases built on the way. It adds
 * Info.plist itself, removes the scratch folder and finally checks that the two key files exist.
 * Texts, numbers and dates are constants, which keeps runs alike.
 */
#include "support/e2e_backup.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "backup/manifest.h"
#include "support/address_book_builder.h"
#include "support/backup_fixture.h"
#include "support/image_fixtures.h"
#include "support/photos_db_builder.h"
#include "support/sms_db_builder.h"
#include "support/wa_chat_store_builder.h"

namespace qm::test {

namespace {

namespace fs = std::filesystem;

// These numbers serve both as message handles and as address book entries, so the same text must
// be used in both for a chat to find its contact's name.
constexpr std::string_view kE2eDana = "+15550100001";
constexpr std::string_view kE2eSam = "+15550100002";
constexpr std::string_view kE2eLee = "+15550100003";
constexpr std::string_view kE2eGroupImage = "~/Library/SMS/Attachments/4b/11/IMG_0104.JPG";
// 2026-11-02T09:00:00Z in seconds since 2001-01-01.
constexpr double kE2eAppleStart = 815302800.0;

// Each seed gives another size in the same 4:3 shape: 0 makes 48 by 36 pixels, 3 makes 72 by 54.
std::string e2e_jpeg(int seed) {
  return media::encode(media::pattern(48 + seed * 8, 36 + seed * 6), media::ImageFormat::Jpeg, 85);
}

std::string e2e_info_plist() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Device Name</key>
	<string>Test Phone</string>
	<key>Display Name</key>
	<string>Test Phone</string>
	<key>Product Type</key>
	<string>iPhone16,2</string>
	<key>Product Version</key>
	<string>18.1</string>
</dict>
</plist>
)";
}

void e2e_messages(BackupFixture& backup, const fs::path& scratch) {
  SmsDbBuilder sms(backup::SmsSchema::Modern);
  const auto dana = sms.handle(std::string(kE2eDana));
  const auto sam = sms.handle(std::string(kE2eSam));
  const auto lee = sms.handle(std::string(kE2eLee));
  // Chats with one other person get style 45 and the group below gets 43; the one-to-one chats use
  // the phone number itself as identifier.
  const auto dana_chat = sms.chat({.identifier = std::string(kE2eDana), .style = 45, .handles = {dana}});
  const auto sam_chat = sms.chat({.identifier = std::string(kE2eSam), .style = 45, .handles = {sam}});
  const auto club = sms.chat({.identifier = "chat104729311",
                              .display_name = "Book club",
                              .style = 43,
                              .handles = {dana, sam, lee}});
  int minute = 0;
  // Each call takes the next minute, so the order of calls is the order in time across all chats.
  // `handle` is stored for own messages too; only `is_from_me` tells the direction.
  auto say = [&](std::int64_t chat, std::int64_t handle, bool mine, std::string text) {
    return sms.message({.text = std::move(text),
                        .date = at(2026, 11, 2, 9, minute++),
                        .is_from_me = mine ? 1 : 0,
                        .handle = handle,
                        .item_type = 0,
                        .associated_type = 0,
                        .chats = {chat}});
  };
  struct Line {
    std::int64_t chat;
    std::int64_t handle;
    bool mine;
    const char* text;
  };
  // Sent in this order from 09:00: Dana's chat takes minutes 0 to 4, Sam's 5 to 7 and the group's
  // 8 to 11.
  const Line lines[] = {
      {dana_chat, dana, false, "Are we still on for Saturday?"}, {dana_chat, dana, true, "Yes! 10 at the market?"},
      {dana_chat, dana, false, "Perfect. I'll bring the bags."}, {dana_chat, dana, true, "See you there"},
      {dana_chat, dana, false, "Running five minutes late"},     {sam_chat, sam, false, "Did you get the tickets?"},
      {sam_chat, sam, true, "Two, row F"},                       {sam_chat, sam, false, "Legend"},
      {club, dana, false, "Next book: The Dispossessed?"},       {club, sam, false, "I'm in"},
      {club, lee, false, "Same, halfway through already"},       {club, dana, true, "Thursday at mine then"},
  };
  for (const auto& line : lines) say(line.chat, line.handle, line.mine, line.text);
  // The text is U+FFFC in UTF-8, the character that holds an attachment's place. As the thirteenth
  // message it is dated 09:12.
  const auto image_message = say(club, lee, false, "\xEF\xBF\xBC");
  sms.attachment({.filename = std::string(kE2eGroupImage),
                  .transfer_name = "IMG_0104.JPG",
                  .total_bytes = 0,
                  .mime_type = "image/jpeg"},
                 {image_message});
  backup.place_sms_db(sms);
  // The file's place in the backup is derived from the same path the attachment row stores, so the
  // two cannot drift apart.
  backup.add_file(BackupFixture::kMediaDomain, backup::manifest::attachment_relative_path(std::string(kE2eGroupImage)),
                  e2e_jpeg(0));

  AddressBookBuilder book;
  book.phone(book.person({.first = "Dana"}), std::string(kE2eDana));
  book.phone(book.person({.first = "Sam"}), std::string(kE2eSam));
  book.phone(book.person({.first = "Lee"}), std::string(kE2eLee));
  const fs::path file = scratch / "AddressBook.sqlitedb";
  book.write_device(file);
  backup.place_address_book(file);
}

void e2e_whatsapp(BackupFixture& backup) {
  WaChatStoreBuilder wa;
  const auto priya = wa.session({.jid = std::string("447700900123@s.whatsapp.net"), .partner_name = std::string("Priya")});
  const char* texts[] = {"Landed!", "Welcome back", "Dinner Friday?", "Booked for 8"};
  for (int i = 0; i < 4; ++i) {
    // Starts an hour after the first text message: 10:00 to 10:03 UTC. Odd indexes are own
    // messages, so "Welcome back" and "Booked for 8" are sent and the others received.
    wa.message({.session = priya,
                .date = kE2eAppleStart + 3600.0 + 60.0 * i,
                .text = std::string(texts[i]),
                .type = std::int64_t{0},
                .is_from_me = std::int64_t{i % 2}});
  }
  wa.place(backup);
}

void e2e_photos(BackupFixture& backup, const fs::path& scratch) {
  PhotosDbBuilder photos;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = fmt::format("IMG_{:04d}.JPG", i);
    // Dated 11:10, 11:20 and 11:30 UTC. Name and directory must match the path given to `add_file`
    // below, which puts "Media/" in front.
    photos.asset({.uuid = fmt::format("E2E-PHOTO-{}", i),
                  .created = kE2eAppleStart + 7200.0 + 600.0 * i,
                  .filename = name,
                  .directory = "DCIM/100APPLE"});
    // Seeds 1 to 3 give each photo its own size, none equal to the group image's, which uses seed
    // 0.
    backup.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name, e2e_jpeg(i));
  }
  backup.place_photos(photos.write(scratch / "Photos.sqlite"));
}

}  // namespace

bool write_e2e_backup(const fs::path& out, std::string& error) {
  std::error_code ec;
  const fs::path folder = out / "backup";
  const fs::path scratch = out / "e2e-scratch";
  // Leftovers of an earlier run go first, so old files cannot satisfy the check at the end.
  fs::remove_all(folder, ec);
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  // Each call above overwrites `ec`, so this tests only the creation of the scratch folder.
  if (ec) {
    error = "cannot create " + scratch.string() + ": " + ec.message();
    return false;
  }
  {
    // The block ends the fixture's life before Info.plist is written and the result checked.
    BackupFixture backup(folder);
    e2e_messages(backup, scratch);
    e2e_whatsapp(backup);
    e2e_photos(backup, scratch);
  }
  std::ofstream(folder / "Info.plist", std::ios::binary | std::ios::trunc) << e2e_info_plist();
  fs::remove_all(scratch, ec);
  // The stream's state is not examined; this tests existence, not contents.
  if (!fs::exists(folder / "Manifest.db") || !fs::exists(folder / "Info.plist")) {
    error = "the backup in " + folder.string() + " is incomplete";
    return false;
  }
  return true;
}

}  // namespace qm::test
