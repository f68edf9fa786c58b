// The browser scripts' backup, read by the same readers the app uses: the chats, their counts and
// names, the WhatsApp chat and the photos with their files.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "browse/chat_listing.h"
#include "gallery/gallery_parser.h"
#include "runtime/cancellation_token.h"
#include "support/backup_fixture.h"
#include "support/e2e_backup.h"
#include "support/temp_folder.h"

namespace qm::browse::e2e_layout {

using test::BackupFixture;

std::filesystem::path layout_blob(const std::filesystem::path& folder, std::string_view domain, std::string_view path) {
  const std::string id = BackupFixture::file_id_for(domain, path);
  return folder / id.substr(0, 2) / id;
}

struct LayoutCounts {
  std::int64_t messages;
  std::int64_t media;
  bool group;
};

TEST(E2eBackupLayout, ReadersSeeTheNamedChatsAndPhotos) {
  test::TempFolder scratch;  // the readers' cache folder stays inside it, never in the real home
  std::string error;
  ASSERT_TRUE(test::write_e2e_backup(scratch.root(), error)) << error;
  const auto folder = scratch.root() / "backup";
  runtime::CancellationToken token;
  const auto sources = ChatListSources::real();

  const auto sms = layout_blob(folder, BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
  auto chats = sources.imessage(sms, folder.string(), ChatListWindow{}, std::nullopt, token, false);
  ASSERT_TRUE(chats) << chats.error().message;
  std::map<std::string, LayoutCounts> seen;
  for (const auto& c : *chats) seen[c.display_name] = {c.message_count, c.media_count, c.is_group};
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["Dana"].messages, 5);
  EXPECT_EQ(seen["Sam"].messages, 3);
  EXPECT_TRUE(seen["Book club"].group);
  EXPECT_EQ(seen["Book club"].messages, 4);  // the image alone in its message counts as media only
  EXPECT_EQ(seen["Book club"].media, 1);

  const auto store = layout_blob(folder, BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath);
  auto wa = sources.whatsapp(store, ChatListWindow{}, token, false);
  ASSERT_TRUE(wa) << wa.error().message;
  ASSERT_EQ(wa->size(), 1u);
  EXPECT_EQ(wa->front().display_name, "Priya");
  EXPECT_EQ(wa->front().message_count, 4);

  auto photos = gallery::gallery_parser::extract_assets(folder);
  ASSERT_TRUE(photos) << photos.error().message;
  ASSERT_EQ(photos->size(), 3u);
  EXPECT_TRUE(std::all_of(photos->begin(), photos->end(), [](const auto& p) {
    return p.file_path && std::filesystem::file_size(*p.file_path) > 100;
  }));
}

}  // namespace qm::browse::e2e_layout
