/*
 * Checks the combined count of new messages, media and photos, from its date matching up to the
 * JSON answer. Photos that were taken close to a message image are treated as that image and left
 * out of the photo figure, so the matching rule is tested first by itself. The later tests run the
 * count against a local service and a made-up backup. They cover callers that overlap on one job,
 * photos left out for different reasons, a broken database that fails the count and a failed fetch
 * that does not.
 */
#include "browse/new_content.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/cache_db.h"
#include "gallery/gallery_synced_store.h"
#include "state/app_state.h"
#include "support/backup_fixture.h"
#include "support/count_fixture.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/service_fixture.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"

namespace qm::new_content_tests {
namespace {

using browse::match_photo_dates;
using browse::photo_taken_unix;

struct PhotoTime {
  int y;
  unsigned mo, d;
  int h, mi, s;
};

// 2024-07-01T08:00:00Z
constexpr std::int64_t k0800 = 1'719'820'800;

// Media dates are served in order, and each takes the nearest photo still free within 20 seconds,
// with ties going to the smaller position. The result lists photo positions in the order they were
// taken.
TEST(PhotoMatch, NearestFreePhotoWithinTolerance) {
  using Dates = std::vector<std::optional<std::int64_t>>;
  using Positions = std::vector<std::size_t>;
  // In the first case the date at +3 is 3 s from photo 0 and 2 s from photo 1, so it takes 1, and
  // the date at +4 is left with 0. The order matters more than closeness: in "a photo is taken
  // once" the date 15 s away comes first and wins over the one 10 s away.
  struct Case {
    const char* name;
    std::vector<std::int64_t> media;
    Dates photos;
    Positions taken;
  } cases[] = {
      {"the first date takes the nearer photo", {k0800 + 3, k0800 + 4}, {k0800, k0800 + 5}, {1, 0}},
      {"20 s away", {k0800 + 20}, {k0800}, {0}},
      {"21 s away", {k0800 + 21}, {k0800}, {}},
      {"same second: the smaller position", {k0800}, {k0800 + 2, k0800 + 2}, {0}},
      {"equal distance either side", {k0800 + 15}, {k0800 + 30, k0800}, {0}},
      {"a photo is taken once", {k0800 - 15, k0800 + 10}, {k0800}, {0}},
      {"an unparsed photo is never taken", {k0800}, {std::nullopt, k0800 + 1}, {1}},
      {"no media dates", {}, {k0800}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_photo_dates(c.media, c.photos), c.taken) << c.name;
}

TEST(PhotoMatch, TakenAtReadAsUtcWithTheFractionDropped) {
  EXPECT_EQ(photo_taken_unix("2024-07-01T08:00:00.900"), k0800);
  EXPECT_EQ(photo_taken_unix("2024-07-01T08:00:00"), k0800);
  // A time before 1970 is a valid negative result, so failure has to be an empty value and not -1.
  EXPECT_EQ(photo_taken_unix("1969-12-31T23:59:59.000"), -1);
  // The form is strict: a "T" separator, a real calendar day, hours up to 23, no zone suffix, and
  // digits alone after a decimal point.
  for (const char* bad : {"", "2024-07-01", "2024-07-01 08:00:00", "2024-02-30T08:00:00", "2024-07-01T24:00:00",
                          "2024-07-01T08:00:00.", "2024-07-01T08:00:00Z", "2024-07-01T08:00:00.9x"}) {
    EXPECT_FALSE(photo_taken_unix(bad)) << bad;
  }
}

class NewContent : public test::ServiceTest {
 protected:
  // The base set-up runs first because the service address, session and HTTP client used below
  // come from it.
  void SetUp() override {
    test::ServiceTest::SetUp();
    wire_state(state_);
    state_.new_content_cache = std::make_shared<state::NewContentCache>();
    state_.session_ready = std::make_shared<std::atomic<bool>>(true);
    state_.session_ready_notify = std::make_shared<runtime::Notifier>();
    state_.profile = std::make_shared<auth::UserProfileService>(service_.base_url(), http_, session_, auth_);
  }

  // Blocks until `callers` callers hold the cell of `key` (the map and this probe hold one each).
  void wait_for_callers(const std::string& key, long callers) {
    // Waiting for two callers means a use count of 4. Reaching it proves that both callers have
    // joined the same cell, which a fixed sleep could not.
    for (;;) {
      const auto cell = state_.new_content_cache->cell(key);
      if (cell.use_count() >= callers + 2) return;
      std::this_thread::yield();
    }
  }

  test::TempFolder temp_;  // the cache database stays in the test's own folder
  state::AppState state_;
};

TEST_F(NewContent, OverlappingCallersShareAFailingJobAndTheNextCallComputesAgain) {
  std::atomic<int> runs{0};
  // Holds the job open until both callers are waiting. Otherwise the first could finish before the
  // second arrives, and the job would run twice.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const browse::NewContentJob throwing =
      [&](const browse::NewContentInputs&) -> error::Result<browse::NewContentTotals> {
    ++runs;
    released.wait();
    throw std::runtime_error("job broke");
  };
  // The async policy is needed: a deferred call would not start until get(), and the wait for two
  // callers would never end.
  auto first = std::async(std::launch::async, [&] { return browse::count_new_content_with(state_, "P", throwing); });
  auto second = std::async(std::launch::async, [&] { return browse::count_new_content_with(state_, "P", throwing); });
  wait_for_callers("P", 2);
  release.set_value();
  for (auto* f : {&first, &second}) {
    // The exception does not reach the callers. Each gets the same Internal error with the
    // exception's text in it.
    const auto answer = f->get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, error::ErrorKind::Internal);
    EXPECT_EQ(answer.error().message, "count_new_content panicked: job broke");
  }
  EXPECT_EQ(runs.load(), 1);
  // A failed job leaves no entry behind, which is what lets the next call for "P" compute again.
  EXPECT_EQ(state_.new_content_cache->size(), 0u);

  const browse::NewContentJob counting =
      [&](const browse::NewContentInputs& in) -> error::Result<browse::NewContentTotals> {
    ++runs;
    // Both bounds are the start of 1980 in seconds counted from the start of 2001.
    EXPECT_EQ(in.imessage_bound, -662'774'400);
    EXPECT_EQ(in.whatsapp_bound, -662'774'400);
    return browse::NewContentTotals{1, 2, 3, 4, 5};
  };
  test::LogCapture logs;
  const auto answer = browse::count_new_content_with(state_, "P", counting);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->dump(),
            R"({"imessageMessages":1,"imessageMedia":2,"whatsappMessages":3,"whatsappMedia":4,"photos":5})");
  // One run shared by the two failing callers, plus this one.
  EXPECT_EQ(runs.load(), 2);
  const auto* perf = logs.find("[PERF] count_new_content total");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->field("ok"), "true");
  EXPECT_TRUE(perf->has_field("ms"));
}

// The count fixture beside a photo library: p1 not in the backup, p2 synced from this PC, p3 held by
// the service, p4 and p5 within 20 s of the two message images, p6 on its own.
TEST_F(NewContent, PhotosTakenForMessageMediaCountOnce) {
  ASSERT_TRUE(state_.profile->fetch_profile().has_value());
  const std::string user = *session_->get()->user_id;
  test::BackupFixture backup;
  test::place_count_fixture(backup);
  // An empty checkpoint list gives no chat a cutoff, so the messages in the fixture are counted as
  // new.
  ASSERT_TRUE(service_.set_sync_state(kEmail, "imessage", {{"checkpoints", nlohmann::ordered_json::array()}}));
  test::PhotosDbBuilder photos;
  const auto photo = [&](const char* uuid, PhotoTime when, bool in_backup) {
    const std::string name = std::string(uuid) + ".HEIC";
    // Photo creation times are seconds since the start of 2001, the same form as legacy message
    // dates, so that conversion is reused.
    photos.asset({.uuid = uuid,
                  .created = static_cast<double>(test::SmsDbBuilder::stored_date(
                      test::at(when.y, when.mo, when.d, when.h, when.mi, when.s), backup::SmsSchema::Legacy)),
                  .filename = name,
                  .directory = "DCIM/100APPLE"});
    if (in_backup) backup.add_file(test::BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name, "heic");
  };
  photo("p1", {2022, 3, 1, 9, 0, 0}, false);
  photo("p2", {2022, 3, 1, 10, 0, 0}, true);
  photo("p3", {2021, 1, 1, 0, 0, 0}, true);
  photo("p4", {2022, 3, 1, 8, 0, 0}, true);
  photo("p5", {2022, 3, 1, 8, 0, 5}, true);
  photo("p6", {2022, 3, 1, 12, 0, 0}, true);
  backup.place_photos(photos.write(temp_.root() / "Photos.sqlite"));
  // Opened for the signed-in user at the shared cache path, so that the count finds p2 there as
  // already uploaded.
  auto store = gallery::GallerySyncedStore::open(*db::cache_db_path(), user);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->record_uploaded({{"sha-p2", "p2"}}).has_value());
  ASSERT_TRUE(service_.set_gallery_state(kEmail, {{"asset_ids", {"p3"}}}));

  test::LogCapture logs;
  auto answer = browse::count_new_content(state_, backup.folder().string());
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  // Of six photos, p1 has no file, p2 and p3 are already synced, and p4 and p5 match message
  // images. That leaves p6.
  EXPECT_EQ(answer->dump(),
            R"({"imessageMessages":6,"imessageMedia":3,"whatsappMessages":0,"whatsappMedia":0,"photos":1})");
  const auto* excluded = logs.find("count_new_content: gallery photos excluded — already counted as message media");
  ASSERT_NE(excluded, nullptr);
  EXPECT_EQ(excluded->field("duplicates"), "2");

  // Without the service's set, p3 is a candidate too, and stays unmatched.
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"status", 500}, {"times", 2}}));
  // The same folder is counted afresh, not answered from the earlier result: p3 now joins p6,
  // giving 2.
  answer = browse::count_new_content(state_, backup.folder().string());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["photos"], 2);
}

// An unreadable message database must fail the whole count, since zeros would look like nothing
// new.
TEST_F(NewContent, AMessageDatabaseThatIsNotOneFailsTheCount) {
  test::BackupFixture backup;
  backup.add_file(test::BackupFixture::kHomeDomain, test::BackupFixture::kSmsPath, "not a database");
  const auto answer = browse::count_new_content(state_, backup.folder().string());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().serialize(), (nlohmann::ordered_json{{"kind", "Database"},
                                                               {"code", "db.unspecified"},
                                                               {"operation", "unknown"},
                                                               {"message", "count_new_content: iMessage per-chat count failed"}}));
}

TEST_F(NewContent, FailedFetchesOnlyWarn) {
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"status", 404}, {"times", 2}}));
  test::LogCapture logs;
  // Runs the real counting job on a folder in which this test places no databases. Their absence
  // gives zeros, and the failed gallery fetch shows up in the log alone.
  const auto answer =
      browse::count_new_content_with(state_, scratch_.path().string(), browse::new_content_counting_job);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->dump(),
            R"({"imessageMessages":0,"imessageMedia":0,"whatsappMessages":0,"whatsappMedia":0,"photos":0})");
  EXPECT_NE(logs.find("count_new_content: gallery sync-state fetch failed — local-only estimate"), nullptr);
}

}  // namespace
}  // namespace qm::new_content_tests
