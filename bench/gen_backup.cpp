// Writes one device backup with both message stores and a cache database with an upload ledger, for
// the chat listing benchmark and for trying the chat picker by hand.
//
//   gen_backup OUT_DIR [MESSAGES [WA_MESSAGES [SEED]]] [--photo-library=N [--photos-per-second=K]]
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

#include <fmt/format.h>

#include <algorithm>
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

#include "db/cache_db.h"
#include "db/connection.h"
#include "parse/manifest.h"
#include "support/backup_fixture.h"
#include "support/bench_tools.h"
#include "support/camera_roll.h"
#include "support/sms_db_builder.h"
#include "support/typedstream_blob.h"
#include "upload/im_checkpoint_store.h"

namespace {

namespace fs = std::filesystem;
using qm::test::BackupFixture;
using qm::test::SmsDbBuilder;

constexpr std::string_view kGenBackupUser = "gen-backup-user";
constexpr std::int64_t kGenBackupGroupSize = 5;

int gen_backup_usage() {
  std::fputs(
      "usage: gen_backup OUT_DIR [MESSAGES [WA_MESSAGES [SEED]]] [--photo-library=N [--photos-per-second=K]]\n",
      stderr);
  return 2;
}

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

bool write_sms_db(BackupFixture& backup, std::int64_t messages, std::mt19937_64& rng, GenBackupCounts& counts,
                  std::string& error) {
  const std::string id = backup.add_row(BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
  const std::int64_t chats = std::clamp<std::int64_t>(messages / 500, 1, 2000);
  const std::int64_t handles = chats + chats / 2;
  std::uniform_int_distribution<std::int64_t> pick_chat(1, chats);
  std::uniform_int_distribution<int> percent(0, 99);
  static constexpr std::string_view kWords =
      "running late, the train is stuck outside the station again so start dinner without me please ";
  std::uniform_int_distribution<std::size_t> text_length(8, 60);

  SmsDbBuilder::BulkWriter w(backup.blob(id), qm::parse::SmsSchema::Modern);
  for (std::int64_t h = 1; h <= handles; ++h) w.handle(h, fmt::format("+1555{:07d}", h));
  for (std::int64_t c = 1; c <= chats; ++c) {
    SmsDbBuilder::Chat chat;
    chat.rowid = c;
    if (c % 10 == 0) {
      chat.identifier = fmt::format("chat{:012d}", c);
      chat.style = 43;
      if (c % 20 == 0) chat.display_name = fmt::format("Group {}", c);
      for (std::int64_t k = 0; k < kGenBackupGroupSize; ++k) chat.handles.push_back((c + k * 11) % handles + 1);
    } else {
      chat.identifier = fmt::format("+1555{:07d}", c);
      chat.style = 45;
      chat.handles.push_back(c);
    }
    w.chat(c, chat);
  }

  std::vector<std::string> attachment_rows;
  const auto start = qm::test::at(2020, 1, 1);
  std::int64_t with_attachments = 0;
  for (std::int64_t m = 1; m <= messages; ++m) {
    const std::int64_t chat = pick_chat(rng);
    SmsDbBuilder::Message msg;
    msg.date = start + std::chrono::seconds{m * 30};
    msg.is_from_me = std::int64_t{percent(rng) < 30 ? 1 : 0};
    msg.handle = chat % 10 == 0 ? (chat + (m % kGenBackupGroupSize) * 11) % handles + 1 : chat;
    msg.item_type = 0;
    msg.associated_type = 0;
    msg.chats.push_back(chat);
    const std::size_t len = text_length(rng);
    const std::string text(kWords.substr(static_cast<std::size_t>(m) % (kWords.size() - 60), len));
    const bool attached = m % 25 == 3 || m % 25 == 16;  // 8 %
    const int kind = percent(rng);
    if (attached) {
      if (kind < 50) msg.text = "\xEF\xBF\xBC";  // the object replacement character alone
    } else if (kind < 5) {
      msg.body = qm::test::TypedstreamBlob::message_archive(text).bytes();
    } else if (kind < 7) {
      msg.text = "Loved \u201C" + text + "\u201D";
      msg.associated_type = 2000;
    } else {
      msg.text = text;
    }
    w.message(m, msg);
    if (!attached) continue;
    const int count = ++with_attachments % 4 == 0 ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const std::int64_t a = ++counts.attachments;
      const bool photo = a % 2 == 1;
      SmsDbBuilder::Attachment att;
      att.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02d}/{}_{:07d}.{}", a % 256, a % 100,
                                 photo ? "IMG" : "MOV", a, photo ? "JPG" : "MOV");
      att.transfer_name = fmt::format("{}_{:07d}.{}", photo ? "IMG" : "MOV", a, photo ? "JPG" : "MOV");
      att.mime_type = photo ? "image/jpeg" : "video/quicktime";
      att.total_bytes = 900'000 + a % 100'000;
      w.attachment(a, att);
      w.join_message_attachment(m, a);
      attachment_rows.push_back(qm::parse::manifest::attachment_relative_path(*att.filename));
    }
  }
  // The keys and indexes a phone's database has beyond the builder's own.
  w.exec("CREATE UNIQUE INDEX gen_chat_message_join_key ON chat_message_join(chat_id, message_id)");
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
    const fs::path blob = backup.blob(BackupFixture::file_id_for(BackupFixture::kMediaDomain, attachment_rows[i]));
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    std::ofstream file(blob, std::ios::binary | std::ios::trunc);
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
  counts.sessions = std::clamp<std::int64_t>(messages / 500, 1, 1000);
  const fs::path gen = fs::read_symlink("/proc/self/exe").parent_path() / "gen_wa_store";
  std::error_code ec;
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
  fs::rename(aside / to.parent_path().filename() / to.filename(), to, ec);
  if (ec) {
    error = "cannot move ChatStorage.sqlite in: " + ec.message();
    return false;
  }
  fs::remove_all(aside, ec);
  return true;
}

bool write_ledger(const fs::path& roaming, std::int64_t messages, GenBackupCounts& counts, std::string& error) {
  const fs::path cache = roaming / qm::db::kCacheDbFolder / qm::db::kCacheDbFile;
  std::error_code ec;
  fs::remove(cache, ec);
  auto ledger = qm::upload::GuidLedger::open(cache.string(), std::string(kGenBackupUser));
  if (!ledger) {
    error = "ledger: " + ledger.error().message;
    return false;
  }
  std::vector<qm::upload::GuidLedgerRow> rows;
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
  const qm::test::PhotoBursts shape{.photos = *photos.photos,
                                    .per_second = photos.per_second,
                                    .first_apple_s = kGenBackupMessagesStartApple + 3 * 30 + 2,
                                    .spacing_s = 25 * 30};
  return qm::test::write_photo_bursts(backup, out / "Photos.sqlite.building", shape, error);
}

}  // namespace

int main(int argc, char** argv) {
  GenBackupPhotos photos;
  if (!gen_backup_photo_flags(argc, argv, photos)) return gen_backup_usage();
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
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  GenBackupCounts counts;
  std::string error;
  BackupFixture backup(out / "backup");
  if (!write_sms_db(backup, messages, rng, counts, error)) return gen_backup_fail(error);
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
