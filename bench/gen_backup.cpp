// Writes one device backup with both message stores and a cache database with an upload ledger, for
// the chat listing benchmark and for trying the chat picker by hand.
//
//   gen_backup OUT_DIR [MESSAGES [WA_MESSAGES [SEED]]] [--photo-library=N [--photos-per-second=K]]
//   gen_backup --layout e2e --out OUT_DIR      the browser scripts' small backup (tests/support/e2e_backup.h)
//
// OUT_DIR/backup: Manifest.db; a Modern sms.db of MESSAGES messages (default 10^6) over
// min(2000, MESSAGES/500) chats (every tenth a group of five), one message every 30 s from 2020-01-01
// UTC, 8 % of them with attachments (a quarter of those with two, so 10^5 attachments by default),
// half of the attachments JPEG photos and half QuickTime videos, a Manifest.db row for each and a
// small blob for every other photo; 5 % archived bodies without text, 2 % reactions; the join-table
// keys and message-id indexes of a phone's Modern layout. A ChatStorage.sqlite written by the sibling
// gen_wa_store: WA_MESSAGES messages (default 5*10^5) over min(1000, WA_MESSAGES/500) sessions, 10 %
// with a media item (5*10^4 by default) and its manifest row, no media blobs.
// OUT_DIR/roaming/com.vellomar.quillmere/quillmere.db: the upload ledger of user "gen-backup-user"
// holding the GUIDs of every fifth message (2*10^5 by default). Everything but the files' times
// follows from SEED (default 20261216).
// With --photo-library, OUT_DIR/backup also holds a camera-roll Photos.sqlite of N photos (0: a
// library without assets), each with its file: bursts of K photos (default 1) taken in one second,
// the bursts 750 s apart from 2020-01-01T00:01:32Z, 2 s after the photo or video message of every
// 25th message from the third.
//
// Whole-backup mode, for the end-to-end sync test and the forward sync benchmark:
//
//   gen_backup --out DIR --seed S [--imessages N --chats N --attachments N --whatsapp N --wa-chats N
//              --wa-media N --photos N --mac N --mac-shared N]
//   gen_backup --out DIR --append N
//
// DIR/backup holds Manifest.db, sms.db (iMessage and SMS chats, JPEG and PNG attachment blobs of
// 20-400 KB, plus one video attachment, a few blank texts and a few messages from 1975), an address
// book, ChatStorage.sqlite with its media blobs (plus a video, blank texts and 1975 messages) and a
// small camera-roll library; DIR/home/Library/Messages/chat.db is a Mac database whose first
// --mac-shared text messages repeat backup messages (same GUID, chat, text and time) and whose others
// lie in chats of their own. DIR/expected.json is what the service must hold after one full forward
// sync of all four sources, with image processing off (see `write_expected`). --append N regenerates
// the same output with N newer text messages per message source (sms.db, ChatStorage.sqlite, chat.db);
// DIR/gen_backup.json keeps the options. Every value follows from the seed and the message's number,
// so a message reads the same with or without appended ones.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backup/manifest.h"
#include "db/cache_db.h"
#include "db/connection.h"
#include "imessage/im_checkpoint_store.h"
#include "media/media_init.h"
#include "support/address_book_builder.h"
#include "support/backup_fixture.h"
#include "support/bench_tools.h"
#include "support/camera_roll.h"
#include "support/e2e_backup.h"
#include "support/image_fixtures.h"
#include "support/photos_db_builder.h"
#include "support/sms_db_builder.h"
#include "support/typedstream_blob.h"
#include "support/wa_chat_store_builder.h"

namespace {

namespace fs = std::filesystem;
using qm::test::BackupFixture;
using qm::test::PhotosDbBuilder;
using qm::test::SmsDbBuilder;
using qm::test::WaChatStoreBuilder;

constexpr std::string_view kGenBackupUser = "gen-backup-user";
constexpr std::int64_t kGenBackupGroupSize = 5;

// Returns 2, so that callers can return the call itself as the exit code; failures while
// generating exit with 1 through gen_backup_fail.
int gen_backup_usage() {
  std::fputs(
      "usage: gen_backup OUT_DIR [MESSAGES [WA_MESSAGES [SEED]]] [--photo-library=N [--photos-per-second=K]]\n"
      "       gen_backup --layout e2e --out OUT_DIR\n",
      stderr);
  return 2;
}

// Accepts only a whole string of digits that fits: "", "12x", "-5" and overflowing values return
// false. `out` may already have been changed by then ("12x" leaves 12), so callers must drop it on
// false.
bool gen_backup_number(const char* text, std::int64_t& out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && out >= 0;
}

int gen_backup_fail(const std::string& what) {
  std::fprintf(stderr, "gen_backup: %s\n", what.c_str());
  return 1;
}

struct GenBackupCounts {
  std::int64_t chats = 0;
  std::int64_t attachments = 0;
  std::int64_t blobs = 0;
  std::int64_t sessions = 0;
  std::int64_t media = 0;
  std::int64_t ledger = 0;
};

// Writes sms.db, then the manifest rows of its attachments, then the blobs. Everything random
// comes from `rng`. Each message draws its chat, direction, text length and kind in that order,
// whether or not they are used, so an added or skipped draw changes the messages after it for the
// same seed.
bool write_sms_db(BackupFixture& backup, std::int64_t messages, std::mt19937_64& rng, GenBackupCounts& counts,
                  std::string& error) {
  const std::string id = backup.add_row(BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
  // 1,000,000 messages give 2,000 chats, and 100 messages give 0, raised to 1 so that pick_chat
  // has a valid range.
  const std::int64_t chats = std::clamp<std::int64_t>(messages / 500, 1, 2000);
  // Half as many handles again as chats, so 2,000 chats have 3,000 handles: chat c uses handle c
  // when it is one-to-one, and groups can also draw on the rest.
  const std::int64_t handles = chats + chats / 2;
  std::uniform_int_distribution<std::int64_t> pick_chat(1, chats);
  std::uniform_int_distribution<int> percent(0, 99);
  static constexpr std::string_view kWords =
      "running late, the train is stuck outside the station again so start dinner without me please ";
  std::uniform_int_distribution<std::size_t> text_length(8, 60);

  SmsDbBuilder::BulkWriter w(backup.blob(id), qm::backup::SmsSchema::Modern);
  for (std::int64_t h = 1; h <= handles; ++h) w.handle(h, fmt::format("+1555{:07d}", h));
  for (std::int64_t c = 1; c <= chats; ++c) {
    SmsDbBuilder::Chat chat;
    chat.rowid = c;
    if (c % 10 == 0) {
      chat.identifier = fmt::format("chat{:012d}", c);
      chat.style = 43;
      if (c % 20 == 0) chat.display_name = fmt::format("Group {}", c);
      // Group 10 among 3,000 handles gets members 11, 22, 33, 44 and 55. The sender formula in the
      // message loop repeats this expression, and the two must change together.
      for (std::int64_t k = 0; k < kGenBackupGroupSize; ++k) chat.handles.push_back((c + k * 11) % handles + 1);
    } else {
      chat.identifier = fmt::format("+1555{:07d}", c);
      chat.style = 45;
      chat.handles.push_back(c);
    }
    w.chat(c, chat);
  }

  // Entry i belongs to attachment i + 1. The blob loop further down relies on this order to pick
  // photos.
  std::vector<std::string> attachment_rows;
  const auto start = qm::test::at(2020, 1, 1);
  std::int64_t with_attachments = 0;
  for (std::int64_t m = 1; m <= messages; ++m) {
    const std::int64_t chat = pick_chat(rng);
    SmsDbBuilder::Message msg;
    msg.date = start + std::chrono::seconds{m * 30};
    msg.is_from_me = std::int64_t{percent(rng) < 30 ? 1 : 0};
    // In a group the sender is one of its members, chosen by m % 5: message 7 in chat 10 takes k =
    // 2, so (10 + 22) % 3000 + 1 = 33, the third member. In a one-to-one chat the handle has the
    // chat's own number.
    msg.handle = chat % 10 == 0 ? (chat + (m % kGenBackupGroupSize) * 11) % handles + 1 : chat;
    msg.item_type = 0;
    msg.associated_type = 0;
    msg.chats.push_back(chat);
    const std::size_t len = text_length(rng);
    // The words are 93 characters long, so the start lies in 0 to 32 and a text of at most 60
    // characters ends inside them. Shortening the sentence to 60 characters or fewer would break
    // the modulus.
    const std::string text(kWords.substr(static_cast<std::size_t>(m) % (kWords.size() - 60), len));
    const bool attached = m % 25 == 3 || m % 25 == 16;  // 8 %
    const int kind = percent(rng);
    if (attached) {
      // The other half of the messages with attachments keep no text at all, so both forms occur
      // in the database.
      if (kind < 50) msg.text = "\xEF\xBF\xBC";  // the object replacement character alone
    } else if (kind < 5) {
      // Here the text exists only inside the archived body and the text column stays unset, so a
      // reader has to decode the body to show the message.
      msg.body = qm::test::TypedstreamBlob::message_archive(text).bytes();
    } else if (kind < 7) {
      msg.text = "Loved \u201C" + text + "\u201D";
      msg.associated_type = 2000;
    } else {
      msg.text = text;
    }
    w.message(m, msg);
    if (!attached) continue;
    // Every fourth message with attachments gets two. By default 80,000 such messages give 60,000
    // + 2 * 20,000 = 100,000 attachments.
    const int count = ++with_attachments % 4 == 0 ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const std::int64_t a = ++counts.attachments;
      const bool photo = a % 2 == 1;
      SmsDbBuilder::Attachment att;
      // The two folder levels come from the attachment's number: 257 goes to
      // 01/57/IMG_0000257.JPG, as 257 % 256 is 1 and 257 % 100 is 57.
      att.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02d}/{}_{:07d}.{}", a % 256, a % 100,
                                 photo ? "IMG" : "MOV", a, photo ? "JPG" : "MOV");
      att.transfer_name = fmt::format("{}_{:07d}.{}", photo ? "IMG" : "MOV", a, photo ? "JPG" : "MOV");
      att.mime_type = photo ? "image/jpeg" : "video/quicktime";
      // A stated size of 900,000 to 999,999 bytes. It does not match the blobs written below,
      // which hold a few hundred bytes.
      att.total_bytes = 900'000 + a % 100'000;
      w.attachment(a, att);
      w.join_message_attachment(m, a);
      // The database stores a path starting with ~/, while the manifest needs the path relative to
      // its domain. The same converted string later yields the blob's file id.
      attachment_rows.push_back(qm::backup::manifest::attachment_relative_path(*att.filename));
    }
  }
  // The keys and indexes a phone's database has beyond the builder's own.
  w.exec("CREATE UNIQUE INDEX gen_chat_message_join_key ON chat_message_join(chat_id, message_id)");
  // Creating the indexes after the rows spares the inserts from maintaining them. A unique index
  // also cannot be built over repeated pairs, so the generated links must be distinct.
  w.exec("CREATE UNIQUE INDEX gen_chat_handle_join_key ON chat_handle_join(chat_id, handle_id)");
  w.exec("CREATE UNIQUE INDEX gen_message_attachment_join_key ON message_attachment_join(message_id, attachment_id)");
  w.exec("CREATE INDEX gen_message_idx_handle ON message(handle_id, date)");
  w.exec("CREATE UNIQUE INDEX gen_message_guid ON message(guid)");
  if (!w.commit()) {
    error = "sms.db: " + w.error();
    return false;
  }
  counts.chats = chats;

  backup.add_rows(BackupFixture::kMediaDomain, attachment_rows);
  // Every other photo (attachments 1, 5, 9, ...) has its file in the backup.
  for (std::size_t i = 0; i < attachment_rows.size(); i += 4) {
    // The blob's place follows from the domain and relative path alone, so it matches the manifest
    // row added above without looking that row up.
    const fs::path blob = backup.blob(BackupFixture::file_id_for(BackupFixture::kMediaDomain, attachment_rows[i]));
    std::error_code ec;
    // The error code is not read here: if the folder is missing, the stream cannot open and the
    // check after the write reports it.
    fs::create_directories(blob.parent_path(), ec);
    std::ofstream file(blob, std::ios::binary | std::ios::trunc);
    // Filler bytes, not a decodable picture. The index moves in steps of four, so sizes run from
    // 256 to 508 bytes.
    file << std::string(256 + i % 256, 'j');
    if (!file) {
      error = "cannot write " + blob.string();
      return false;
    }
    ++counts.blobs;
  }
  return true;
}

// The WhatsApp store comes from the sibling gen_wa_store (written aside, then moved in with its media
// rows): MESSAGES/500 sessions at most 1,000, 10 % media, no media blobs.
bool write_chat_store(BackupFixture& backup, const fs::path& aside, std::int64_t messages, std::int64_t seed,
                      GenBackupCounts& counts, std::string& error) {
  // 500,000 messages give 1,000 sessions; fewer than 500 messages still give one.
  counts.sessions = std::clamp<std::int64_t>(messages / 500, 1, 1000);
  // The sibling program is looked up beside this executable, wherever it was started from, so the
  // two must be kept in the same folder.
  const fs::path gen = fs::read_symlink("/proc/self/exe").parent_path() / "gen_wa_store";
  std::error_code ec;
  // Clears what an interrupted earlier run may have left, so that only the sibling's new output is
  // read and moved.
  fs::remove_all(aside, ec);
  if (!qm::test::run_child({gen.string(), aside.string(), std::to_string(messages), std::to_string(counts.sessions),
                            "10", "0", std::to_string(seed)})
           .ok) {
    error = "gen_wa_store failed";
    return false;
  }
  auto manifest = qm::db::Connection::open((aside / "Manifest.db").string(), qm::db::kReadOnly);
  if (!manifest) {
    error = "the WhatsApp manifest: " + manifest.error().text;
    return false;
  }
  // Leaves out the store's own row, because that row is added separately below, where its id is
  // needed to place the file.
  auto st = manifest->prepare("SELECT relativePath FROM Files WHERE domain = ?1 AND relativePath != ?2");
  if (!st || !st->bind(1, BackupFixture::kWhatsAppDomain) || !st->bind(2, BackupFixture::kWhatsAppPath)) {
    error = "the WhatsApp manifest cannot be read";
    return false;
  }
  std::vector<std::string> media_rows;
  while (st->step().value_or(false)) media_rows.push_back(st->row().get<std::string>(0).value_or(""));
  counts.media = static_cast<std::int64_t>(media_rows.size());
  backup.add_rows(BackupFixture::kWhatsAppDomain, media_rows);

  const std::string id = backup.add_row(BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath);
  const fs::path to = backup.blob(id);
  fs::create_directories(to.parent_path(), ec);
  // The file id depends only on domain and path, so the store lies under the same two-character
  // folder and name in both backups. A rename needs both on one file system, which holds because
  // `aside` is a folder under the same output directory.
  fs::rename(aside / to.parent_path().filename() / to.filename(), to, ec);
  if (ec) {
    error = "cannot move ChatStorage.sqlite in: " + ec.message();
    return false;
  }
  fs::remove_all(aside, ec);
  return true;
}

// Records every fifth message as already uploaded, by GUID and row number: guid-5, guid-10 and so
// on, 200,000 of 1,000,000. The GUIDs have to equal those in sms.db, or the ledger would match no
// message.
bool write_ledger(const fs::path& roaming, std::int64_t messages, GenBackupCounts& counts, std::string& error) {
  const fs::path cache = roaming / qm::db::kCacheDbFolder / qm::db::kCacheDbFile;
  std::error_code ec;
  // An old cache database is deleted first, since opening it would keep the GUIDs of an earlier,
  // possibly larger, run.
  fs::remove(cache, ec);
  auto ledger = qm::imessage::GuidLedger::open(cache.string(), std::string(kGenBackupUser));
  if (!ledger) {
    error = "ledger: " + ledger.error().message;
    return false;
  }
  std::vector<qm::imessage::GuidLedgerRow> rows;
  rows.reserve(static_cast<std::size_t>(messages / 5));
  for (std::int64_t m = 5; m <= messages; m += 5) rows.push_back({fmt::format("guid-{}", m), "backup", m, 0, 0});
  if (auto r = ledger->record_guid_ledger(rows); !r) {
    error = "ledger: " + r.error().message;
    return false;
  }
  counts.ledger = static_cast<std::int64_t>(rows.size());
  return true;
}

// ---- the photo-library mode

struct GenBackupPhotos {
  // Unset means that the flag was absent and no library is written, while 0 asks for a library
  // without assets.
  std::optional<std::int64_t> photos;
  std::int64_t per_second = 1;
};

// Takes the photo-library flags out of argv (the other arguments keep their order); false on a bad one.
bool gen_backup_photo_flags(int& argc, char** argv, GenBackupPhotos& photos) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    std::int64_t n = 0;
    if (arg.starts_with("--photo-library=")) {
      // 16 is the length of "--photo-library=" and 20 below that of "--photos-per-second=", so
      // both calls parse just the value. A renamed flag needs its offset changed too.
      if (!gen_backup_number(argv[i] + 16, n)) return false;
      photos.photos = n;
    } else if (arg.starts_with("--photos-per-second=")) {
      if (!gen_backup_number(argv[i] + 20, n) || n < 1) return false;
      photos.per_second = n;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

bool write_photo_library(BackupFixture& backup, const fs::path& out, const GenBackupPhotos& photos,
                         std::string& error) {
  if (!photos.photos) return true;
  // write_sms_db dates message m at 2020-01-01 + 30 m s, with attachments on m = 3, 16, 28, 41, ...
  constexpr double kGenBackupMessagesStartApple = 599'529'600;  // 2020-01-01T00:00:00Z
  // Message 3 is sent at 90 s, so the first burst falls at 92 s. The next comes 25 * 30 = 750 s
  // later at 842 s, again two seconds after a message, number 28 at 840 s. Changing the message
  // spacing or the attachment pattern in write_sms_db breaks this match.
  const qm::test::PhotoBursts shape{.photos = *photos.photos,
                                    .per_second = photos.per_second,
                                    .first_apple_s = kGenBackupMessagesStartApple + 3 * 30 + 2,
                                    .spacing_s = 25 * 30};
  return qm::test::write_photo_bursts(backup, out / "Photos.sqlite.building", shape, error);
}

}  // namespace

// ---- Whole-backup mode --------------------------------------------------------------------------

using WholeJson = nlohmann::ordered_json;

// Options of the whole-backup mode with their defaults. All but `out` are saved in the state file,
// so the folder can be moved and still be appended to.
struct WholeOptions {
  fs::path out;
  std::uint64_t seed = 1;
  std::int64_t imessages = 2000;
  std::int64_t chats = 12;
  std::int64_t attachments = 60;
  std::int64_t whatsapp = 800;
  std::int64_t wa_chats = 6;
  std::int64_t wa_media = 30;
  std::int64_t photos = 10;
  std::int64_t mac = 150;
  std::int64_t mac_shared = 30;
  std::int64_t appended = 0;  // newer text messages per message source
};

// Rows that are never uploaded come first, so appended rows never move them.
constexpr std::int64_t kWholeSpecialRows = 5;  // 2 blank texts, 2 from 1975, 1 with a video
constexpr std::int64_t kWholeMacOwnChats = 3;
// Backup and Mac messages end up in one expected list, and both databases number their rows from
// 1. The offset keeps the ids apart: Mac row 31 becomes 1000000031.
constexpr std::int64_t kWholeMacIdOffset = 1'000'000'000;
constexpr std::string_view kWholeStateFile = "gen_backup.json";

// A stateless generator in the style of SplitMix64: the result depends only on seed, tag and n, so
// adding messages or changing the order of calls leaves other values alone. The tag sits in the
// top 16 bits, which keeps the streams apart while n stays below 2^48. The unsigned arithmetic
// wraps by design.
std::uint64_t whole_mix(std::uint64_t seed, std::uint64_t tag, std::uint64_t n) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + (tag << 48) + n;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The numeric values feed whole_mix. Inserting or reordering a tag changes the generated content
// for every seed, so new tags belong at the end.
enum WholeTag : std::uint64_t { kTagImChat = 1, kTagImFromMe, kTagImText, kTagAttSize, kTagWaChat, kTagWaFromMe,
                                 kTagWaText, kTagMediaSize, kTagWaJitter, kTagMacChat, kTagMacFromMe, kTagMacText, kTagPhotoSize };

// Joins two to seven words, each chosen by its own four bits of the hash, and ends with the
// message number. The number makes texts of one tag differ even when their words agree. The Mac
// writer calls this with the iMessage tag to repeat a backup text exactly.
std::string whole_text(std::uint64_t seed, WholeTag tag, std::int64_t n) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "station", "tomorrow", "dinner", "tickets", "garden", "late", "coffee", "train",
      "weekend", "photos", "call",   "soon",    "market", "rain", "keys",   "birthday"};
  const std::uint64_t h = whole_mix(seed, tag, static_cast<std::uint64_t>(n));
  std::string text;
  const std::size_t count = 2 + h % 6;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) text += ' ';
    text += kWords[(h >> (4 * (k + 1))) % kWords.size()];
  }
  return fmt::format("{} #{}", text, n);
}

std::string whole_hex_sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A JPEG or PNG picture grown to `size` bytes; the size makes each file's bytes its own.
std::string whole_image(bool png, std::size_t size) {
  // Each base picture is encoded once and reused for all files. The encoding needs libvips, so
  // qm::media::init_media has to run before the first call.
  static const std::string jpeg = qm::test::media::encode(qm::test::media::pattern(24, 16), qm::media::ImageFormat::Jpeg);
  static const std::string png_bytes =
      qm::test::media::encode(qm::test::media::pattern(24, 16), qm::media::ImageFormat::Png);
  // The larger of the two sizes is passed, so a request below the base picture's own length
  // returns the picture whole and does not ask for negative padding.
  return qm::test::media::pad(png ? png_bytes : jpeg, png ? qm::media::ImageFormat::Png : qm::media::ImageFormat::Jpeg,
                              std::max(size, (png ? png_bytes : jpeg).size()));
}

std::size_t whole_file_size(std::uint64_t seed, WholeTag tag, std::int64_t n) {
  constexpr std::size_t kMin = 20 * 1024;
  constexpr std::size_t kMax = 400 * 1024;
  // Sizes run from 20,480 to 409,599 bytes; the upper bound itself is not reached.
  return kMin + whole_mix(seed, tag, static_cast<std::uint64_t>(n)) % (kMax - kMin);
}

std::string whole_utc_text(std::chrono::sys_seconds t) { return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", t); }

// The id is passed as JSON because its type differs by source: a number for iMessage and Mac
// messages, a string for WhatsApp. That type also decides how whole_sort orders it.
WholeJson whole_message(const std::string& chat, WholeJson id, const std::string& content, bool from_me,
                        std::chrono::sys_seconds at) {
  return WholeJson{{"chat_id", chat},
                   {"message_id", std::move(id)},
                   {"content", content},
                   {"is_from_me", from_me},
                   {"timestamp", whole_utc_text(at)}};
}

// The writers fill these lists as they create the rows, so an expectation comes from the same
// values as the data. Entries are in writing order until write_expected sorts them.
struct WholeExpected {
  WholeJson im_messages = WholeJson::array();
  WholeJson im_attachments = WholeJson::array();
  WholeJson wa_messages = WholeJson::array();
  WholeJson wa_media = WholeJson::array();
  WholeJson photos = WholeJson::array();
  WholeJson never = {{"imessage", {{"messages", WholeJson::array()}, {"attachments", WholeJson::array()}}},
                     {"whatsapp", {{"messages", WholeJson::array()}, {"media", WholeJson::array()}}},
                     {"mac_shared", WholeJson::array()}};
};

std::string whole_im_chat(std::int64_t c) {
  return c % 3 == 0 ? fmt::format("friend{:02}@example.test", c) : fmt::format("+1555010{:04}", c);
}

// Decides which chat and which attachment a message gets. The backup writer and the Mac writer
// each build one with the same step; if they differed, the Mac's shared rows would no longer
// repeat backup messages.
struct WholeImPlan {
  std::int64_t step = 1;  // message i carries attachment i / step when i % step == 0
  // Chat numbers start at 1. `chats` must be above zero, or the modulus divides by zero; the
  // option check enforces that for command-line values.
  std::int64_t chat_of(std::uint64_t seed, std::int64_t i, std::int64_t chats) const {
    return 1 + static_cast<std::int64_t>(whole_mix(seed, kTagImChat, static_cast<std::uint64_t>(i)) %
                                         static_cast<std::uint64_t>(chats));
  }
};

const auto kWholeImStart = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
const auto kWholeWaStart = std::chrono::sys_days{std::chrono::year{2023} / 6 / 1};
const auto kWholeMacStart = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
const auto kWholePhotoStart = std::chrono::sys_days{std::chrono::year{2024} / 2 / 1};
const auto kWhole1975 = std::chrono::sys_days{std::chrono::year{1975} / 6 / 1};
// 2001-01-01 UTC in Unix seconds, the zero point of Apple's timestamps. The 1975 dates therefore
// become negative values.
constexpr std::int64_t kWholeAppleEpoch = 978'307'200;

std::int64_t whole_apple_secs(std::chrono::sys_seconds t) { return t.time_since_epoch().count() - kWholeAppleEpoch; }

// Writes sms.db, its attachment files and the address book, and notes what should arrive. Rows 1
// to 5 are the special ones and message i is row 5 + i, so appended messages take new numbers at
// the end and the earlier ones stay as they were.
void whole_write_imessage(const WholeOptions& o, BackupFixture& backup, WholeExpected& e) {
  SmsDbBuilder b(qm::backup::SmsSchema::Modern);
  for (std::int64_t c = 1; c <= o.chats; ++c) {
    // Handle and chat get the same row number, which is why the messages below can use the chat
    // number as their sender's handle.
    const auto h = b.handle(whole_im_chat(c), c);
    b.chat({.identifier = whole_im_chat(c), .style = 45, .handles = {h}, .rowid = c});
  }
  // The rows never uploaded: blank texts, messages from 1975, and a video next to its text.
  for (std::int64_t r = 1; r <= kWholeSpecialRows; ++r) {
    SmsDbBuilder::Message m{.date = kWholeImStart + std::chrono::seconds{r}, .is_from_me = 0, .handle = 1,
                            .item_type = 0, .associated_type = 0, .chats = {1}, .rowid = r};
    if (r <= 2) {
      m.text = "   ";
      e.never["imessage"]["messages"].push_back(r);
    } else if (r <= 4) {
      m.text = fmt::format("from 1975 #{}", r);
      m.date = kWhole1975 + std::chrono::hours{r};
      e.never["imessage"]["messages"].push_back(r);
    } else {
      m.text = "video attached";
      // Only the video is kept out of the upload: the text it is attached to is an ordinary
      // message and is expected.
      e.im_messages.push_back(whole_message(whole_im_chat(1), r, *m.text, false, *m.date));
    }
    b.message(m);
  }
  // Photos use attachment ids 1 to o.attachments, so the next number is free for the video: 61 by
  // default.
  const std::int64_t video_id = o.attachments + 1;
  b.attachment({.filename = "~/Library/SMS/Attachments/00/00/MOV_0001.MOV", .transfer_name = "MOV_0001.MOV",
                .total_bytes = 4096, .mime_type = "video/quicktime", .rowid = video_id},
               {kWholeSpecialRows});
  // The video's file really exists in the backup, so its absence from the upload cannot be put
  // down to a missing blob.
  backup.add_file(BackupFixture::kMediaDomain, "Library/SMS/Attachments/00/00/MOV_0001.MOV", std::string(4096, 'v'));
  e.never["imessage"]["attachments"].push_back(video_id);

  // 2000 / 60 gives 33, so messages 33, 66 up to 1980 carry attachments 1 to 60. The inner maximum
  // avoids dividing by zero when no attachments are asked for. The outer one keeps the step at 1
  // when there are more attachments than messages, and then there are only as many attachments as
  // messages.
  const WholeImPlan plan{std::max<std::int64_t>(1, o.imessages / std::max<std::int64_t>(1, o.attachments))};
  for (std::int64_t i = 1; i <= o.imessages + o.appended; ++i) {
    const std::int64_t rowid = kWholeSpecialRows + i;
    const std::int64_t chat = plan.chat_of(o.seed, i, o.chats);
    const bool from_me = whole_mix(o.seed, kTagImFromMe, static_cast<std::uint64_t>(i)) % 3 == 0;
    // Message 1 falls at 01:01:00, well after the special rows in the first seconds of the day,
    // and each later one comes a minute after the one before.
    const auto date = kWholeImStart + std::chrono::seconds{3600 + i * 60};
    const std::string text = whole_text(o.seed, kTagImText, i);
    b.message({.text = text, .date = date, .is_from_me = from_me ? 1 : 0, .handle = chat, .item_type = 0,
               .associated_type = 0, .chats = {chat}, .rowid = rowid});
    e.im_messages.push_back(whole_message(whole_im_chat(chat), rowid, text, from_me, date));
    const std::int64_t k = i / plan.step;
    // Appended messages carry no attachments. Because the step is computed without them, an append
    // does not move attachments to other messages either.
    if (i > o.imessages || i % plan.step != 0 || k > o.attachments) continue;
    const bool png = k % 2 == 0;
    const std::string name = fmt::format("IMG_{:05}.{}", k, png ? "PNG" : "JPG");
    const std::string stored = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02}/{}", k % 256, k % 100, name);
    const std::string bytes = whole_image(png, whole_file_size(o.seed, kTagAttSize, k));
    b.attachment({.filename = stored, .transfer_name = name, .total_bytes = static_cast<std::int64_t>(bytes.size()),
                  .mime_type = png ? "image/png" : "image/jpeg", .rowid = k},
                 {rowid});
    backup.add_file(BackupFixture::kMediaDomain, qm::backup::manifest::attachment_relative_path(stored), bytes);
    // The hash is taken over the same bytes that were stored, so it matches an upload only if the
    // picture is sent unchanged.
    e.im_attachments.push_back(WholeJson{{"attachment_id", k}, {"sha256", whole_hex_sha256(bytes)}, {"size", bytes.size()}});
  }
  backup.place_sms_db(b);

  qm::test::AddressBookBuilder book;
  // At most the first four chats get a contact. Later chats have none, so both named and unnamed
  // senders occur once there are more than four.
  for (std::int64_t c = 1; c <= std::min<std::int64_t>(o.chats, 4); ++c) {
    const auto person = book.person({.first = fmt::format("Friend{}", c), .last = "Gen"});
    if (c % 3 == 0) {
      book.email(person, whole_im_chat(c));
    } else {
      book.phone(person, whole_im_chat(c));
    }
  }
  const fs::path book_file = o.out / "AddressBook.sqlitedb.building";
  book.write_device(book_file);
  backup.place_address_book(book_file);
  std::error_code ec;
  fs::remove(book_file, ec);
}

// The Mac's own database: the first --mac-shared rows repeat backup messages without attachments
// (GUID, chat, text, time); the others lie in chats the backup does not have.
void whole_write_mac(const WholeOptions& o, WholeExpected& e) {
  SmsDbBuilder b(qm::backup::SmsSchema::Modern);
  // Repeats the backup's chats with the same numbers and addresses, so that shared messages lie in
  // the same chats. The Mac's own chats follow from o.chats + 1.
  for (std::int64_t c = 1; c <= o.chats; ++c) {
    const auto h = b.handle(whole_im_chat(c), c);
    b.chat({.identifier = whole_im_chat(c), .style = 45, .handles = {h}, .rowid = c});
  }
  for (std::int64_t c = 1; c <= kWholeMacOwnChats; ++c) {
    const std::string id = fmt::format("+1555020{:04}", c);
    const auto h = b.handle(id, o.chats + c);
    b.chat({.identifier = id, .style = 45, .handles = {h}, .rowid = o.chats + c});
  }
  const WholeImPlan plan{std::max<std::int64_t>(1, o.imessages / std::max<std::int64_t>(1, o.attachments))};
  std::int64_t rowid = 0;
  for (std::int64_t i = 1; rowid < o.mac_shared && i <= o.imessages; ++i) {
    // Skips messages that carry an attachment in the backup. `rowid` counts only written rows, so
    // it can fall behind i: with 40 shared messages at step 33, message 33 is skipped and row 33
    // repeats message 34.
    if (i % plan.step == 0 && i / plan.step <= o.attachments) continue;
    const std::int64_t chat = plan.chat_of(o.seed, i, o.chats);
    const bool from_me = whole_mix(o.seed, kTagImFromMe, static_cast<std::uint64_t>(i)) % 3 == 0;
    // Text, time, sender and chat are recomputed from the same seed, tags and number as in
    // whole_write_imessage, and the GUID is built from the backup's row number, so message 1 is
    // guid-6. A change to any of these formulas there has to be made here as well.
    b.message({.text = whole_text(o.seed, kTagImText, i), .date = kWholeImStart + std::chrono::seconds{3600 + i * 60},
               .is_from_me = from_me ? 1 : 0, .handle = chat, .item_type = 0, .associated_type = 0,
               .guid = fmt::format("guid-{}", kWholeSpecialRows + i), .chats = {chat}, .rowid = ++rowid});
    e.never["mac_shared"].push_back(rowid + kWholeMacIdOffset);
  }
  // Continues from the last shared row up to the requested total. If the backup had too few
  // messages to share, the Mac's own messages fill the gap, so the database still holds mac +
  // appended rows.
  for (std::int64_t j = rowid + 1; j <= o.mac + o.appended; ++j) {
    const std::int64_t chat = o.chats + 1 +
                              static_cast<std::int64_t>(whole_mix(o.seed, kTagMacChat, static_cast<std::uint64_t>(j)) %
                                                        kWholeMacOwnChats);
    const bool from_me = whole_mix(o.seed, kTagMacFromMe, static_cast<std::uint64_t>(j)) % 3 == 0;
    const auto date = kWholeMacStart + std::chrono::seconds{j * 300};
    const std::string text = whole_text(o.seed, kTagMacText, j);
    b.message({.text = text, .date = date, .is_from_me = from_me ? 1 : 0, .handle = chat, .item_type = 0,
               .associated_type = 0, .guid = fmt::format("mac-guid-{}", j), .chats = {chat}, .rowid = j});
    // Taking o.chats off turns the row number back into 1 to 3, the number used for the chat's
    // identifier above.
    e.im_messages.push_back(whole_message(fmt::format("+1555020{:04}", chat - o.chats), j + kWholeMacIdOffset, text,
                                          from_me, date));
  }
  b.write(o.out / "home/Library/Messages/chat.db");
}

std::string whole_wa_jid(std::int64_t c) { return fmt::format("4915550{:06}@s.whatsapp.net", c); }

// Writes ChatStorage.sqlite with its media and notes what should arrive. As in sms.db, five
// special rows come first and message i has key 5 + i. Sessions are added in order, and messages
// refer to them by that number.
void whole_write_whatsapp(const WholeOptions& o, BackupFixture& backup, WholeExpected& e) {
  WaChatStoreBuilder wa;
  for (std::int64_t c = 1; c <= o.wa_chats; ++c) {
    wa.session({.type = std::int64_t{0}, .jid = whole_wa_jid(c), .partner_name = fmt::format("WA Contact {}", c)});
  }
  // The key is padded to 16 hex digits, so row 6 becomes 3EB00000000000000006. With a fixed width,
  // sorting these strings gives the order of the keys.
  const auto stanza = [](std::int64_t pk) { return fmt::format("3EB0{:016X}", static_cast<std::uint64_t>(pk)); };
  const auto apple = [](std::chrono::sys_seconds t) { return static_cast<double>(whole_apple_secs(t)); };
  // Never uploaded: blank texts, messages from 1975, a video.
  for (std::int64_t pk = 1; pk <= kWholeSpecialRows; ++pk) {
    WaChatStoreBuilder::Message m{.session = 1, .date = apple(kWholeWaStart + std::chrono::seconds{pk}),
                                  .is_from_me = std::int64_t{1}, .stanza_id = stanza(pk), .pk = pk};
    if (pk <= 2) {
      m.text = std::string("  ");
    } else if (pk <= 4) {
      m.text = fmt::format("from 1975 #{}", pk);
      m.date = apple(kWhole1975 + std::chrono::hours{pk});
    } else {
      m.type = std::int64_t{3};
      m.media = wa.media({.local_path = "Media/video/VID-00000001.mp4", .file_size = std::int64_t{4096},
                          .blob = WaChatStoreBuilder::blob(std::string(4096, 'v'))});
      // Media entries are identified by message id and chat together. The video message has no
      // text, so unlike the one in sms.db the message itself is listed as never stored too.
      e.never["whatsapp"]["media"].push_back(stanza(pk) + "|" + whole_wa_jid(1));
    }
    e.never["whatsapp"]["messages"].push_back(stanza(pk));
    wa.message(m);
  }
  // 800 / 30 gives 26, so messages 26, 52 up to 780 carry the 30 media items. The two maxima guard
  // against zero as in whole_write_imessage.
  const std::int64_t step = std::max<std::int64_t>(1, o.whatsapp / std::max<std::int64_t>(1, o.wa_media));
  for (std::int64_t i = 1; i <= o.whatsapp + o.appended; ++i) {
    const std::int64_t pk = kWholeSpecialRows + i;
    const std::int64_t chat =
        1 + static_cast<std::int64_t>(whole_mix(o.seed, kTagWaChat, static_cast<std::uint64_t>(i)) %
                                      static_cast<std::uint64_t>(o.wa_chats));
    const bool from_me = whole_mix(o.seed, kTagWaFromMe, static_cast<std::uint64_t>(i)) % 3 == 0;
    // Off the grid: a zone's whole-hour offset must not land one message's time on another's.
    const auto jitter = static_cast<std::int64_t>(whole_mix(o.seed, kTagWaJitter, static_cast<std::uint64_t>(i)) % 89);
    const auto date = kWholeWaStart + std::chrono::seconds{3600 + i * 90 + jitter};
    const std::string text = whole_text(o.seed, kTagWaText, i);
    WaChatStoreBuilder::Message m{.session = chat, .date = apple(date), .text = text, .type = std::int64_t{0},
                                  .is_from_me = std::int64_t{from_me ? 1 : 0}, .stanza_id = stanza(pk), .pk = pk};
    // Only received messages name a sender; for sent ones the field stays unset.
    if (!from_me) m.from_jid = whole_wa_jid(chat);
    const std::int64_t k = i / step;
    if (i <= o.whatsapp && i % step == 0 && k <= o.wa_media) {
      const bool png = k % 2 == 0;
      const std::string bytes = whole_image(png, whole_file_size(o.seed, kTagMediaSize, k));
      m.type = std::int64_t{1};
      m.media = wa.media({.local_path = fmt::format("Media/{}/{:02x}/IMG-{:08}.{}", whole_wa_jid(chat), k % 256, k,
                                                    png ? "png" : "jpg"),
                          .file_size = static_cast<std::int64_t>(bytes.size()),
                          .blob = WaChatStoreBuilder::blob(bytes)});
      // A picture message appears in both lists: here with its file's hash, and below as a message
      // whose text is kept beside the picture.
      e.wa_media.push_back(WholeJson{{"message_id", stanza(pk)},
                                     {"chat_jid", whole_wa_jid(chat)},
                                     {"sha256", whole_hex_sha256(bytes)},
                                     {"size", bytes.size()}});
    }
    // Comes after the media item is created, because the message row refers to it.
    wa.message(m);
    e.wa_messages.push_back(whole_message(whole_wa_jid(chat), stanza(pk), text, from_me, date));
  }
  wa.place(backup);
}

void whole_write_photos(const WholeOptions& o, BackupFixture& backup, WholeExpected& e) {
  PhotosDbBuilder b;
  for (std::int64_t i = 1; i <= o.photos; ++i) {
    // Unique for each photo and the same on every run: photo 2 is
    // 00000002-0000-4000-8000-000000003DDE, as 2 * 7919 is 0x3DDE. The zero-padded first group
    // makes sorting by id follow the photo number.
    const std::string uuid = fmt::format("{:08X}-0000-4000-8000-{:012X}", i, i * 7919);
    const std::string name = fmt::format("IMG_{:04}.JPG", i);
    b.asset({.uuid = uuid, .created = static_cast<double>(whole_apple_secs(kWholePhotoStart + std::chrono::minutes{i * 10})),
             .filename = name, .directory = "DCIM/100APPLE", .kind = 0, .pk = i});
    const std::string bytes = whole_image(false, whole_file_size(o.seed, kTagPhotoSize, i));
    backup.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name, bytes);
    e.photos.push_back(WholeJson{{"asset_id", uuid}, {"sha256", whole_hex_sha256(bytes)}, {"size", bytes.size()}});
  }
  const fs::path library = o.out / "Photos.sqlite.building";
  backup.place_photos(b.write(library));
  std::error_code ec;
  // Removes the working database along with the -wal and -shm files SQLite may leave beside it;
  // the error code makes a missing one harmless.
  for (const char* leftover : {"", "-wal", "-shm"}) fs::remove(library.native() + leftover, ec);
}

// Sorted as GET /_fake/records sorts: by chat, then id.
void whole_sort(WholeJson& list, const char* chat_key, const char* id_key) {
  std::sort(list.begin(), list.end(), [&](const WholeJson& a, const WholeJson& b) {
    const std::string& ca = a[chat_key].get_ref<const std::string&>();
    const std::string& cb = b[chat_key].get_ref<const std::string&>();
    if (ca != cb) return ca < cb;
    return a[id_key] < b[id_key];
  });
}

// expected.json: per source the messages ({chat_id, message_id, content, is_from_me, timestamp}, Mac ids
// plus 1,000,000,000), attachments and media ({…id…, sha256, size}) and photos, sorted as the stand-in's
// records are; `never` lists what must not be stored (blank texts, 1975 rows, videos, and the Mac rows
// that repeat backup messages).
bool write_expected(const WholeOptions& o, WholeExpected& e, std::string& error) {
  // Backup and Mac messages are mixed in this list. The sorting happens in place, which is why `e`
  // is not const.
  whole_sort(e.im_messages, "chat_id", "message_id");
  whole_sort(e.wa_messages, "chat_id", "message_id");
  whole_sort(e.wa_media, "chat_jid", "message_id");
  std::sort(e.im_attachments.begin(), e.im_attachments.end(),
            [](const WholeJson& a, const WholeJson& b) { return a["attachment_id"] < b["attachment_id"]; });
  std::sort(e.photos.begin(), e.photos.end(),
            [](const WholeJson& a, const WholeJson& b) { return a["asset_id"] < b["asset_id"]; });
  const WholeJson doc{{"imessage", {{"messages", e.im_messages}, {"attachments", e.im_attachments}}},
                      {"whatsapp", {{"messages", e.wa_messages}, {"media", e.wa_media}}},
                      {"gallery", {{"photos", e.photos}}},
                      {"never", e.never}};
  std::ofstream file(o.out / "expected.json", std::ios::trunc);
  file << doc.dump(1) << '\n';
  if (!file) {
    error = "cannot write expected.json";
    return false;
  }
  return true;
}

// Has to name the same keys as whole_read_options, which rejects a file lacking one of them. A new
// option therefore goes into both functions, and older state files then no longer load.
WholeJson whole_options_json(const WholeOptions& o) {
  return WholeJson{{"seed", o.seed},         {"imessages", o.imessages}, {"chats", o.chats},
                   {"attachments", o.attachments}, {"whatsapp", o.whatsapp}, {"wa_chats", o.wa_chats},
                   {"wa_media", o.wa_media}, {"photos", o.photos},       {"mac", o.mac},
                   {"mac_shared", o.mac_shared}, {"appended", o.appended}};
}

// Needs o.out to be set already. On false `o` may be partly overwritten, because the fields are
// assigned one by one before a bad one is met.
bool whole_read_options(WholeOptions& o, std::string& error) {
  std::ifstream in(o.out / kWholeStateFile);
  if (!in) {
    error = fmt::format("{} has no {}: run the first generation without --append", o.out.string(), kWholeStateFile);
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, malformed text yields a discarded value that is not an object, so
  // broken JSON and a wrong top-level type take the same error path.
  const WholeJson j = WholeJson::parse(text, nullptr, false);
  if (!j.is_object()) {
    error = fmt::format("{} is not a JSON object", kWholeStateFile);
    return false;
  }
  try {
    o.seed = j.at("seed").get<std::uint64_t>();
    const std::initializer_list<std::pair<const char*, std::int64_t*>> fields = {
        {"imessages", &o.imessages}, {"chats", &o.chats},       {"attachments", &o.attachments},
        {"whatsapp", &o.whatsapp},   {"wa_chats", &o.wa_chats}, {"wa_media", &o.wa_media},
        {"photos", &o.photos},       {"mac", &o.mac},           {"mac_shared", &o.mac_shared},
        {"appended", &o.appended}};
    for (const auto& [key, field] : fields) {
      *field = j.at(key).get<std::int64_t>();
    }
  } catch (const nlohmann::json::exception& ex) {
    error = fmt::format("{}: {}", kWholeStateFile, ex.what());
    return false;
  }
  return true;
}

// Runs the whole-backup mode: options, then the backup's databases, the Mac database,
// expected.json and finally the state file. An append also rebuilds everything from the seed
// instead of editing the databases; unchanged numbers give unchanged rows.
int gen_whole_backup(int argc, char** argv) {
  WholeOptions o;
  std::optional<std::int64_t> append;
  CLI::App cli{"Whole device backup with its expected upload"};
  cli.add_option("--out", o.out, "output folder")->required();
  cli.add_option("--seed", o.seed, "seed");
  cli.add_option("--append", append, "N newer messages per message source")->check(CLI::PositiveNumber);
  cli.add_option("--imessages", o.imessages)->check(CLI::NonNegativeNumber);
  cli.add_option("--chats", o.chats)->check(CLI::PositiveNumber);
  cli.add_option("--attachments", o.attachments)->check(CLI::NonNegativeNumber);
  cli.add_option("--whatsapp", o.whatsapp)->check(CLI::NonNegativeNumber);
  cli.add_option("--wa-chats", o.wa_chats)->check(CLI::PositiveNumber);
  cli.add_option("--wa-media", o.wa_media)->check(CLI::NonNegativeNumber);
  cli.add_option("--photos", o.photos)->check(CLI::NonNegativeNumber);
  cli.add_option("--mac", o.mac)->check(CLI::NonNegativeNumber);
  cli.add_option("--mac-shared", o.mac_shared)->check(CLI::NonNegativeNumber);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a parse error; cli.exit prints the matching text and
    // returns the exit code for either case.
    return cli.exit(e);
  }
  std::string error;
  if (append) {
    if (cli.count("--seed") + cli.count("--imessages") + cli.count("--whatsapp") + cli.count("--mac") > 0) {
      return gen_backup_fail("--append takes no other option than --out");
    }
    const std::int64_t more = *append;
    if (!whole_read_options(o, error)) return gen_backup_fail(error);
    // Adds to the saved total: two runs with --append 5 leave 10 newer messages per source, not 5.
    o.appended += more;
  } else if (cli.count("--seed") == 0) {
    return gen_backup_fail("--seed is required without --append");
  }
  // The Mac database cannot share more messages than it holds; without this limit the shared rows
  // could exceed the requested total.
  o.mac_shared = std::min(o.mac_shared, o.mac);

  if (!qm::media::init_media()) return gen_backup_fail("libvips did not start");
  std::error_code ec;
  // Only the generated trees are cleared. The state file survives until its replacement is written
  // at the end.
  fs::remove_all(o.out / "backup", ec);
  fs::remove_all(o.out / "home", ec);
  fs::create_directories(o.out, ec);
  WholeExpected expected;
  {
    BackupFixture backup(o.out / "backup");
    whole_write_imessage(o, backup, expected);
    whole_write_whatsapp(o, backup, expected);
    whole_write_photos(o, backup, expected);
  }
  // Adds the Mac's own messages to the list that whole_write_imessage started, so it must run
  // before write_expected sorts and saves it.
  whole_write_mac(o, expected);
  if (!write_expected(o, expected, error)) return gen_backup_fail(error);
  {
    // Written after everything else, so a run that fails earlier leaves the old count in place and
    // the same --append can be repeated without counting twice.
    std::ofstream state(o.out / kWholeStateFile, std::ios::trunc);
    state << whole_options_json(o).dump() << '\n';
    if (!state) return gen_backup_fail("cannot write " + std::string(kWholeStateFile));
  }
  std::printf("%s: %zu iMessage/SMS/Mac messages, %zu attachments; %zu WhatsApp messages, %zu media; %zu photos\n",
              o.out.c_str(), expected.im_messages.size(), expected.im_attachments.size(), expected.wa_messages.size(),
              expected.wa_media.size(), expected.photos.size());
  return 0;
}

static int gen_backup_layout(int argc, char** argv) {
  // The count is tested first, so argv[2] and argv[3] exist when they are read. Exactly five
  // entries are needed: the program, --layout, e2e, --out and the folder.
  if (argc != 5 || std::string_view(argv[2]) != "e2e" || std::string_view(argv[3]) != "--out") {
    return gen_backup_usage();
  }
  std::string error;
  if (!qm::test::write_e2e_backup(argv[4], error)) return gen_backup_fail(error);
  std::printf("%s/backup: the e2e layout\n", argv[4]);
  return 0;
}

int main(int argc, char** argv) {
  // Tested before the general "--" case, which would also match it. Any other first argument
  // starting with "--" selects the whole-backup mode, so the photo-library flags have to follow
  // OUT_DIR.
  if (argc > 1 && std::string_view(argv[1]) == "--layout") return gen_backup_layout(argc, argv);
  if (argc > 1 && std::string_view(argv[1]).starts_with("--")) return gen_whole_backup(argc, argv);
  GenBackupPhotos photos;
  if (!gen_backup_photo_flags(argc, argv, photos)) return gen_backup_usage();
  // The flags are already out of argv, so this counts only the program name and one to four
  // positional arguments.
  if (argc < 2 || argc > 5) return gen_backup_usage();
  const fs::path out = argv[1];
  std::int64_t messages = 1'000'000;
  std::int64_t wa_messages = 500'000;
  std::int64_t seed = 20261216;
  if (argc > 2 && (!gen_backup_number(argv[2], messages) || messages < 1)) return gen_backup_usage();
  if (argc > 3 && (!gen_backup_number(argv[3], wa_messages) || wa_messages < 1)) return gen_backup_usage();
  if (argc > 4 && !gen_backup_number(argv[4], seed)) return gen_backup_usage();

  std::error_code ec;
  fs::remove_all(out / "backup", ec);
  // Used for sms.db alone. gen_wa_store receives the seed itself, so changes to the sms.db draws
  // leave the WhatsApp store as it was.
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  GenBackupCounts counts;
  std::string error;
  BackupFixture backup(out / "backup");
  if (!write_sms_db(backup, messages, rng, counts, error)) return gen_backup_fail(error);
  // The folder lies beside the backup, not inside it, so the sibling's own Manifest.db cannot
  // overwrite the one being built.
  if (!write_chat_store(backup, out / "whatsapp-aside", wa_messages, seed, counts, error)) {
    return gen_backup_fail(error);
  }
  if (!write_ledger(out / "roaming", messages, counts, error)) return gen_backup_fail(error);
  if (!write_photo_library(backup, out, photos, error)) return gen_backup_fail(error);

  std::printf(
      "%s: sms.db %lld messages in %lld chats, %lld attachments (%lld blobs); ChatStorage.sqlite %lld messages in %lld "
      "sessions, %lld media items; ledger of %s: %lld GUIDs\n",
      out.c_str(), static_cast<long long>(messages), static_cast<long long>(counts.chats),
      static_cast<long long>(counts.attachments), static_cast<long long>(counts.blobs),
      static_cast<long long>(wa_messages), static_cast<long long>(counts.sessions),
      static_cast<long long>(counts.media), std::string(kGenBackupUser).c_str(), static_cast<long long>(counts.ledger));
  if (photos.photos) {
    std::printf("%s: Photos.sqlite %lld photos, %lld a second\n", out.c_str(), static_cast<long long>(*photos.photos),
                static_cast<long long>(photos.per_second));
  }
  return 0;
}
