/*
 * Runs the gallery sync from a backup folder against a test service and checks what was sent,
 * stored, logged and announced. The fixture writes a photo library with picture files into a
 * backup, opens the sync's stores on the cache database and calls run_gallery_sync. The stores
 * outlive a run, so tests with two runs show how the records of the first steer the second. Where
 * answers are scripted for the batch path, the first entry of the queue goes to the handshake,
 * because handshake and photo batches post to the same address. The last group calls the
 * preparation steps directly, without a whole run.
 */
#include "gallery/gallery_sync_service.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "db/connection.h"
#include "support/backup_fixture.h"
#include "support/hooked_tokens.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/plist_builder.h"
#include "support/service_fixture.h"
#include "support/temp_folder.h"

namespace qm::gallery::sync_run_test {
namespace {

namespace fs = std::filesystem;
namespace fx = qm::test::media;
using Json = nlohmann::ordered_json;
using media::ImageFormat;

// The failed and synced stores are opened for this user, while the checkpoint store is opened
// without one.
constexpr const char* kUser = "user-ann";

// Padding to two digits keeps text order equal to number order, so A-02 sorts before A-10. Some
// queries below spell these ids out, such as 'A-01'.
std::string photo_id(int i) { return fmt::format("A-{:02}", i); }

class GalleryRunFixture : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    // Set for every test, so that expected lines can be looked up even when they are logged at
    // debug level.
    logs_.set_filter("debug");
  }

  // `on_device` photos with files (noisy JPEGs, each its own picture) and `in_icloud` without.
  void library(int on_device, int in_icloud, const std::string& name_format = "IMG_{:04}.JPG") {
    test::PhotosDbBuilder b;
    // Numbering runs on from the photos with files to those without: library(23, 4) gives A-01 to
    // A-23 a file, and A-24 to A-27 only a row in the library.
    for (int i = 1; i <= on_device + in_icloud; ++i) {
      // The format arrives as an argument, so fmt::runtime is needed to pass it without the
      // compile-time check. The default turns 1 into IMG_0001.JPG.
      const std::string name = fmt::format(fmt::runtime(name_format), i);
      // Creation times rise with the number, so an order by date is also the order of the ids,
      // which the batch checks rely on.
      b.asset({.uuid = photo_id(i), .created = 100.0 + i, .filename = name, .directory = "DCIM/100APPLE"});
      if (i <= on_device) {
        // The number seeds the noise. Equal pictures would have equal SHA-256 values, and the sync
        // drops content it already knows.
        backup_.add_file(test::BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name,
                         fx::encode(fx::noise_grey(96, 64, static_cast<std::uint32_t>(i)), ImageFormat::Jpeg, 95));
      }
    }
    backup_.place_photos(b.write(scratch_.path() / "Photos.sqlite"));
  }

  // Each call opens the stores anew on the same database file, so records of an earlier service
  // stay visible. A retry delay counts as chosen by the test only if it differs from the policy's
  // own wait; any other value is kept as given.
  std::shared_ptr<GallerySyncService> service(GallerySyncOptions options = {}, GalleryUploadOptions upload = {}) {
    const std::string db = db::cache_db_path().value();
    // The 20 s waits shrink to 1 ms unless a test asks for its own.
    if (options.retry_delay == transfer::kGalleryBatchPolicy.wait) options.retry_delay = std::chrono::milliseconds(1);
    return std::make_shared<GallerySyncService>(
        events_, std::make_shared<GalleryUploadService>(http_, service_.base_url(), auth_, session_, upload),
        GalleryFailedStore::open(db, kUser).value(), GallerySyncedStore::open(db, kUser).value(),
        GalleryCheckpointStore::open(db).value(), std::move(options));
  }

  // An absent selection means the whole library. With enabled false the original files are sent
  // unconverted, which the tests on HEIC names and on known content depend on.
  error::Result<GallerySyncOutcome> run(const GallerySyncService& s, bool enabled = true,
                                        const std::optional<GalleryIdSet>& selection = std::nullopt) {
    return run_gallery_sync(s, backup_.folder(), selection, std::nullopt, std::nullopt, enabled, token_);
  }

  // Only the number of parts separates a photo batch from the handshake on this path. A handshake
  // that grew beyond three parts would be counted as a batch and upset the checks below.
  std::vector<Json> batches() {
    std::vector<Json> out;
    for (auto& r : requests_to("/gallery/upload_with_status", "POST")) {
      if (r["parts"].size() > 3) out.push_back(r);
    }
    return out;
  }
  // Returns the first part of that name, and empty text if the part or its value is absent. For a
  // name that repeats within a request, such as asset_id, the caller must loop over the parts
  // itself.
  static std::string part(const Json& request, std::string_view name) {
    for (const auto& p : request["parts"]) {
      if (p["name"] == name) return p.value("value", "");
    }
    return "";
  }
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    for (const auto& e : events_->named("gallery-progress")) out.push_back(e.payload["phaseText"].get<std::string>());
    return out;
  }
  // Reads over a connection of its own, so it sees what the run has committed. The query must
  // yield a row: COUNT(*) does so even on an empty table, while a plain column select needs a
  // stored row.
  std::int64_t count_rows(const std::string& sql) {
    auto conn = db::open(db::cache_db_path().value(), "test").value();
    auto st = conn.prepare(sql).value();
    EXPECT_TRUE(st.step().value());
    return st.row().get<std::int64_t>(0).value();
  }
  // A folder that does not exist counts as empty, so the tests need not know whether a run has
  // created it.
  std::vector<fs::path> cache_files() {
    std::vector<fs::path> out;
    const auto dir = db::gallery_cache_dir();
    if (!dir || !fs::exists(*dir)) return out;
    for (const auto& e : fs::directory_iterator(*dir)) out.push_back(e.path());
    return out;
  }

  test::TempFolder temp_;
  test::BackupFixture backup_;
  test::LogCapture logs_;
  runtime::CancellationToken token_;
};

using GalleryRun = GalleryRunFixture;
using GalleryPrepare = GalleryRunFixture;

TEST_F(GalleryRun, UploadsTheNewCameraRollEndToEnd) {
  library(23, 4);
  const auto s = service();
  const auto outcome = run(*s);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The first three numbers are 23 uploaded, 27 in the run and 4 unresolved, the last being the
  // photos without a file. The closing log line is checked for the same 27 and 4 below.
  EXPECT_EQ(*outcome, (GallerySyncOutcome{23, 27, 4, 0, 0}));
  // Taken as soon as the run returns and compared again after a 300 ms pause, to show that no
  // throughput event is sent once the run is over.
  const std::size_t after_return = events_->named("sync-throughput").size();

  const auto progress = events_->named("gallery-progress");
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress[0].payload, (Json{{"phase", "reading_library"}, {"done", 0}, {"total", 0},
                                       {"phaseText", "Reading photos library"}}));
  EXPECT_EQ(progress[1].payload, (Json{{"phase", "processing_images"}, {"done", 0}, {"total", 23},
                                       {"phaseText", "Compressing 23 photos"}}));
  const auto texts = progress_texts();
  // Both ends count, 0/23 and 23/23, which makes 24 texts. Only their presence is checked, not
  // their order.
  for (int k = 0; k <= 23; ++k) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), fmt::format("Compressing photos · {}/23", k)), texts.end()) << k;
  }
  const auto uploading = std::find(texts.begin(), texts.end(), "Uploading 23 photos");
  ASSERT_NE(uploading, texts.end());
  // From the upload line on the exact sequence matters: batches of ten turn 23 photos into totals
  // of 10, 20 and 23.
  EXPECT_EQ(std::vector<std::string>(uploading + 1, texts.end()),
            (std::vector<std::string>{"Uploaded 10/23 photos", "Uploaded 20/23 photos", "Uploaded 23/23 photos",
                                      "Gallery sync complete · 23 uploaded, 0 pending retry"}));
  EXPECT_EQ(progress.back().payload["phase"], "complete");
  EXPECT_EQ(progress.back().payload["done"], 23);
  const auto fresh = events_->named("sync-already-sent");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].payload, (Json{{"source", "gallery"}, {"alreadySent", 0}}));
  const auto items = events_->named("gallery-item-batch");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].payload["uploadedAssets"], 10);
  // The asset count is a running total, while the id list covers just this batch, here the last
  // three photos.
  EXPECT_EQ(items[2].payload, (Json{{"totalAssets", 23}, {"uploadedAssets", 23},
                                    {"lastBatchAssetIds", {photo_id(21), photo_id(22), photo_id(23)}}}));

  EXPECT_EQ(requests_to("/data-sources/status", "GET").size(), 1u);
  const auto connects = requests_to("/gallery/upload", "POST");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(part(connects[0], "is_connected"), "true");
  EXPECT_EQ(requests_to("/gallery/sync-state", "GET").size(), 1u);
  const auto posts = requests_to("/gallery/upload_with_status", "POST");
  // One handshake, which announces the total, and three batches of 10, 10 and 3 photos.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(part(posts[0], "total_count"), "23");
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  // upload_count is a running total rather than the size of the batch. The second batch must not
  // claim completion yet; the third must.
  EXPECT_EQ(part(sent[0], "upload_count"), "10");
  EXPECT_EQ(part(sent[1], "upload_count"), "20");
  EXPECT_EQ(part(sent[2], "upload_count"), "23");
  EXPECT_NE(part(sent[1], "sync_progress"), "completed");
  EXPECT_EQ(part(sent[2], "sync_progress"), "completed");

  const Json uploads = service_.gallery_state()[kEmail]["uploads"];
  ASSERT_EQ(uploads.size(), 23u);
  auto conn = db::open(db::cache_db_path().value(), "test").value();
  auto st = conn.prepare("SELECT asset_id, sha256 FROM gallery_synced_assets").value();
  std::size_t rows = 0;
  while (st.step().value()) {
    ++rows;
    // Compares both sides by asset id: the hash kept locally has to be that of the file the
    // service received.
    EXPECT_EQ(uploads[st.row().get<std::string>(0).value()]["sha256"], st.row().get<std::string>(1).value());
  }
  // An empty table would pass the loop above unnoticed, so the rows are counted as well.
  EXPECT_EQ(rows, 23u);
  EXPECT_EQ(count_rows("SELECT last_photo_count FROM gallery_checkpoint"), 23);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media"), 0);
  // Prepared copies are removed once their photos are uploaded; after a failed batch they stay, as
  // a later test shows.
  EXPECT_TRUE(cache_files().empty());
  const auto* done = logs_.find("Gallery sync complete", "resync");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("photos_in_run"), "27");
  EXPECT_EQ(done->field("photos_unresolved"), "4");

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events_->named("sync-throughput").size(), after_return);

  {
    SCOPED_TRACE("a second run finds nothing to upload");
    // Events and requests are cleared but the stores are not, so the first run's records decide
    // what happens now.
    events_->clear();
    ASSERT_TRUE(service_.clear_requests());
    const auto again = run(*s);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, (GallerySyncOutcome{0, 27, 4, 0, 0}));
    // Of the 27 photos, 23 are dropped by asset id and 4 have no file. Nothing is left for the
    // hash check, hence its 0.
    EXPECT_NE(logs_.find("Gallery: nothing to upload — funnel: 27 parsed → 23 asset_id-skipped, 0 SHA-skipped, 4 "
                         "iCloud-only → 0 to upload"),
              nullptr);
    EXPECT_EQ(events_->named("gallery-progress").back().payload,
              (Json{{"phase", "complete"}, {"done", 0}, {"total", 0},
                    {"phaseText", "No photos available locally. 4 are in iCloud — disable iCloud Photos to sync them."}}));
    EXPECT_TRUE(requests_to("/gallery/upload_with_status", "POST").empty());
    // A run that sends nothing still writes the checkpoint, taking the stored count from 23 to 0.
    EXPECT_EQ(count_rows("SELECT last_photo_count FROM gallery_checkpoint"), 0);
    // The run says it continues: all 23 it would send went up before.
    EXPECT_EQ(events_->named("sync-already-sent").at(0).payload, (Json{{"source", "gallery"}, {"alreadySent", 23}}));
  }
  {
    SCOPED_TRACE("a selection of three");
    events_->clear();
    const auto picked = run(*s, true, GalleryIdSet{photo_id(1), photo_id(2), photo_id(3)});
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(events_->named("sync-already-sent").at(0).payload, (Json{{"source", "gallery"}, {"alreadySent", 3}}));
    // The library has 27 photos and three are picked, so 24 are dropped, among them the four
    // without files.
    EXPECT_NE(logs_.find("Gallery: selection filter applied (3 asset_ids in set, 24 dropped)"), nullptr);
    // The run holds the three picked photos, not the library they were picked from.
    EXPECT_EQ(*picked, (GallerySyncOutcome{0, 3, 0, 0, 0}));
  }
}

// A photo's only record of its size is its manifest entry: a file far larger than that (a sparse file
// of gigabytes in its place) is not sent, and is kept as failed with its reason, never retried.
TEST_F(GalleryRun, AFileFarLargerThanItsManifestEntryIsFailedNotSent) {
  library(3, 0);
  const auto entry = [&](int i) {
    return test::BackupFixture::file_id_for(test::BackupFixture::kCameraRollDomain,
                                            fmt::format("Media/DCIM/100APPLE/IMG_{:04}.JPG", i));
  };
  // Photo 1 gets an entry with its exact size, so a matching record is shown to pass next to the
  // mismatch given to photo 2.
  const auto true_size = static_cast<std::int64_t>(fs::file_size(backup_.blob(entry(1))));
  backup_.set_file_record(entry(1), test::archived_file_record(true_size));
  backup_.set_file_record(entry(2), test::archived_file_record(322'000));
  // Six times 2 to the power of 30 is 6442450944, the byte count expected in the stored message
  // below.
  fs::resize_file(backup_.blob(entry(2)), std::uintmax_t{6} << 30);
  const auto s = service();
  const auto outcome = run(*s);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The refused photo is counted as unresolved, in the third number, and not as pending retry.
  EXPECT_EQ(*outcome, (GallerySyncOutcome{2, 3, 1, 0, 0}));
  const Json uploads = service_.gallery_state()[kEmail]["uploads"];
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_FALSE(uploads.contains(photo_id(2)));
  // The doubled quote is SQL's way to write a single one inside text. A retry count of 3 or more
  // keeps the row out of later attempts, which the second run confirms by sending no batch.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media WHERE asset_id = '" + photo_id(2) +
                       "' AND retry_count >= 3 AND error_message = 'The backup''s file is 6442450944 bytes, far larger "
                       "than the 322000 bytes its manifest entry records; it was not uploaded'"),
            1);

  ASSERT_TRUE(service_.clear_requests());
  const auto again = run(*s);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, (GallerySyncOutcome{0, 3, 1, 0, 0}));
  EXPECT_TRUE(batches().empty());
}

TEST_F(GalleryRun, StatusDecidesTheConnectSignal) {
  library(1, 0);
  // checks is the number of status requests and connects that of connect signals; a null warn
  // means that no log line is looked for. Only a status of connected spares the signal: a failed
  // check leads to one anyway, and so does the normal answer that follows the 401.
  const struct {
    Json fault;
    std::size_t checks;
    std::size_t connects;
    const char* warn;
  } cases[] = {
      {{{"status", 200}, {"body", {{"gallery", {{"connected", true}}}}}}, 1, 0, nullptr},
      {{{"status", 500}, {"body", "boom"}},
       1,
       1,
       "Gallery: data-sources/status check failed — attempting connect signal anyway"},
      // A 401 is asked once more at once, after the session's refresh.
      {{{"status", 401}, {"body", {{"detail", "Token expired"}}}}, 2, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // The reset comes before the fault is queued, so that each case starts from a fresh service
    // and meets only its own answer.
    ASSERT_TRUE(service_.reset());
    sign_in_afresh();
    logs_.clear();
    ASSERT_TRUE(service_.push_fault("GET data-sources/status", c.fault));
    ASSERT_TRUE(run(*service()).has_value());
    EXPECT_EQ(requests_to("/data-sources/status", "GET").size(), c.checks);
    EXPECT_EQ(requests_to("/gallery/upload", "POST").size(), c.connects);
    if (c.warn) {
      EXPECT_NE(logs_.find(c.warn, "gallery_diag"), nullptr);
    }
  }
}

TEST_F(GalleryRun, ACancelledTokenEndsTheRunAtItsStart) {
  library(2, 0);
  token_.cancel();
  const auto outcome = run(*service());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(outcome.error().message, "gallery: start");
  const auto lines = logs_.find_all("Gallery sync: cancelled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("point"), "gallery: start");
  // Not even the status check has gone out, so the token is looked at before any network use.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(GalleryRun, FailedBatchesWaitForTheNextRunsRetryMode) {
  library(23, 4);
  // Two plain answers serve the handshake and the first batch, and the two 422 answers meet the
  // other batches. Ten photos are uploaded; 10 + 3 = 13 fail.
  ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status",
                                   Json::array({{{"delay_ms", 1}, {"times", 2}},
                                                {{"status", 422}, {"body", {{"detail", "bad"}}}, {"times", 2}}})));
  const auto s = service();
  const auto first = run(*s);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->photos_uploaded, 10u);
  EXPECT_EQ(first->photos_pending_retry, 13u);
  EXPECT_EQ(logs_.count("Gallery batch: permanent error — not retrying (batch goes to the retry queue)"), 2u);
  // A 422 is final for the run: the batch is saved for later without a second attempt.
  EXPECT_EQ(logs_.count("Gallery batch: attempt failed; retrying"), 0u);
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  // The third batch reports the 10 confirmed photos plus its own 3. The ten of the failed second
  // batch are left out, so the figure is 13 and not 23.
  EXPECT_EQ(part(sent[2], "upload_count"), "13");
  EXPECT_EQ(part(sent[2], "sync_progress"), "completed");
  const auto texts = progress_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "Saved 13 photos for retry on next sync");
  EXPECT_EQ(texts.back(), "Gallery sync complete · 10 uploaded, 13 pending retry");
  // Being saved does not use up a retry, so the count starts at 0.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media WHERE retry_count = 0 AND error_message = "
                       "'Gallery batch upload exhausted retries'"),
            13);
  // One prepared copy per failed photo is kept, so the next run can send it without compressing
  // again.
  EXPECT_EQ(cache_files().size(), 13u);

  events_->clear();
  ASSERT_TRUE(service_.clear_requests());
  logs_.clear();
  const auto second = run(*s);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->photos_uploaded, 13u);
  EXPECT_NE(logs_.find("Gallery: entering retry mode (failed_media has rows for this backup)"), nullptr);
  // The third text already says 13/13, because the kept copies count as done from the start.
  EXPECT_EQ(progress_texts()[2], "Compressing photos · 13/13");
  EXPECT_EQ(logs_.count("Gallery compress complete"), 0u);
  EXPECT_EQ(part(requests_to("/gallery/upload_with_status", "POST")[0], "total_count"), "13");
  const auto retried = batches();
  ASSERT_EQ(retried.size(), 2u);
  // The running total starts afresh in the retry run and covers only the 13 saved photos.
  EXPECT_EQ(part(retried[0], "upload_count"), "10");
  EXPECT_EQ(part(retried[1], "upload_count"), "13");
  EXPECT_EQ(part(retried[1], "sync_progress"), "completed");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media"), 0);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(GalleryRun, RetriedOriginalKeepsItsOwnTypeWithTheSwitchOff) {
  // The helper writes JPEG bytes whatever the name says, so the HEIC type expected below comes
  // from the file name.
  library(1, 0, "IMG_{:04}.HEIC");
  ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status",
                                   Json::array({{{"delay_ms", 1}}, {{"status", 422}, {"body", "no"}}})));
  const auto s = service();
  // The first run fails on the 422 and saves the photo. The second finds the queue used up and
  // sends it again.
  ASSERT_TRUE(run(*s, false).has_value());
  ASSERT_TRUE(run(*s, false).has_value());
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  const Json& file = sent[1]["parts"][0];
  EXPECT_EQ(file["filename"], "IMG_0001.heic");
  EXPECT_EQ(file["content_type"], "image/heic");
  const auto blob =
      backup_.blob(test::BackupFixture::file_id_for("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC"));
  // With the switch off the uploaded file is the backup's own, so the clean-up after an upload
  // must not delete it.
  EXPECT_TRUE(fs::exists(blob));
}

TEST_F(GalleryRun, BatchAttemptsAreRetriedWithinFour) {
  library(3, 0);
  // requests includes the first attempt, while warns counts only the logged failures. Three 502
  // answers followed by a success make 4 requests and 3 warnings. A 401 is repeated after a
  // session refresh without counting as a failed attempt: 2 requests, no warning.
  const struct {
    Json faults;
    std::size_t requests;
    std::size_t warns;
  } cases[] = {
      {Json::array({{{"status", 502}, {"body", "x"}, {"times", 3}}}), 4, 3},
      {Json::array({{{"status", 408}, {"body", "x"}}}), 2, 1},
      {Json::array({{{"status", 429}, {"body", "x"}}}), 2, 1},
      {Json::array({{{"status", 401}, {"body", {{"detail", "Token expired"}}}}}), 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    // The handshake goes first: give it a normal answer ahead of the batch's faults.
    ASSERT_TRUE(service_.reset());
    sign_in_afresh();
    logs_.clear();
    Json queue = Json::array({{{"delay_ms", 1}}});
    for (const auto& f : c.faults) queue.push_back(f);
    ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status", queue));
    const auto outcome = run(*service());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    // Every case expects all three photos again: with the service reset, uploads from the case
    // before no longer hold them back.
    EXPECT_EQ(outcome->photos_uploaded, 3u);
    EXPECT_EQ(batches().size(), c.requests);
    const auto warns = logs_.find_all("Gallery batch: attempt failed; retrying");
    ASSERT_EQ(warns.size(), c.warns);
    for (std::size_t k = 0; k < warns.size(); ++k) {
      // Attempts are numbered from 1, so the first warning belongs to the first request.
      EXPECT_EQ(warns[k].field("attempt"), std::to_string(k + 1));
      EXPECT_EQ(warns[k].field("max_attempts"), "4");
    }
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media"), 0);
  }
}

TEST_F(GalleryRun, PhotosTheAnswerDoesNotListAreNotSynced) {
  library(3, 0);
  const Json listed = Json::array({{{"id", 1}, {"asset_id", photo_id(2)}, {"s3_uri", "s3://b/2"}}});
  // The answer claims success but names one of the three photos. The list, not the flag, decides
  // what is recorded as synced and what is kept for retry.
  ASSERT_TRUE(service_.push_faults(
      "POST gallery/upload_with_status",
      Json::array({{{"delay_ms", 1}},
                   {{"status", 200}, {"body", Json{{"success", true}, {"data", listed}, {"message", "ok"}}.dump()}}})));
  const auto s = service();
  const auto first = run(*s);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->photos_uploaded, 1u);
  EXPECT_EQ(first->photos_pending_retry, 2u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_synced_assets"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media WHERE asset_id IN ('A-01', 'A-03') AND error_message "
                       "= 'The service''s answer to its batch did not list this photo'"),
            2);
  const auto items = events_->named("gallery-item-batch");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload["lastBatchAssetIds"], Json::array({photo_id(2)}));
  EXPECT_EQ(items[0].payload["uploadedAssets"], 1);

  // The service holds what it listed (the scripted answer stood in for its store).
  ASSERT_TRUE(service_.set_gallery_state(kEmail, {{"asset_ids", Json::array({photo_id(2)})}}));
  ASSERT_TRUE(service_.clear_requests());
  const auto second = run(*s);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->photos_uploaded, 2u);
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  // Collected by hand because asset_id occurs once per photo, and part() would return only the
  // first.
  std::vector<std::string> ids;
  for (const auto& p : sent[0]["parts"]) {
    if (p["name"] == "asset_id") ids.push_back(p["value"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{photo_id(1), photo_id(3)}));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media"), 0);
}

TEST_F(GalleryRun, LostNetworkSavesEveryUnsentPhoto) {
  library(23, 0);
  // The two quick answers go to the handshake and the first batch. The four slow ones take 1500 ms
  // against a timeout of 300 ms, so all four attempts of the second batch time out, with three
  // retries logged between them.
  ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status",
                                   Json::array({{{"delay_ms", 1}, {"times", 2}}, {{"delay_ms", 1500}, {"times", 4}}})));
  const auto s = service({}, {.upload_timeout = std::chrono::milliseconds(300)});
  const auto outcome = run(*s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "net.lost");
  EXPECT_FALSE(outcome.error().status.has_value());
  EXPECT_EQ(outcome.error().message,
            "Network lost: 1 consecutive transport failures (last error: The connection timed out. Check your internet "
            "and try again.)");
  EXPECT_EQ(logs_.count("Gallery batch: attempt failed; retrying"), 3u);
  const auto* line = logs_.find("Gallery batch: transport failure recorded");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("batch_index"), "2");
  // Failures are counted per batch, not per attempt: four timeouts in a row make one, which
  // already reaches the threshold of 1.
  EXPECT_EQ(line->field("consecutive"), "1");
  EXPECT_EQ(line->field("threshold"), "1");
  EXPECT_NE(logs_.find("Gallery: aborting run — network appears lost"), nullptr);
  const auto lost = events_->named("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, (Json{{"source", "gallery"}, {"consecutiveTransportFailures", 1}, {"threshold", 1}}));
  // The ten photos of the batch that timed out and the three of the batch that was never tried are
  // saved alike.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media WHERE error_message LIKE '%timed out%'"), 13);
  // A run cut short must not look finished: no complete phase is announced and no checkpoint is
  // stored.
  for (const auto& e : events_->named("gallery-progress")) EXPECT_NE(e.payload["phase"], "complete");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_checkpoint"), 0);
}

TEST_F(GalleryRun, ASignOutEndsTheRunAndSavesEveryUnsentPhoto) {
  library(35, 0);
  // The second batch meets a 401 that no refresh can mend: the account service ends the session.
  ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status",
                                   Json::array({{{"delay_ms", 1}, {"times", 2}}, {{"status", 401}, {"body", "x"}}})));
  // The refresh that follows the 401 is refused too, so the session ends instead of being renewed.
  ASSERT_TRUE(service_.push_fault("v2/users/refresh", {{"status", 401}, {"body", {{"detail", "revoked"}}}}));
  auto upload = std::make_shared<GalleryUploadService>(http_, service_.base_url(), auth_, session_);
  // Wraps the upload's own token source and then takes its place, so that each request for a token
  // can be observed. This has to be done before the sync service is built, which is why service()
  // is not used here.
  auto tokens = std::make_shared<test::HookedTokens>(upload->tokens);
  std::size_t asked_signed_out = 0;
  // Counts only the requests made when no session is left, which shows whether the run keeps
  // trying after the sign-out.
  tokens->on_token = [&](std::size_t) { asked_signed_out += session_->has_session() ? 0 : 1; };
  upload->tokens = tokens;
  const std::string db = db::cache_db_path().value();
  GallerySyncOptions options;
  options.retry_delay = std::chrono::milliseconds(1);
  const GallerySyncService s(events_, upload, GalleryFailedStore::open(db, kUser).value(),
                             GallerySyncedStore::open(db, kUser).value(), GalleryCheckpointStore::open(db).value(),
                             std::move(options));

  const auto outcome = run(s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            error::AppError::auth(error::codes::auth_no_session, "ensure_valid_token: No active session"));
  EXPECT_EQ(events_->named("auth://session-expired").size(), 1u);
  // One attempt met the ended session; no batch was tried again and nothing was sent after the 401.
  EXPECT_EQ(asked_signed_out, 1u);
  EXPECT_EQ(logs_.count("Gallery batch: attempt failed; retrying"), 0u);
  // The handshake, the first batch and the one that met the 401.
  EXPECT_EQ(requests_to("/gallery/upload_with_status", "POST").size(), 3u);
  EXPECT_EQ(requests_to("/v2/users/refresh").size(), 1u);
  EXPECT_NE(logs_.find("Gallery: aborting run — signed out"), nullptr);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media WHERE error_message = "
                       "'ensure_valid_token: No active session' AND retry_count = 0"),
            25);
  // 35 photos less the ten uploaded leave 25: ten from the refused batch and fifteen not yet sent.
  // Counting again without a condition shows that no row has another reason or retry count.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media"), 25);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_checkpoint"), 0);
}

TEST_F(GalleryRun, CancellingTheRetryWaitSavesTheUnsentPhotos) {
  library(23, 0);
  ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status",
                                   Json::array({{{"delay_ms", 1}}, {{"status", 502}, {"body", "x"}}})));
  GallerySyncOptions options;
  // Far longer than the test should take, so it ends soon only if cancelling breaks the wait off.
  options.retry_delay = std::chrono::minutes(10);
  const auto s = service(std::move(options));
  // Cancels only after the warning has been logged, so that the token falls into the wait and not
  // into the work before it. The text must match the logged one, since the loop waits for it. The
  // jthread joins by itself when the test ends.
  std::jthread canceller([this] {
    while (logs_.count("Gallery batch: attempt failed; retrying") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    token_.cancel();
  });
  const auto outcome = run(*s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "cancelled: gallery batch retry sleep");
  // The first batch was still unconfirmed, so all 23 photos are saved, with the cancellation as
  // their reason.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media WHERE error_message = "
                       "'cancelled: gallery batch retry sleep'"),
            23);
}

TEST_F(GalleryRun, ContentAlreadyUploadedUnderOtherIdsIsDropped) {
  library(14, 0);
  const auto s = service();
  // The local store knows five of the pictures under other asset ids.
  std::vector<GallerySyncedPair> known;
  for (int i = 1; i <= 5; ++i) {
    const auto blob = backup_.blob(test::BackupFixture::file_id_for(
        "CameraRollDomain", fmt::format("Media/DCIM/100APPLE/IMG_{:04}.JPG", i)));
    // Each pair holds the hash first, then the asset id. The hash is taken from the untouched
    // backup file.
    known.push_back({hash_file_sha256(blob.string()).value(), fmt::format("OLD-{}", i)});
  }
  ASSERT_TRUE(s->synced.record_uploaded(known).has_value());
  // With the service's own list unavailable, only the local store can tell the run which content
  // is known.
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"status", 502}, {"body", "x"}}));
  // Compression is off, so the hashes compared are those of the original files recorded above; a
  // converted copy would have another hash.
  const auto outcome = run(*s, false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto* line = logs_.find("Gallery: SHA dedup filter dropped already-on-server photos");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("sha_skipped"), "5");
  // 14 photos less 5 known ones leave 9. The announced total, the batch and the last progress
  // event all use this reduced figure.
  EXPECT_EQ(line->field("remaining"), "9");
  EXPECT_EQ(part(requests_to("/gallery/upload_with_status", "POST")[0], "total_count"), "9");
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(part(sent[0], "upload_count"), "9");
  EXPECT_EQ(part(sent[0], "sync_progress"), "completed");
  EXPECT_EQ(events_->named("gallery-progress").back().payload["total"], 9);
  // The dropped photos are now recorded under their own ids too, beside the OLD ones, so that a
  // later run can skip them by asset id.
  EXPECT_EQ(
      count_rows("SELECT COUNT(*) FROM gallery_synced_assets WHERE asset_id IN ('A-01','A-02','A-03','A-04','A-05')"),
      5);
}

TEST_F(GalleryRun, CopiesOfTwoBackupsNeverMix) {
  // Both backups give the same manifest identifier to different pictures.
  library(1, 0);
  // The identifier is worked out from domain and path, so the same file name in a second backup
  // yields the same one. Copies named by it alone would collide.
  test::BackupFixture other;
  test::PhotosDbBuilder b;
  b.asset({.uuid = "B-01", .created = 100.0, .filename = "IMG_0001.JPG", .directory = "DCIM/100APPLE"});
  other.add_file(test::BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/IMG_0001.JPG",
                 fx::encode(fx::noise_grey(96, 64, 999), ImageFormat::Jpeg, 95));
  other.place_photos(b.write(scratch_.path() / "Photos2.sqlite"));
  // The first backup's only batch is refused, which leaves its prepared copy in the cache for the
  // second run to trip over.
  ASSERT_TRUE(service_.push_faults("POST gallery/upload_with_status",
                                   Json::array({{{"delay_ms", 1}}, {{"status", 422}, {"body", "no"}}})));
  const auto s = service();
  ASSERT_TRUE(run(*s).has_value());
  ASSERT_EQ(cache_files().size(), 1u);
  // Called directly because the run helper is tied to the fixture's own backup.
  ASSERT_TRUE(run_gallery_sync(*s, other.folder(), std::nullopt, std::nullopt, std::nullopt, true, token_).has_value());
  const Json uploads = service_.gallery_state()[kEmail]["uploads"];
  ASSERT_TRUE(uploads.contains("B-01"));
  // The first backup's copy is still waiting; the second one's was uploaded and removed.
  const auto left = cache_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(uploads["B-01"]["sha256"], hash_file_sha256(left[0].string()).value());
  GalleryCompressConfig own;
  own.out_dir = scratch_.path() / "own";
  own.enabled = true;
  const auto blob =
      other.blob(test::BackupFixture::file_id_for("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG"));
  // Compresses the second backup's picture separately, in a folder of its own. Equal hashes then
  // prove that the uploaded bytes came from that picture; this needs compression to give the same
  // bytes for the same input.
  const auto copy = compress_photo(blob.string(), "IMG_0001.JPG", own);
  ASSERT_TRUE(copy.has_value() && copy->converted);
  EXPECT_EQ(uploads["B-01"]["sha256"], hash_file_sha256(copy->path).value());
}

// ---- preparation

TEST_F(GalleryPrepare, WorkersAreCappedAtFour) {
  library(8, 0);
  // A parallelism of 2 is used as it is, while 16 is cut to 4. Eight photos are enough to keep
  // four workers busy at once.
  for (const auto& [parallelism, cap] : {std::pair<std::size_t, int>{2, 2}, {16, 4}}) {
    SCOPED_TRACE(parallelism);
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    GallerySyncOptions options;
    options.parallelism = parallelism;
    options.compressor = [&](std::string_view src, std::string_view name, const GalleryCompressConfig& cfg) {
      const int n = ++now;
      int seen = peak.load();
      // Raises the peak only if this count is higher. A failed exchange reloads seen with the
      // current peak, so the condition is tested again against what another worker has just
      // stored.
      while (n > seen && !peak.compare_exchange_weak(seen, n)) {
      }
      // The pause makes the calls overlap; quick ones could finish before the next starts, and the
      // peak would stay below the cap.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --now;
      return compress_photo(src, name, cfg);
    };
    // Read again for each case, because processing may replace the file paths in the list.
    auto photos = gallery_parser::extract_assets(backup_.folder()).value();
    GalleryCompressConfig cfg;
    cfg.out_dir = db::gallery_cache_dir();
    cfg.enabled = true;
    ASSERT_TRUE(process_gallery_images(photos, {}, cfg, *service(std::move(options)), token_).has_value());
    EXPECT_EQ(peak.load(), cap);
  }
}

TEST_F(GalleryPrepare, RetryPhotosCountFirstAndEveryHashMatchesTheSentFile) {
  library(8, 0);
  auto photos = gallery_parser::extract_assets(backup_.folder()).value();
  // Three photos come back from the retry store: already prepared, one with its stored hash.
  GalleryIdSet already{photos[0].asset_id, photos[1].asset_id, photos[2].asset_id};
  // Not a real digest of the file, so finding it unchanged at the end proves that a stored hash is
  // not computed again.
  photos[0].sha256 = std::string(64, 'a');
  // A corrupt file and a location only the EXIF knows.
  fx::write_file(*photos[3].file_path, "\xFF\xD8\xFF\xE0 broken");
  // 51 degrees and 30 minutes north are 51 + 30/60 = 51.5. The western 0 degrees and 7 minutes
  // become -7/60, about -0.117, as west is negative.
  const std::string gps = fx::exif_block({{"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"},
                                          {"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 30/1 0/1"},
                                          {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "W"},
                                          {"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 0/1"}},
                                         fx::ByteOrder::big);
  fx::write_file(*photos[4].file_path, fx::with_exif(fx::encode(fx::noise_grey(96, 64, 4), ImageFormat::Jpeg, 95),
                                                     ImageFormat::Jpeg, gps, 96, 64));
  const auto before = photos;
  std::atomic<int> calls{0};
  GallerySyncOptions options;
  options.compressor = [&](std::string_view src, std::string_view name, const GalleryCompressConfig& cfg) {
    ++calls;
    return compress_photo(src, name, cfg);
  };
  const auto s = service(std::move(options));
  GalleryCompressConfig cfg;
  cfg.out_dir = db::gallery_cache_dir();
  cfg.enabled = true;
  ASSERT_TRUE(process_gallery_images(photos, already, cfg, *s, token_).has_value());
  // Hashing has to follow image processing, which can point file_path at a converted copy. Done
  // earlier, the hash would describe the original and not the file that is sent.
  ASSERT_TRUE(hash_assets_sha256(photos, *s, token_).has_value());
  // Eight photos less the three already prepared ones.
  EXPECT_EQ(calls.load(), 5);
  const auto texts = progress_texts();
  // The three prepared photos count as done before any work starts. The count still reaches 8/8,
  // as a photo that cannot be compressed is finished too.
  EXPECT_EQ(texts.front(), "Compressing photos · 3/8");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Compressing photos · 8/8"), texts.end());
  EXPECT_EQ(photos[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(photos[1].file_path, before[1].file_path);

  const auto* failed = logs_.find("Gallery image compression failed — uploading original");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->field("asset_id"), photos[3].asset_id);
  // The broken file is not dropped: its path stays on the original, and its size is filled in from
  // that file.
  EXPECT_EQ(photos[3].file_path, before[3].file_path);
  EXPECT_EQ(photos[3].file_size, fs::file_size(*before[3].file_path));
  ASSERT_TRUE(photos[4].latitude.has_value());
  EXPECT_NEAR(*photos[4].latitude, 51.5, 1e-9);
  EXPECT_NEAR(*photos[4].longitude, -7.0 / 60.0, 1e-9);
  // Starts at 1 because the first photo keeps its stored value, which is no digest of its file.
  for (std::size_t k = 1; k < photos.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(photos[k].sha256.has_value());
    // The digest of what is uploaded, computed the way sha256sum does.
    const auto out = fx::read_file(*photos[k].file_path);
    EXPECT_EQ(*photos[k].sha256, hash_file_sha256(*photos[k].file_path).value());
    EXPECT_EQ(photos[k].sha256->size(), 64u);
    EXPECT_FALSE(out.empty());
  }
}

TEST_F(GalleryPrepare, CancelDuringDispatchChangesNothing) {
  library(6, 0);
  auto photos = gallery_parser::extract_assets(backup_.folder()).value();
  const auto before = photos;
  GallerySyncOptions options;
  // With a single worker the first call cancels while other photos are still waiting to be handed
  // out.
  options.parallelism = 1;
  options.compressor = [&](std::string_view src, std::string_view name, const GalleryCompressConfig& cfg) {
    // Cancels and then still returns its result, so the check on the list below also covers work
    // that was finished after the cancellation.
    token_.cancel();
    return compress_photo(src, name, cfg);
  };
  GalleryCompressConfig cfg;
  cfg.out_dir = db::gallery_cache_dir();
  cfg.enabled = true;
  const auto done = process_gallery_images(photos, {}, cfg, *service(std::move(options)), token_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "cancelled: gallery: cancelled mid image-processing");
  const auto* line = logs_.find("process_gallery_images: cancelled — stopping new dispatch");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->has_field("spawned"));
  // The results are applied all or not at all: even the photo that was compressed keeps its old
  // path and fields.
  EXPECT_EQ(photos, before);
  // A run cancelled during preparation saves nothing.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM gallery_failed_media"), 0);
}

}  // namespace
}  // namespace qm::gallery::sync_run_test
