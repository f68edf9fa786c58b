/*
 * Covers the count of new content from its date helpers up to the shared, cached call. Table cases
 * pin how media dates are paired with photos and which timestamps parse. The fixture then fills an
 * application state, and count_new_content_with is run on it with jobs that block, throw, return
 * fixed totals or do the real counting. The cache cell of a key is what overlapping callers share,
 * so the tests watch its use count to know when both have arrived.
 */
#include "parse/new_content.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "support/temp_folder.h"

namespace qm::new_content_tests {
namespace {

using parse::match_photo_dates;
using parse::photo_taken_unix;

// 2024-07-01T08:00:00Z
constexpr std::int64_t k0800 = 1'719'820'800;

TEST(PhotoMatch, NearestFreePhotoWithinTolerance) {
  using Dates = std::vector<std::optional<std::int64_t>>;
  using Positions = std::vector<std::size_t>;
  // Dates are served in turn, each taking the nearest photo still free, without seeking the
  // smallest total distance. In the first case +3 takes the photo at +5 (2 s away) and leaves +4
  // the one at 0 (4 s away), so the result is {1, 0}.
  struct Case {
    const char* name;
    std::vector<std::int64_t> media;
    Dates photos;
    // Positions in the photo list, in the order of the dates that took them; a date without a
    // match adds no entry.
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
  // A time before 1970 is a valid negative result, so failure has to be an empty optional and
  // cannot be signalled by -1.
  EXPECT_EQ(photo_taken_unix("1969-12-31T23:59:59.000"), -1);
  // The form is strict: a full date and time joined by T, a real calendar day, an hour below 24,
  // digits after a dot, and no zone suffix.
  for (const char* bad : {"", "2024-07-01", "2024-07-01 08:00:00", "2024-02-30T08:00:00", "2024-07-01T24:00:00",
                          "2024-07-01T08:00:00.", "2024-07-01T08:00:00Z", "2024-07-01T08:00:00.9x"}) {
    EXPECT_FALSE(photo_taken_unix(bad)) << bad;
  }
}

class NewContent : public test::ServiceTest {
 protected:
  // The base set-up comes first because the profile service below is built from the base fixture's
  // members.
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
    for (;;) {
      const auto cell = state_.new_content_cache->cell(key);
      // For two callers this waits for a count of 4: the map, this probe and the two callers. The
      // probe is dropped and taken anew each round, so it adds just one.
      if (cell.use_count() >= callers + 2) return;
      std::this_thread::yield();
    }
  }

  // Declared before the state, so it is destroyed after it and the folder outlives whatever the
  // state still holds open.
  test::TempFolder temp_;  // the cache database stays in the test's own folder
  state::AppState state_;
};

TEST_F(NewContent, OverlappingCallersShareAFailingJobAndTheNextCallComputesAgain) {
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const parse::NewContentJob throwing = [&](const parse::NewContentInputs&) -> Result<parse::NewContentTotals> {
    ++runs;
    // Keeps the job running until both callers hold the same cell. If it ended sooner, the second
    // caller could start a run of its own and the count of 1 below would fail.
    released.wait();
    throw std::runtime_error("job broke");
  };
  // The async policy is needed: a deferred call would not start before get(), and wait_for_callers
  // would spin for good.
  auto first = std::async(std::launch::async, [&] { return parse::count_new_content_with(state_, "P", throwing); });
  auto second = std::async(std::launch::async, [&] { return parse::count_new_content_with(state_, "P", throwing); });
  wait_for_callers("P", 2);
  release.set_value();
  for (auto* f : {&first, &second}) {
    const auto answer = f->get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, ErrorKind::Internal);
    EXPECT_EQ(answer.error().message, "count_new_content panicked: job broke");
  }
  EXPECT_EQ(runs.load(), 1);
  // A failed job leaves no cell behind, which is why the next call with the same key computes
  // again.
  EXPECT_EQ(state_.new_content_cache->size(), 0u);

  const parse::NewContentJob counting = [&](const parse::NewContentInputs& in) -> Result<parse::NewContentTotals> {
    ++runs;
    EXPECT_EQ(in.imessage_bound, -662'774'400);
    EXPECT_EQ(in.whatsapp_bound, -662'774'400);
    // Five different numbers, so that two swapped fields would show in the JSON below.
    return parse::NewContentTotals{1, 2, 3, 4, 5};
  };
  // Capturing starts after the failing calls, so the timing line found below belongs to the
  // successful one.
  test::LogCapture logs;
  const auto answer = parse::count_new_content_with(state_, "P", counting);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->dump(),
            R"({"imessageMessages":1,"imessageMedia":2,"whatsappMessages":3,"whatsappMedia":4,"photos":5})");
  // One run for the two overlapping callers together and one for this call.
  EXPECT_EQ(runs.load(), 2);
  const auto* perf = logs.find("[PERF] count_new_content total");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->field("ok"), "true");
  EXPECT_TRUE(perf->has_field("ms"));
}

TEST_F(NewContent, FailedFetchesOnlyWarn) {
  // With the gallery's sync state answering 404, the real counting job must still give an answer,
  // with zero counts for the scratch folder, and leave the failure to a warning.
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"status", 404}, {"times", 2}}));
  test::LogCapture logs;
  const auto answer = parse::count_new_content_with(state_, scratch_.path().string(), parse::new_content_counting_job);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->dump(),
            R"({"imessageMessages":0,"imessageMedia":0,"whatsappMessages":0,"whatsappMedia":0,"photos":0})");
  EXPECT_NE(logs.find("count_new_content: gallery sync-state fetch failed — local-only estimate"), nullptr);
}

}  // namespace
}  // namespace qm::new_content_tests
