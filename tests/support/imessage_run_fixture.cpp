/*
 * Builds a device backup in two places at once, rows in a database builder and blobs in the backup
 * folder, and runs the forward and backfill syncs over it. Builder rows reach the backup only when
 * the database is placed again, so each change to the rows ends with that step. The test class
 * wires clock, session, settings and profile into one state object, which every run shares along
 * with the cancellation token and dependencies. Results are then read back from the service's
 * request log, its message store and the cache database. The seeding helpers write the cache
 * database directly, before a run.
 */
#include "support/imessage_run_fixture.h"
#include "support/fake_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/user_profile_service.h"
#include "db/cache_db.h"
#include "imessage/failed_store.h"
#include "imessage/im_checkpoint_store.h"
#include "media/image_format.h"
#include "media/retry_stage.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/manual_ticks.h"
#include "support/sql_helpers.h"
#include "sync/imessage_backfill_run.h"
#include "sync/imessage_forward_run.h"

namespace qm::test {

namespace {

// Relative to the media domain. The database row stores the same path with "~/" in front.
constexpr std::string_view kAttachmentsDir = "Library/SMS/Attachments/";

// The tags are degrees, minutes and seconds as fractions: 51/1 30/1 0/1 N is 51.5, and 0/1 7/1
// 3900/100 W is 7 minutes 39 seconds, about -0.1275. The size passed to with_exif matches the 64 x
// 48 pattern.
std::string jpeg_with_gps() {
  const std::string exif = media::exif_block({{"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"},
                                              {"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 30/1 0/1"},
                                              {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "W"},
                                              {"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 3900/100"}},
                                             media::ByteOrder::big);
  return media::with_exif(media::encode(media::pattern(64, 48), media::ImageFormat::Jpeg), media::ImageFormat::Jpeg,
                          exif, 64, 48);
}

}  // namespace

// The order follows the ids: chats need handle ids, messages need both, and attachments need
// message ids. Placing comes last so that the database holds all of them.
ImessageRunBackup::ImessageRunBackup() : builder_(backup::SmsSchema::Modern) {
  const auto ann = builder_.handle("+15550001");
  const auto bo = builder_.handle("+15550002");
  const auto cy = builder_.handle(std::string(kDirect));
  const auto dee = builder_.handle(std::string(kNoChatHandle));
  const auto family = builder_.chat({.identifier = std::string(kFamily), .display_name = "Family", .style = 43,
                                     .handles = {ann, bo}});
  const auto work = builder_.chat({.identifier = std::string(kWork), .style = 45, .handles = {bo}});
  const auto direct = builder_.chat({.identifier = std::string(kDirect), .style = 45, .handles = {cy}});
  chats_ = {{std::string(kFamily), family}, {std::string(kWork), work}, {std::string(kDirect), direct}};
  // append_message takes the sender from here, so each chat in chats_ needs an entry.
  first_member_ = {{std::string(kFamily), ann}, {std::string(kWork), bo}, {std::string(kDirect), cy}};

  struct Row {
    std::int64_t chat;  // 0: none
    std::int64_t handle;
    bool from_me;
    backup::UtcDateTime date;
    std::string text;
  };
  // The order matters: uploadable_ and the attachments below pick messages by their index here. A
  // handle of 0 means no sender row, as in the messages sent by the user.
  const Row rows[] = {
      {family, ann, false, at(2023, 6, 1, 10), "Dinner at eight?"},
      {family, 0, true, at(2023, 6, 1, 10, 5), "\xEF\xBF\xBC"},
      {work, bo, false, at(2023, 6, 2, 9), "  \n\t"},
      {work, bo, false, at(2023, 6, 2, 9, 10), "The clip from today"},
      {work, 0, true, at(2023, 6, 2, 9, 20), "Report attached"},
      {direct, cy, false, at(2023, 6, 3, 12), "See the photo"},
      {0, dee, false, at(2023, 6, 4, 8), "Who is this?"},
      {family, bo, false, at(2023, 6, 5, 18), "Last message"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) {
    SmsDbBuilder::Message m{.text = r.text, .date = r.date, .is_from_me = r.from_me ? 1 : 0};
    // Zero is only this table's mark for "none", so the builder's field is left unset instead of
    // being given id 0.
    if (r.handle != 0) m.handle = r.handle;
    if (r.chat != 0) m.chats = {r.chat};
    ids.push_back(builder_.message(m));
  }
  // The message without a chat is filed under its sender's address. The white-space and U+FFFC
  // texts are listed too, as both carry an attachment.
  uploadable_ = {{std::string(kFamily), {ids[0], ids[1], ids[7]}},
                 {std::string(kWork), {ids[2], ids[3], ids[4]}},
                 {std::string(kDirect), {ids[5]}},
                 {std::string(kNoChatHandle), {ids[6]}}};

  add_attachment("IMG_0001.JPG", jpeg_with_gps(), "image/jpeg", ids[0]);
  add_attachment("IMG_0002.HEIC", "heic bytes", "image/heic", ids[1]);
  add_attachment("scan.png", media::encode(media::pattern(32, 32), media::ImageFormat::Png), "image/png", ids[2]);
  add_attachment("clip.mov", "mov bytes", "video/quicktime", ids[3]);
  add_attachment("report.pdf", "%PDF-1.4", "application/pdf", ids[4]);
  // With no blob written, the text only supplies the size in the row, 12 bytes.
  add_attachment("IMG_0003.JPG", "never copied", "image/jpeg", ids[5], false);
  place();
}

// Adds the backup entry and the builder row but does not place the database; the caller does that
// once after its last attachment. Message 3 with "scan.png" gives
// "Library/SMS/Attachments/03/scan.png". Without a blob the path is also remembered for
// supply_missing_photo, which knows only the latest one.
void ImessageRunBackup::add_attachment(const std::string& name, const std::string& contents,
                                       std::optional<std::string> mime, std::int64_t message, bool blob) {
  const std::string relative = std::string(kAttachmentsDir) + "0" + std::to_string(message) + "/" + name;
  if (blob) {
    backup_.add_file(BackupFixture::kMediaDomain, relative, contents);
  } else {
    backup_.add_row(BackupFixture::kMediaDomain, relative);
    missing_photo_ = relative;
  }
  builder_.attachment({.filename = "~/" + relative, .transfer_name = name,
                       .total_bytes = static_cast<std::int64_t>(contents.size()), .mime_type = std::move(mime)},
                      {message});
}

// Covers the constructor's attachments only; JPEGs added by append_message are not included.
std::vector<std::string> ImessageRunBackup::uploaded_files() { return {"IMG_0001.jpg", "IMG_0002.heic", "scan.png"}; }

// An unknown chat fails the test and returns 0 before anything is changed. Otherwise the id is
// counted as uploadable whatever the text is.
std::int64_t ImessageRunBackup::append_message(std::string_view chat_identifier, std::string text,
                                               backup::UtcDateTime date, int jpegs) {
  const auto chat = chats_.find(chat_identifier);
  if (chat == chats_.end()) {
    ADD_FAILURE() << "no chat " << chat_identifier << " in the fixture";
    return 0;
  }
  const auto id = builder_.message(
      {.text = std::move(text), .date = date, .is_from_me = 0, .handle = first_member_.find(chat_identifier)->second,
       .chats = {chat->second}});
  uploadable_[std::string(chat_identifier)].push_back(id);
  // Message id and index keep the names distinct: two JPEGs on message 9 become IMG_9_0.JPG and
  // IMG_9_1.JPG.
  for (int i = 0; i < jpegs; ++i) {
    add_attachment("IMG_" + std::to_string(id) + "_" + std::to_string(i) + ".JPG",
                   media::encode(media::pattern(16, 16), media::ImageFormat::Jpeg), "image/jpeg", id);
  }
  place();
  return id;
}

// Writes only the blob, at the path derived from the file id, because the backup already lists the
// file. The folder is created first since an output stream does not create directories.
void ImessageRunBackup::supply_missing_photo() {
  const auto blob = backup_.blob(BackupFixture::file_id_for(BackupFixture::kMediaDomain, missing_photo_));
  std::filesystem::create_directories(blob.parent_path());
  std::ofstream(blob, std::ios::binary) << media::encode(media::pattern(16, 16), media::ImageFormat::Jpeg);
}

void ImessageRunBackup::place() { backup_.place_sms_db(builder_); }

// The attachment id doubles as the message id, and the chat is always "family". A failed assertion
// leaves only this function, so the calling test continues.
void queue_failed_attachment(const std::filesystem::path& cache_db, std::int64_t attachment_id, std::int32_t retry_count,
                             bool pending) {
  const auto dir = qm::media::retry_stage::staging_dir();
  ASSERT_TRUE(dir.has_value());
  const std::string name = "queued_" + std::to_string(attachment_id) + ".jpg";
  const auto file = *dir / name;
  write_file(file, media::encode(media::pattern(16, 16), media::ImageFormat::Jpeg));
  auto store = imessage::FailedStore::open(cache_db.string());
  ASSERT_TRUE(store.has_value()) << store.error().display();
  imessage::FailedAttachmentRow row;
  row.attachment_id = attachment_id;
  row.message_id = attachment_id;
  row.chat_id = "family";
  row.file_path = file.string();
  row.filename = name;
  row.mime_type = "image/jpeg";
  row.retry_count = retry_count;
  row.error_message = "earlier failure";
  row.backup_path = "/backup";
  ASSERT_TRUE(store->save_failed(std::span(&row, 1)).has_value());
  // The row is saved as failed in both cases; the pending step then works on that same row.
  if (pending) {
    ASSERT_TRUE(store->seed_pending_batch(std::span(&row, 1)).has_value());
  }
}

void seed_guid_ledger(const std::filesystem::path& cache_db, const std::string& user_id,
                      const std::vector<LedgerSeed>& rows) {
  auto ledger = imessage::GuidLedger::open(cache_db.string(), user_id);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().display();
  std::vector<imessage::GuidLedgerRow> out;
  // Filled by position, so the order must match the fields of GuidLedgerRow.
  for (const auto& r : rows) out.push_back({r.guid, r.source, r.message_id, r.total, r.resolved});
  ASSERT_TRUE(ledger->record_guid_ledger(out).has_value());
}

// Good for one pass per gate, as setting a promise twice throws. `left_` is set last, which keeps
// cancel_inside from returning while the seam is still waiting.
void SeamGate::pass() {
  entered_.set_value();
  released_.wait();
  left_.set_value();
}

// The base class goes first because the wiring below uses its service and session. The manual
// clock starts at the real current time.
void ImessageRunTest::SetUp() {
  ServiceTest::SetUp();
  clock_ = std::make_shared<time::ManualClock>(
      std::chrono::time_point_cast<time::SystemTime::duration>(std::chrono::system_clock::now()));
  scoped_clock_.emplace(clock_);
  state_.settings = std::make_shared<settings::SettingsStore>(temp_.root() / "settings.json");
  wire_signed_in_state();
  auto path = db::cache_db_path();
  ASSERT_TRUE(path.has_value());
  db_ = *path;
  // Each ticker gets a fresh tick state that no test holds, so nothing can advance it.
  deps_.ticker = [] {
    return transfer::TickerOptions{std::make_unique<ManualTicks>(std::make_shared<ManualTickState>()), nullptr};
  };
}

// The profile service is built from the members as they stand at the call, which is why
// restart_service calls this again after signing in.
void ImessageRunTest::wire_signed_in_state() {
  wire_state(state_);
  state_.profile = std::make_shared<auth::UserProfileService>(service_.base_url(), http_, session_, auth_);
  session_->write([](std::optional<auth::TokenSession>& s) { s->user_id = kUserId; });
}

void ImessageRunTest::restart_service() {
  ASSERT_TRUE(service_.reset());
  sign_in_afresh();
  wire_signed_in_state();
}

// Undoes SetUp in reverse, dropping the manual clock before the base class is torn down.
void ImessageRunTest::TearDown() {
  scoped_clock_.reset();
  ServiceTest::TearDown();
}

sync::MessageRunInputs ImessageRunTest::inputs(const std::string& backup, std::optional<std::vector<std::string>> chats,
                                               std::optional<time::WideInstant> to) const {
  return sync::MessageRunInputs{std::move(chats), app_, state_, backup, profile_, cancel_, std::nullopt, to};
}

error::Result<sync::SourceResult> ImessageRunTest::forward(const std::filesystem::path& backup,
                                                           std::optional<std::vector<std::string>> chats,
                                                           std::optional<time::WideInstant> to) {
  // Kept in a member so that the text outlives this call.
  backup_text_ = backup.string();
  return sync::run_imessage_forward(inputs(backup_text_, std::move(chats), to), deps_);
}

error::Result<sync::SourceResult> ImessageRunTest::backfill(const std::filesystem::path& backup,
                                                            std::optional<std::vector<std::string>> chats) {
  backup_text_ = backup.string();
  return sync::run_imessage_backfill(inputs(backup_text_, std::move(chats)), deps_);
}

// Replaces the whole source list, so a second call discards the first. Unreadable data fails the
// test and leaves the profile unchanged.
void ImessageRunTest::set_imessage_extra(const nlohmann::ordered_json& extra_data) {
  auto extra = auth::read_extra_data(extra_data);
  ASSERT_TRUE(extra.has_value()) << extra.error();
  auth::ExternalSource source;
  source.source_name = "imessages";
  source.extra_data = std::move(*extra);
  profile_.external_sources = std::vector<auth::ExternalSource>{std::move(source)};
}

std::vector<std::string> ImessageRunTest::request_lines() {
  std::vector<std::string> out;
  for (const auto& entry : service_.requests()) {
    const std::string query = query_of(entry);
    out.push_back(entry["method"].get<std::string>() + " " + service_.relative_path(entry) +
                  (query.empty() ? "" : "?" + query));
  }
  return out;
}

// Splits at the first '?': "/a?b=1" gives "b=1", and an entry without a target gives "".
std::string ImessageRunTest::query_of(const nlohmann::ordered_json& entry) {
  const std::string target = entry.value("target", "");
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// The JSON keys are text; parsing them sorts ids by number, 9 before 10. An unknown account gives
// an empty map, and a chat without messages has no entry.
std::map<std::string, std::map<std::int64_t, std::uint64_t>> ImessageRunTest::stored_messages() {
  std::map<std::string, std::map<std::int64_t, std::uint64_t>> out;
  const auto all = service_.imessage_store();
  if (!all.contains(kEmail)) return out;
  for (const auto& [chat, messages] : all[kEmail].items()) {
    for (const auto& [id, m] : messages.items()) out[chat][std::stoll(id)] = m["received"].get<std::uint64_t>();
  }
  return out;
}

std::int64_t ImessageRunTest::run_in_progress() const {
  return query_int(db_, "SELECT run_in_progress FROM im_checkpoint WHERE id = 1");
}

std::int64_t ImessageRunTest::rows(std::string_view sql) const { return query_int(db_, sql); }

// Tampers are not undone, so each starts from what the previous run left. Requests are cleared
// after the SQL, so `check` sees only this run's. A failed run ends the loop, while an unwanted
// log line is reported and `check` still runs.
void ImessageRunTest::expect_whole_reads(std::span<const MarkTamper> tampers, std::string_view after_mark,
                                         const std::function<bool()>& run, const std::function<void()>& check) {
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    exec_sql(db_, t.sql);
    ASSERT_TRUE(service_.clear_requests());
    LogCapture logs;
    ASSERT_TRUE(run());
    EXPECT_EQ(logs.find(after_mark), nullptr);
    check();
  }
}

}  // namespace qm::test
