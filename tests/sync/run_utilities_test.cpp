/*
 * Covers the helpers a sync run uses around its uploads: counting visible messages, turning
 * recorded ranges into windows, the resume flag, WhatsApp forward floors and the image step. One
 * list of ranges feeds both window builders, and the coverage check then takes the resulting map,
 * with per-chat floors as the fallback. The floor test combines cursors, message times and the
 * local time zone. For the image step, a fixture stages three files and swaps in a recording
 * processor, so events and settings can be observed without any image work.
 */
#include "sync/run_utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "settings/settings_store.h"
#include "support/event_capture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/temp_folder.h"
#include "sync/image_step.h"

namespace qm::sync {
namespace {

using time::WideInstant;

// Bad text silently becomes a default instant here, so the literals passed in have to be valid.
WideInstant utility_at(const char* text) { return time::parse_wide_instant(text).value_or(WideInstant{}); }

std::int64_t utility_secs(const char* text) { return utility_at(text).seconds.time_since_epoch().count(); }

TEST(RunUtilities, CountVisibleMessages) {
  struct Case {
    std::optional<std::string> content;
    std::uint64_t counted;
  };
  // Whitespace, including its Unicode forms, and U+FFFC do not make a message visible, alone or
  // mixed. One other character is enough, so x counts next to either of them. Absent and empty
  // content both count as 0.
  const Case cases[] = {
      {"\t\u2003", 0}, {"\u00A0x", 1}, {"\uFFFC\uFFFC", 0}, {"", 0}, {std::nullopt, 0},
      {"x\uFFFC", 1},  {" \n\r\u0085\u3000\uFFFC", 0},          {"\u00B7", 1},
  };
  for (const auto& c : cases) {
    imessage::UploadConversation im;
    imessage::UploadMessage m;
    m.content = c.content;
    im.messages.push_back(m);
    EXPECT_EQ(count_visible_messages(std::span<const imessage::UploadConversation>(&im, 1)), c.counted)
        << c.content.value_or("<absent>");
    whatsapp::WaConversation wa;
    whatsapp::WaMessage w;
    w.content = c.content;
    wa.messages.push_back(w);
    EXPECT_EQ(count_visible_messages(std::span<const whatsapp::WaConversation>(&wa, 1)), c.counted);
  }
}

TEST(RunUtilities, WindowBuildersTakeExactStatuses) {
  std::vector<transfer::IMessageSyncRangeEntry> ranges(6);
  const char* statuses[] = {"in_progress", "In_progress", "complete ", "complete", "complete", "complete"};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    ranges[i].chat_ref = "chat" + std::to_string(i);
    ranges[i].status = statuses[i];
    ranges[i].target_from = "2024-01-01T00:00:00+00:00";
    ranges[i].target_to = "2024-02-01T00:00:00+00:00";
  }
  ranges[4].target_from.reset();
  ranges[5].target_to = "not a time";
  const auto in_progress = collect_in_progress_windows(ranges);
  ASSERT_EQ(in_progress.size(), 1u);
  EXPECT_EQ(in_progress[0], (InProgressWindow{"chat0", "2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00"}));

  const auto complete = complete_windows_by_chat(ranges);
  // Entries 3 and 4 remain, because the end of entry 5 cannot be parsed and the entry is dropped.
  // The missing start of entry 4 is not an error; it becomes the earliest instant.
  ASSERT_EQ(complete.size(), 2u);
  ASSERT_TRUE(complete.contains("chat3"));
  EXPECT_EQ(complete.at("chat4")[0].first, WideInstant::earliest());

  // From is inside, to is outside; a chat with windows ignores its floor.
  ChatFloors floors{{"chat3", utility_at("2030-01-01T00:00:00Z")}, {"other", utility_at("2024-01-10T00:00:00Z")}};
  // The floor of chat3 lies in 2030. If it were consulted, the end of the window would count as
  // covered and the next check would fail.
  EXPECT_FALSE(outside_server_coverage(complete, floors, "chat3", utility_at("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(outside_server_coverage(complete, floors, "chat3", utility_at("2024-02-01T00:00:00Z")));
  // The window of chat4 reaches back to the earliest instant, so even 1990 is covered.
  EXPECT_FALSE(outside_server_coverage(complete, floors, "chat4", utility_at("1990-05-05T00:00:00Z")));
  // Without a window the floor decides, and it is inclusive: the floor itself is covered, one
  // second later is not. With neither a window nor a floor, as in the last check, the message
  // counts as outside.
  EXPECT_FALSE(outside_server_coverage(complete, floors, "other", utility_at("2024-01-10T00:00:00Z")));
  EXPECT_TRUE(outside_server_coverage(complete, floors, "other", utility_at("2024-01-10T00:00:01Z")));
  EXPECT_TRUE(outside_server_coverage(complete, {}, "other", utility_at("2000-01-01T00:00:00Z")));
}

TEST(RunUtilities, ResumeMarker) {
  test::LogCapture logs;
  EXPECT_FALSE(previous_run_unfinished(false, "iMessage"));
  EXPECT_TRUE(previous_run_unfinished(true, "iMessage"));
  EXPECT_EQ(logs.size(), 0u);
  // A flag that cannot be read gives the same answer as true, plus a warning; the two readable
  // values above log nothing.
  EXPECT_TRUE(previous_run_unfinished(error::fail(error::AppError::database("read", "locked")), "WhatsApp"));
  const auto warned = logs.find_all("forward-run resume flag unreadable — treating the previous run as unfinished");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "resync");
  EXPECT_EQ(warned[0].field("source"), "WhatsApp");
}

whatsapp::WaSession wa_session(std::int64_t pk, std::string jid) {
  whatsapp::WaSession s;
  s.z_pk = pk;
  s.contact_jid = std::move(jid);
  return s;
}

whatsapp::WaMessageRow wa_message(std::int64_t chat, std::int64_t unix_secs) {
  whatsapp::WaMessageRow m;
  m.chat_session = chat;
  m.timestamp = backup::UtcDateTime{std::chrono::seconds(unix_secs)};
  return m;
}

TEST(RunUtilities, WaForwardFloors) {
  const std::vector<whatsapp::WaSession> chats{wa_session(7, "a@s.whatsapp.net"), wa_session(8, "b@s.whatsapp.net")};
  struct Case {
    const char* tz;
    const char* cursor;
    std::vector<const char*> messages;  // of chat 7
    const char* floor;
  };
  // A cursor may hold local wall time labelled as UTC. It moves to its local reading only if the
  // chat has a message at exactly that time and none at the cursor itself. New York 08:00 reads as
  // 13:00 UTC: with no message the cursor stays, with one at 13:00 the floor moves there, and with
  // messages at both times the cursor wins. Berlin's 02:30 falls in the spring gap and has no
  // reading, so it stays. Tokyo noon moves to 03:00.
  const Case cases[] = {
      {"America/New_York", "2023-11-20T08:00:00Z", {}, "2023-11-20T08:00:00+00:00"},
      {"America/New_York", "2023-11-20T08:00:00Z", {"2023-11-20T13:00:00Z"}, "2023-11-20T13:00:00+00:00"},
      {"America/New_York", "2023-11-20T08:00:00Z", {"2023-11-20T13:00:00Z", "2023-11-20T08:00:00Z"},
       "2023-11-20T08:00:00+00:00"},
      {"Europe/Berlin", "2023-03-26T02:30:00Z", {"2023-03-26T00:30:00Z"}, "2023-03-26T02:30:00+00:00"},
      {"Asia/Tokyo", "2023-05-01T12:00:00Z", {"2023-05-01T03:00:00Z"}, "2023-05-01T03:00:00+00:00"},
  };
  for (const auto& c : cases) {
    test::ScopedTz tz(c.tz);
    std::vector<whatsapp::WaMessageRow> rows;
    for (const char* m : c.messages) {
      rows.push_back(wa_message(7, utility_secs(m)));
    }
    // Chat 8 has a message at the cursor's own time. It must not count for chat 7, or the second
    // New York case and the Tokyo case would keep the cursor.
    rows.push_back(wa_message(8, utility_secs(c.cursor)));
    const WaMessageTimes times = wa_message_times(rows);
    // In the third case chats 7 and 8 both have a message at 08:00, and both entries have to
    // survive.
    ASSERT_EQ(times.size(), rows.size());
    const auto floors = wa_forward_floors(chats, {{"a@s.whatsapp.net", utility_at(c.cursor)}}, times);
    // Chat b has no cursor and therefore gets no floor.
    ASSERT_EQ(floors.size(), 1u) << c.tz;
    EXPECT_EQ(time::format_window_text(floors.at("a@s.whatsapp.net")), c.floor) << c.tz << " " << c.cursor;
  }
  auto sessions = chats;
  sessions.push_back(wa_session(8, "c@s.whatsapp.net"));
  const auto pks = wa_chat_pks(sessions);
  EXPECT_EQ(pks.size(), 2u);
  EXPECT_EQ(pks.at(8), "c@s.whatsapp.net");  // the later session with the key wins
}

// The staged files exist on disk but hold plain text, so tests pass recording() to keep a real
// image processor away from them.
class ImageStep : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      imessage::AttachmentDto a;
      a.rowid = i + 1;
      a.filename = "IMG_" + std::to_string(i) + ".JPG";
      const auto path = folder_.path() / a.filename;
      test::write_file(path, "not really a jpeg");
      a.resolved_path = path.string();
      staged_.push_back(a);
    }
  }

  void set_switch(bool on) {
    settings::SettingsFile file;
    file.image_processing_enabled = on;
    ASSERT_TRUE(settings_.save(file).has_value());
  }

  media::PrepOptions recording() {
    media::PrepOptions options;
    // The processor captures the fixture, so it must not be called after the test ends. The lock
    // lets calls from several threads append to seen_, whose packed bits cannot be written
    // concurrently.
    options.processor = [this](std::string_view src, std::string_view,
                               const media::ImageProcessingConfig& cfg) -> error::Result<media::ProcessedImage> {
      std::lock_guard lock(mu_);
      seen_.push_back(cfg.enabled);
      // set_switch fills in nothing but the switch, so these are the limits in force when the
      // settings leave them at their defaults.
      EXPECT_EQ(cfg.max_width, 1920u);
      EXPECT_EQ(cfg.max_height, 1080u);
      EXPECT_EQ(cfg.cap_mb, 50u);
      EXPECT_EQ(cfg.jpeg_quality, 75);
      return media::ProcessedImage::passthrough(std::string(src), 17);
    };
    return options;
  }

  test::ScratchDir folder_;
  // Built from folder_, so it has to be declared after it: members are initialised in declaration
  // order.
  settings::SettingsStore settings_{folder_.path() / "settings.json"};
  std::vector<imessage::AttachmentDto> staged_;
  std::mutex mu_;
  std::vector<bool> seen_;
};

TEST_F(ImageStep, AnnouncesTwiceAndReadsTheSwitchNow) {
  auto events = std::make_shared<test::EventCapture>();
  runtime::CancellationToken cancel;
  for (const bool on : {true, false}) {
    // The file changes while settings_ remains the same object, so a switch value kept from the
    // first round would show up in seen_ in the second.
    set_switch(on);
    events->clear();
    seen_.clear();
    ASSERT_TRUE(prepare_imessage_attachments(events, staged_, settings_, cancel, recording()).has_value());
    const auto progress = events->named("sync-progress");
    // Two announcements at 0 of 3, plus three further events for the three staged files.
    ASSERT_EQ(progress.size(), 5u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(progress[i].payload["done"], 0);
      EXPECT_EQ(progress[i].payload["total"], 3);
    }
    // The processor is called for all three files even with the switch off; it learns the setting
    // from the config and not from being skipped.
    EXPECT_EQ(seen_, std::vector<bool>(3, on));
  }
}

TEST_F(ImageStep, EmptyListAndCancel) {
  auto events = std::make_shared<test::EventCapture>();
  test::LogCapture logs;
  runtime::CancellationToken cancel;
  std::vector<imessage::AttachmentDto> none;
  // An empty list succeeds without an event or a log line, so callers need no check of their own.
  ASSERT_TRUE(prepare_imessage_attachments(events, none, settings_, cancel, recording()).has_value());
  std::vector<whatsapp::WaMediaItem> no_media;
  ASSERT_TRUE(prepare_wa_media(events, no_media, settings_, cancel, recording()).has_value());
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(logs.size(), 0u);

  // The token stays cancelled for both calls below. Their messages differ, which tells the
  // iMessage step from the WhatsApp one.
  cancel.cancel();
  const auto before = staged_;
  const auto got = prepare_imessage_attachments(events, staged_, settings_, cancel, recording());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(got.error().message, "image processing");
  EXPECT_TRUE(got.error().code.empty());
  EXPECT_EQ(staged_.size(), before.size());

  std::vector<whatsapp::WaMediaItem> media(1);
  media[0].staged_path = staged_[0].resolved_path;
  const auto wa = prepare_wa_media(events, media, settings_, cancel, recording());
  ASSERT_FALSE(wa.has_value());
  EXPECT_EQ(wa.error().message, "WA image processing");
  // Cancelling does not hold back the opening events: two still go out, as many as the
  // announcements of an uncancelled iMessage run.
  EXPECT_EQ(events->named("wa-sync-progress").size(), 2u);
}

}  // namespace
}  // namespace qm::sync
