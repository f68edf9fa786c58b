// Writes the seed inputs of every fuzz target into tests/fuzz/corpus/<target>/ with the test
// fixture builders: `fuzz_write_seeds <corpus folder>`. Found crashes are added beside them by hand.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/backup_fixture.h"
#include "support/photos_db_builder.h"
#include "support/plist_builder.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"
#include "support/typedstream_blob.h"
#include "support/wa_chat_store_builder.h"

namespace {

namespace fs = std::filesystem;

// Fills the corpus in one pass: short texts come from a table, while archives, property lists and
// databases come from the fixture builders. Texts and byte strings are written straight to their
// seed file; databases are built in a temp folder, copied, then compacted in place. Both routes
// get their file name here, which creates the target's folder on demand: json_strict and object
// give json_strict/seed-object. The names are fixed, so a second run replaces its own seeds and
// leaves files with other names alone.
fs::path seed_path(const fs::path& corpus, std::string_view target, std::string_view name) {
  const auto dir = corpus / std::string(target);
  fs::create_directories(dir);
  return dir / ("seed-" + std::string(name));
}

// The length comes from the view, so binary seeds holding zero bytes are written whole, and binary
// mode keeps newlines as they are.
void write_seed(const fs::path& corpus, std::string_view target, std::string_view name, std::string_view bytes) {
  std::ofstream out(seed_path(corpus, target, name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Databases are copied with the smallest page size, so the fuzzer mutates few bytes that matter.
void copy_seed(const fs::path& corpus, std::string_view target, std::string_view name, const fs::path& file) {
  const auto seed = seed_path(corpus, target, name);
  // Overwriting lets the tool run again on an existing corpus. The compaction below then works on
  // the copy, not on the builder's file.
  fs::copy_file(file, seed, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  if (sqlite3_open(seed.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM;", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "cannot compact %s: %s\n", seed.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_close(db);
}

// The target names the corpus folder and the name ends the file name, so each pair must be unique
// or a later entry replaces an earlier one. The views point at string literals, which live as long
// as the program.
struct TextSeed {
  std::string_view target;
  std::string_view name;
  std::string_view text;
};

constexpr TextSeed kTextSeeds[] = {
    {"json_strict", "object", R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",true,null,{}],"b":{"c":""}})"},
    {"json_strict", "duplicate", R"({"a":1,"a":2})"},
    {"json_strict", "deep", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"},
    {"json_strict", "big_number", "18446744073709551616"},
    {"auth_replies", "login",
     R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":3600,"session_id":"s","device_id":"d"})"},
    {"auth_replies", "profile",
     R"({"id":"u1","first_name":"A","last_name":"B","email":"a@b.c","onboarding_step":"done","is_active":true,)"
     R"("tz_name":"Europe/Paris","created_at":"2024-01-02T03:04:05.123456+00:00","privacy_consent":{"x":1},)"
     R"("external_sources":[{"user_id":"u1","source_name":"imessages","status":"active",)"
     R"("extra_data":{"last_imsg_id":12,"first_imsg_id":3,"sync_complete":false}},)"
     R"({"source_name":"whatsapp","extra_data":{"last_wamsg_id":"ABC","historical_sync_complete":true}}]})"},
    {"auth_replies", "not_found", R"({"detail":"User not found"})"},
    {"sync_state", "imessage",
     R"({"checkpoints":[{"chatId":"chat1","lastId":42,"syncedThrough":"2024-05-06T07:08:09.5+00:00","syncComplete":true}],)"
     R"("ranges":[{"chatRef":"chat1","targetFrom":"2024-01-01T00:00:00+00:00","targetTo":"2024-06-01T00:00:00+00:00",)"
     R"("coveredFrom":"2024-01-01T00:00:00+00:00","coveredThrough":"2024-05-01T00:00:00+00:00","firstMsgId":1,)"
     R"("lastMsgId":42,"status":"in_progress"}]})"},
    {"sync_state", "whatsapp",
     R"({"checkpoints":[{"chatJid":"123@s.whatsapp.net","syncedThrough":"2024-05-06T07:08:09+00:00","syncComplete":false}],)"
     R"("ranges":[{"chatRef":"123@s.whatsapp.net","targetTo":"2024-06-01T00:00:00+00:00","status":"complete"}]})"},
    {"media_reply", "mixed",
     R"({"success":true,"message":"ok","results":[{"success":true,"attachment_id":1,"s3_url":"https://x/1"},)"
     R"({"success":false,"attachment_id":2,"error":"too big"}],"errors":[{"attachment_id":3,"error":"gone"}]})"},
    {"sidecar_replies", "list", R"({"udids":["00008030-001A2B3C4D5E6F70"]})"},
    {"sidecar_replies", "info",
     R"({"udid":"00008030-001A2B3C4D5E6F70","name":"Phone","ios":"17.4","productType":"iPhone14,2",)"
     R"("buildVersion":"21E219","serialNumber":"F2L","willEncrypt":false,"paired":true,"deviceFreeBytes":1000,)"
     R"("deviceTotalBytes":64000000000,"deviceRestoreAvailableBytes":500})"},
    {"sidecar_replies", "check_env",
     R"({"platform":"linux","appleDriverInstalled":true,"usbmuxdReachable":true,"sidecarVersion":"1.2",)"
     R"("pymobiledevice3Version":"4.0"})"},
    {"sidecar_replies", "validate_pair", R"({"valid":false,"reason":"locked"})"},
    {"backup_stream", "run",
     "{\"event\":\"started\",\"mode\":\"incremental\",\"udid\":\"00008030-001A2B3C4D5E6F70\"}\n"
     "{\"event\":\"progress\",\"percent\":42}\nnot json \xff\xfe\n"
     "{\"event\":\"complete\",\"backupPath\":\"/tmp/b\",\"durationSec\":12.5}\n{\"event\":\"cancelled\"}"},
    {"headless_request", "call", R"({"id":7,"cmd":"get_app_state","args":{"x":[1,2],"y":"z"}})"},
    {"headless_request", "bad_id", R"({"id":{"n":1},"cmd":"x"})"},
    {"page_bridge", "call", R"({"id":"req-1","cmd":"sign_in","args":{"email":"a@b.c","password":"p"}})"},
    {"page_bridge", "no_cmd", R"({"id":3,"args":{}})"},
};

// Each database is built through values its builder returns: a handle, chat, session or media row
// has to be added before the message that refers to it.
void write_databases(const fs::path& corpus) {
  qm::test::ScratchDir temp;
  using qm::backup::SmsSchema;
  using qm::test::SmsDbBuilder;
  // One seed per schema, with the same rows in both, so the two differ by table layout and not by
  // content.
  for (const auto schema : {SmsSchema::Modern, SmsSchema::Legacy}) {
    SmsDbBuilder sms(schema);
    const auto handle = sms.handle("+15551234567");
    const auto chat = sms.chat({.identifier = "chat1", .display_name = "Friends", .handles = {handle}});
    sms.message({.text = "hello", .date = qm::test::at(2024, 1, 2, 3, 4, 5), .handle = handle, .chats = {chat}});
    // This message is given an archived body and no plain text, unlike the one above, so the seed
    // holds both forms a message can arrive in.
    const auto with_body = sms.message({.body = qm::test::TypedstreamBlob::message_archive("archived body").bytes(),
                                        .date = qm::test::at(2024, 1, 3), .is_from_me = 1, .chats = {chat}});
    // After the ~/ this is the path the sms_db target lists in its own Manifest.db, and 11 is the
    // length of the blob stored there, "image bytes". Keep them in step, or the seed no longer
    // points at an attachment that target knows.
    sms.attachment({.filename = "~/Library/SMS/Attachments/ab/IMG_1.HEIC", .transfer_name = "IMG_1.HEIC",
                    .total_bytes = 11, .mime_type = "image/heic"},
                   {with_body});
    const auto file = temp.path() / "sms.db";
    sms.write(file);
    copy_seed(corpus, "sms_db", schema == SmsSchema::Modern ? "modern" : "legacy", file);
    // Both schemas use the same temp path, so the file is removed once its copy is in the corpus.
    fs::remove(file);
  }

  qm::test::WaChatStoreBuilder wa;
  const auto session = wa.session({.jid = std::string("123@s.whatsapp.net"), .partner_name = std::string("Ann")});
  const auto group = wa.session({.type = std::int64_t{1}, .jid = std::string("456@g.us")});
  wa.message({.session = session, .date = 700000000.0, .text = std::string("hi")});
  const auto media = wa.media({.local_path = std::string("Media/a/b/photo.jpg"), .file_size = std::int64_t{11}});
  // A group message names its sender by jid, here with a media row in place of text.
  wa.message({.session = group, .date = 700000100.0, .type = std::int64_t{1}, .media = media,
              .from_jid = std::string("789@s.whatsapp.net")});
  // The member row and the push name below carry the jid of the group message's sender, so that
  // one sender has two different names on record.
  wa.member({.session = group, .jid = std::string("789@s.whatsapp.net"), .contact_name = std::string("Bo")});
  wa.push_name(std::string("789@s.whatsapp.net"), std::string("Bobby"));
  copy_seed(corpus, "wa_chat_store", "chats", wa.write(temp.path() / "ChatStorage.sqlite"));

  qm::test::PhotosDbBuilder photos;
  // The directory and file name match the photo listed in the photos_db target's fixed manifest.
  // The second asset's file is not listed there, so the seed has one asset with a backup entry and
  // one without.
  photos.asset({.uuid = "A1", .created = 700000000.0, .filename = "IMG_0001.HEIC", .directory = "DCIM/100APPLE",
                .latitude = 48.85, .longitude = 2.35});
  photos.asset({.uuid = "A2", .created = 700000500.0, .filename = "IMG_0002.MOV", .directory = "DCIM/100APPLE",
                .kind = 1});
  photos.album({.title = "Trip"});
  copy_seed(corpus, "photos_db", "library", photos.write(temp.path() / "Photos.sqlite"));

  // Only the manifest is copied into the corpus; the files added here stay in the temp folder. The
  // two attachment paths are the ones the manifest target looks up, the second added as a row with
  // no contents given.
  qm::test::BackupFixture backup(temp.path() / "backup");
  backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/IMG_1.HEIC", "image bytes");
  backup.add_file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", "image bytes");
  backup.add_row("MediaDomain", "Library/SMS/Attachments/cd/a.jpg");
  copy_seed(corpus, "manifest", "backup", backup.manifest_path());
}

}  // namespace

int main(int argc, char** argv) {
  // A usage error returns 2, apart from the 1 used when a database cannot be compacted.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_write_seeds <corpus folder>\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  for (const auto& seed : kTextSeeds) write_seed(corpus, seed.target, seed.name, seed.text);
  write_seed(corpus, "attributed_body", "archive", qm::test::TypedstreamBlob::message_archive("hello there").str());
  // The run lengths must add up to the string: "two " and "runs" are 4 characters each, together
  // the 8 of "two runs".
  write_seed(corpus, "attributed_body", "runs",
             qm::test::TypedstreamBlob().signature().cls("NSMutableAttributedString").string("two runs").run("two ", 4)
                 .run("runs", 4).str());
  // One plist is written in both encodings, so the two info seeds hold the same values. The backup
  // date is a constant, which keeps it the same from run to run.
  const auto info = qm::test::phone_info_plist(
      {.device_name = "iPhone", .display_name = "Ana's iPhone",
       .last_backup_date = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))});
  write_seed(corpus, "property_list", "info_binary", info.binary());
  write_seed(corpus, "property_list", "info_xml", info.xml());
  // Shares the folder with the Info.plist seeds because the property_list target hands every input
  // to both the device-name reader and the recorded-size reader.
  write_seed(corpus, "property_list", "manifest_record", qm::test::archived_file_record(322'000));
  // Runs last, and a failed compaction exits the program, so the text and plist seeds have been
  // written by then.
  write_databases(corpus);
  return 0;
}
