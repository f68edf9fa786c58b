// A sync that loses its session (a 401 that no refresh mends) stops where it met the loss: for every
// source that uploads, through the real runs, stores and stand-in service.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "media/image_format.h"
#include "support/image_fixtures.h"
#include "support/imessage_run_fixture.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/sql_helpers.h"
#include "support/wa_chat_store_builder.h"
#include "sync/imessage_backfill_run.h"
#include "sync/imessage_forward_run.h"
#include "sync/whatsapp_forward_run.h"

namespace qm::sync {
namespace {

using Json = nlohmann::ordered_json;

// Expected word for word from the source that met the sign-out and from those that come after it.
constexpr std::string_view kSignOutRunsText =
    "You were signed out during the sync. Sign in again and sync to send the rest.";

// One row of the table at the end. The kept_sql query must yield a single integer, which is
// compared with kept: a row count for a retry store, or 1 for a forward-run flag that is still
// set.
struct SignOutCase {
  const char* name;
  SyncMode mode;
  const char* endpoint;    // answers 401 once (after `let_through` normal answers)
  int let_through;
  const char* source;      // the source that meets the sign-out
  const char* kept_sql;    // what its retry store (or forward-run flag) must hold afterwards
  std::int64_t kept;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SignOutCase& c) { return os << c.name; }

// Puts WhatsApp chats and a photo library into the same backup as the iMessage data, so one sync
// has something to upload from each source. The runs are the real ones; the profile fetch alone is
// replaced.
class SignOutMidRun : public test::ImessageRunTest, public ::testing::WithParamInterface<SignOutCase> {
 protected:
  void SetUp() override {
    test::ImessageRunTest::SetUp();
    test::WaChatStoreBuilder wa;
    const auto mia = wa.session({.jid = "15550001@s.whatsapp.net", .partner_name = "Mia"});
    double at = 700'000'000;
    for (int i = 0; i < 6; ++i) {
      std::optional<std::int64_t> media;
      // Odd messages carry media, so i = 1, 3 and 5 give the three files that the WhatsApp media
      // cases expect to find waiting.
      if (i % 2 == 1) {
        media = wa.media({.local_path = fmt::format("Media/{}.jpg", i),
                          .blob = test::WaChatStoreBuilder::blob(fmt::format("jpeg-{}", i))});
      }
      wa.message({.session = mia, .date = at += 60, .text = fmt::format("wa {}", i),
                  .type = std::int64_t{media ? 1 : 0}, .media = media, .stanza_id = fmt::format("s{}", i)});
    }
    wa.place(backup_.backup());

    test::PhotosDbBuilder photos;
    for (int i = 1; i <= 3; ++i) {
      const std::string name = fmt::format("IMG_{:04}.JPG", i);
      photos.asset({.uuid = fmt::format("P-{}", i), .created = 100.0 + i, .filename = name,
                    .directory = "DCIM/100APPLE"});
      // The path in the backup has to join the asset's directory and filename, or the library row
      // would have no file behind it. Passing i as the last argument varies the picture from one
      // photo to the next.
      backup_.backup().add_file(test::BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name,
                                test::media::encode(test::media::noise_grey(64, 48, static_cast<std::uint32_t>(i)),
                                                    media::ImageFormat::Jpeg, 90));
    }
    backup_.backup().place_photos(photos.write(temp_.root() / "Photos.sqlite"));

    // Answers in place with no request, so the 401 queued by a case is met by an upload and not by
    // the profile step.
    runners_.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome { return std::optional(profile_); };
    runners_.imessage_forward = [this](const MessageRunInputs& in) { return run_imessage_forward(in, deps_); };
    runners_.imessage_backfill = [this](const MessageRunInputs& in) { return run_imessage_backfill(in, deps_); };
    runners_.whatsapp_forward = [this](const MessageRunInputs& in) { return run_whatsapp_forward(in, deps_); };
    runners_.whatsapp_backfill = [this](const MessageRunInputs& in) { return run_whatsapp_backfill(in, deps_); };
    runners_.gallery = SourceRunners::defaults().gallery;
  }

  test::ImessageRunBackup backup_;
  SourceRunners runners_;
};

struct TokenStepFailures {
  std::size_t retries = 0;  // waits before another attempt
  std::size_t batches = 0;  // media batches booked as failed
};

// The log lines of attempts and batches whose error is a failed token step: after a sign-out, only
// the batch that met it may fail so, and nothing is tried again.
TokenStepFailures token_step_failures(const test::LogCapture& logs) {
  TokenStepFailures n;
  for (const auto& e : logs.events()) {
    const std::string error = e.field("error").value_or("");
    // Looks at the start of the error text, so attempts that failed for some other reason are not
    // counted.
    if (!error.starts_with("ensure_valid_token: ") && !error.starts_with("refresh_locked: ")) continue;
    if (e.message.ends_with("attempt failed; retrying after backoff") ||
        e.message == "Gallery batch: attempt failed; retrying") {
      ++n.retries;
    }
    if (e.message.find("batch failed — saving all items to retry store") != std::string::npos) ++n.batches;
  }
  return n;
}

TEST_P(SignOutMidRun, TheRunStopsWhereItMetTheSignOut) {
  const SignOutCase& c = GetParam();
  Json faults = Json::array();
  // Faults are used up in order, so short delays with normal answers hold the 401 back. With
  // let_through = 1 the first gallery upload succeeds after 1 ms and the second is refused.
  if (c.let_through > 0) faults.push_back({{"delay_ms", 1}, {"times", c.let_through}});
  faults.push_back({{"status", 401}, {"body", "x"}});
  ASSERT_TRUE(service_.push_faults(c.endpoint, faults));
  // The refresh is refused as well, which turns a mendable 401 into the loss of the session.
  ASSERT_TRUE(service_.push_fault("v2/users/refresh", {{"status", 401}, {"body", {{"detail", "revoked"}}}}));
  test::LogCapture logs;
  // Opens the capture to debug lines, so that a count of zero retries further down does not come
  // from filtering.
  logs.set_filter("debug");
  SyncSourceSelection selection;
  selection.imessage = selection.whatsapp = selection.gallery = true;

  const auto results = sync_all(app_, backup_.folder().string(), selection, state_, cancel_, c.mode, runners_);

  EXPECT_FALSE(session_->has_session());
  EXPECT_EQ(events_->named("auth://session-expired").size(), 1u);
  const std::vector<std::pair<std::string_view, const SourceResult*>> order = {
      {"imessage", &results.imessage}, {"whatsapp", &results.whatsapp}, {"gallery", &results.gallery}};
  bool met = false;
  for (const auto& [name, result] : order) {
    SCOPED_TRACE(std::string(name));
    // Turns true at the source that meets the sign-out and stays true. For a WhatsApp case
    // iMessage must succeed, while WhatsApp and the gallery both report the sign-out, though the
    // gallery had no fault of its own.
    met = met || name == c.source;
    EXPECT_TRUE(result->attempted);
    if (!met) {
      EXPECT_TRUE(result->success) << result->error.value_or("");
      continue;
    }
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, std::string(kSignOutRunsText));
    EXPECT_EQ(result->error_kind, std::nullopt);
  }

  // The source that met the sign-out reports what the service holds from it, not nothing.
  const Json records = service_.records();
  // Adds up the records of one kind over the accounts the service knows. An account without that
  // source or kind counts as zero.
  const auto held = [&](std::string_view source, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& [email, account] : records["accounts"].items()) {
      if (account.contains(source) && account[source].contains(kind)) n += account[source][kind].size();
    }
    return n;
  };
  // A string_view makes the comparisons below go by characters; comparing the const char* with a
  // literal would compare addresses.
  const std::string_view met_source = c.source;
  if (met_source == "gallery") {
    EXPECT_EQ(results.gallery.media_uploaded.value_or(0), held("gallery", "photos"));
  } else {
    const SourceResult& r = met_source == "imessage" ? results.imessage : results.whatsapp;
    EXPECT_EQ(r.messages_synced, held(met_source, "messages"));
  }

  // Nothing was sent after the refresh that ended the session, and nothing was tried again.
  const auto requests = service_.requests();
  // The size stands for "not found", which the ASSERT_LT below rules out. The loop keeps the last
  // refresh, and that has to be the final request: at index 7, the list must hold exactly 8.
  std::size_t refresh_at = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (service_.relative_path(requests[i]) == "/v2/users/refresh") refresh_at = i;
  }
  ASSERT_LT(refresh_at, requests.size());
  EXPECT_EQ(requests.size(), refresh_at + 1) << service_.relative_path(requests.back());
  const TokenStepFailures after = token_step_failures(logs);
  EXPECT_EQ(after.retries, 0u);
  EXPECT_LE(after.batches, 1u);
  // The two prefixes are added together because one sign-out may stop one uploader, not one for
  // each message source.
  EXPECT_LE(logs.with_prefix("iMessage upload bailing without retry — signed out: ").size() +
                logs.with_prefix("WA upload bailing without retry — signed out: ").size(),
            1u);

  // What was not sent waits in its retry store, its retries untouched, or is sent again by the next run.
  EXPECT_EQ(test::query_int(db_, c.kept_sql), c.kept);
}

// Message cases look at the run_in_progress flag, which must still be 1 so that the next run picks
// the work up. Media cases expect three rows with retry_count 0, since a sign-out must not use up
// a retry. The gallery case lets one upload through first, so its check of what the service holds
// starts from a partly sent library.
INSTANTIATE_TEST_SUITE_P(
    EverySource, SignOutMidRun,
    ::testing::Values(
        SignOutCase{"imessage_messages", SyncMode::forward, "POST imessages/store/windows", 0, "imessage",
                    "SELECT run_in_progress FROM im_checkpoint WHERE id = 1", 1},
        SignOutCase{"imessage_attachments", SyncMode::forward, "POST imessages/media_upload/windows", 0, "imessage",
                    "SELECT COUNT(*) FROM failed_attachments WHERE state = 'failed' AND retry_count = 0 AND "
                    "error_message LIKE 'refresh_locked: %'",
                    3},
        SignOutCase{"imessage_backfill_attachments", SyncMode::backfill, "POST imessages/media_upload/windows", 0,
                    "imessage", "SELECT COUNT(*) FROM failed_attachments WHERE retry_count = 0", 3},
        SignOutCase{"whatsapp_messages", SyncMode::forward, "POST whatsapp/store", 0, "whatsapp",
                    "SELECT run_in_progress FROM wa_checkpoint WHERE id = 1", 1},
        SignOutCase{"whatsapp_media", SyncMode::forward, "POST whatsapp/media_upload", 0, "whatsapp",
                    "SELECT COUNT(*) FROM wa_failed_media WHERE retry_count = 0", 3},
        SignOutCase{"whatsapp_backfill_media", SyncMode::backfill, "POST whatsapp/media_upload", 0, "whatsapp",
                    "SELECT COUNT(*) FROM wa_failed_media WHERE retry_count = 0", 3},
        SignOutCase{"gallery_batch", SyncMode::forward, "POST gallery/upload_with_status", 1, "gallery",
                    "SELECT COUNT(*) FROM gallery_failed_media WHERE retry_count = 0", 3}),
    [](const ::testing::TestParamInfo<SignOutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::sync
