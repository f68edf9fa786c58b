// Writes a device backup folder with a large WhatsApp chat store, for the WhatsApp benchmarks and for
// trying the reader by hand.
//
//   gen_wa_store OUT_DIR MESSAGES [CHATS [MEDIA_PERCENT [BLOBS [SEED]]]]
//
// Shape (deterministic from SEED, 20261215 by default): MESSAGES messages (one a minute from
// 2015-01-01 UTC) over CHATS sessions (default 2000; every tenth a group of five members), texts of
// 40 characters on average, 30 % from the phone's owner, MEDIA_PERCENT % (default 10) with a media
// item (nine in ten photos, the rest voice notes) and a Manifest.db row for each; the first BLOBS
// (default 10^4) media files have a small blob on disk. The columns carry the phone's declared types.
// The store goes under the WhatsApp domain as "ChatStorage.sqlite".

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/backup_fixture.h"
#include "support/wa_chat_store_builder.h"

namespace {

namespace fs = std::filesystem;
using qm::test::BackupFixture;
using qm::test::WaChatStoreBuilder;

constexpr std::uint64_t kWaGenSeed = 20261215;
constexpr std::int64_t kWaGenStartApple = 441763200;  // 2015-01-01T00:00:00Z
constexpr std::int64_t kWaGenMembersPerGroup = 5;

int wa_gen_usage() {
  std::fputs("usage: gen_wa_store OUT_DIR MESSAGES [CHATS [MEDIA_PERCENT [BLOBS [SEED]]]]\n", stderr);
  return 2;
}

bool wa_gen_number(const char* text, std::int64_t& out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && out >= 0;
}

std::string wa_gen_jid(std::int64_t n) { return fmt::format("49151{:08d}@s.whatsapp.net", n); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 7) return wa_gen_usage();
  const fs::path out = argv[1];
  std::int64_t messages = 0;
  std::int64_t chats = 2000;
  std::int64_t media_percent = 10;
  std::int64_t blobs = 10'000;
  std::int64_t seed = static_cast<std::int64_t>(kWaGenSeed);
  if (!wa_gen_number(argv[2], messages) || messages < 1) return wa_gen_usage();
  if (argc > 3 && (!wa_gen_number(argv[3], chats) || chats < 1)) return wa_gen_usage();
  if (argc > 4 && (!wa_gen_number(argv[4], media_percent) || media_percent > 100)) return wa_gen_usage();
  if (argc > 5 && !wa_gen_number(argv[5], blobs)) return wa_gen_usage();
  if (argc > 6 && !wa_gen_number(argv[6], seed)) return wa_gen_usage();

  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<std::int64_t> pick_chat(1, chats);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> text_length(10, 70);  // 40 on average
  static constexpr std::string_view kWords =
      "see you at the station tomorrow morning and bring the tickets please thanks a lot for everything ";

  BackupFixture backup(out);
  const std::string store_id = backup.add_row(BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath);
  WaChatStoreBuilder::BulkWriter w(backup.blob(store_id), {}, WaChatStoreBuilder::Columns::declared);

  std::int64_t member_pk = 0;
  for (std::int64_t c = 1; c <= chats; ++c) {
    const bool group = c % 10 == 0;
    WaChatStoreBuilder::Session s;
    s.type = std::int64_t{group ? 1 : 0};
    s.jid = group ? fmt::format("1203630{:011d}@g.us", c) : wa_gen_jid(c);
    s.partner_name = group ? fmt::format("Group {}", c) : fmt::format("Contact {}", c);
    w.session(c, s);
    if (!group) continue;
    for (std::int64_t k = 0; k < kWaGenMembersPerGroup; ++k) {
      WaChatStoreBuilder::Member m;
      m.session = c;
      m.jid = wa_gen_jid((c + k * 7) % chats + 1);
      m.contact_name = fmt::format("Member {}", member_pk + 1);
      w.member(++member_pk, m);
    }
  }
  for (std::int64_t c = 1; c <= chats; c += 3) w.push_name(c, wa_gen_jid(c), fmt::format("Push {}", c));

  std::vector<std::string> media_rows;
  std::int64_t media_pk = 0;
  for (std::int64_t pk = 1; pk <= messages; ++pk) {
    const std::int64_t chat = pick_chat(rng);
    const bool group = chat % 10 == 0;
    WaChatStoreBuilder::Message m;
    m.session = chat;
    m.date = static_cast<double>(kWaGenStartApple + pk * 60) + 0.25;
    const auto len = static_cast<std::size_t>(text_length(rng));
    const std::size_t from = static_cast<std::size_t>(pk) % (kWords.size() - 70);
    m.text = std::string(kWords.substr(from, len));
    const bool from_me = percent(rng) < 30;
    m.is_from_me = std::int64_t{from_me ? 1 : 0};
    if (!from_me) {
      m.from_jid = group ? wa_gen_jid((chat + (pk % kWaGenMembersPerGroup) * 7) % chats + 1) : wa_gen_jid(chat);
      if (group) m.group_member = (chat / 10 - 1) * kWaGenMembersPerGroup + pk % kWaGenMembersPerGroup + 1;
    }
    m.stanza_id = fmt::format("3EB0{:016X}", static_cast<std::uint64_t>(pk));
    if (percent(rng) < media_percent) {
      const bool voice = ++media_pk % 10 == 0;
      WaChatStoreBuilder::Media media;
      const std::string path = voice ? fmt::format("Media/{}/{:02x}/PTT-{:08d}.opus", chat, media_pk % 256, media_pk)
                                     : fmt::format("Media/{}/{:02x}/IMG-{:08d}.jpg", chat, media_pk % 256, media_pk);
      media.local_path = path;
      media.file_size = std::int64_t{2048 + media_pk % 2048};
      w.media(media_pk, media, pk);
      m.media = media_pk;
      m.type = std::int64_t{voice ? 3 : 1};
      if (percent(rng) < 70) m.text = nullptr;  // most media go without a caption
      media_rows.push_back("Message/" + path);
    }
    w.message(pk, m);
  }
  if (!w.commit()) {
    std::fprintf(stderr, "gen_wa_store: %s\n", w.error().c_str());
    return 1;
  }

  backup.add_rows(BackupFixture::kWhatsAppDomain, media_rows);
  const std::int64_t on_disk = std::min<std::int64_t>(blobs, static_cast<std::int64_t>(media_rows.size()));
  for (std::int64_t i = 0; i < on_disk; ++i) {
    const fs::path blob =
        backup.blob(BackupFixture::file_id_for(BackupFixture::kWhatsAppDomain, media_rows[static_cast<std::size_t>(i)]));
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    std::ofstream file(blob, std::ios::binary | std::ios::trunc);
    file << std::string(static_cast<std::size_t>(2048 + i % 2048), 'x');
    if (!file) {
      std::fprintf(stderr, "gen_wa_store: cannot write %s\n", blob.c_str());
      return 1;
    }
  }
  std::printf("%s: %lld messages, %lld chats, %lld media items, %lld blobs\n", out.c_str(),
              static_cast<long long>(messages), static_cast<long long>(chats), static_cast<long long>(media_pk),
              static_cast<long long>(on_disk));
  return 0;
}
