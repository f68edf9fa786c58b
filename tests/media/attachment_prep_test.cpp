/*
 * Drives the step that prepares image attachments before upload, for iMessage and WhatsApp lists,
 * mostly with real image files. A call walks the list, starts a job for each entry that has a
 * file, limits the running jobs by permits and writes the results back into the list. The tests
 * watch it through captured events and log lines, and put in their own processor where they must
 * count or hold jobs. Cancelling is tried before the walk, after it and during a wait for a
 * permit, each time comparing the list with an earlier snapshot.
 */
#include "imessage/attachment_processor.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_init.h"
#include "runtime/blocking_pool.h"
#include "support/event_capture.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "whatsapp/wa_image_adapter.h"

namespace fs = std::filesystem;
namespace fx = qm::test::media;
using qm::imessage::AttachmentDto;
using qm::media::ImageFormat;
using qm::media::ImageProcessingConfig;
using qm::whatsapp::WaMediaItem;

namespace {

using fx::kMiB;

// Wraps the real processor and records how many calls run at once. Each call waits (bounded, as a
// guard against a hang) until `target` calls run together or every expected call has begun, so
// that the limit is actually reached whenever the step allows it.
class ConcurrencyProbe {
 public:
  // With a target of 2 and six expected calls, an early call waits for a partner, and the expected
  // total frees a last call that has none.
  ConcurrencyProbe(int target, int expected_calls) : target_(target), expected_(expected_calls) {}

  // The returned function keeps a pointer to this probe, so the probe has to outlive every call
  // made through it.
  qm::media::ImageProcessorFn processor() {
    return [this](std::string_view src, std::string_view name, const ImageProcessingConfig& cfg) {
      {
        std::unique_lock lock(mu_);
        ++running_;
        ++started_;
        // The peak is updated on entry, under the lock that guards the count, because this is the
        // one place where the count grows.
        max_running_ = std::max(max_running_, running_);
        cv_.notify_all();
        // A call that wakes late may find its partner already finished and `running_` lowered
        // again, and then it waits on. `started_` never falls, so these waits end once all
        // expected calls have begun.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ >= target_ || started_ >= expected_; });
      }
      // The mutex is free during the conversion; held across it, it would make the calls take
      // turns.
      auto result = qm::media::process_image(src, name, cfg);
      std::lock_guard lock(mu_);
      --running_;
      return result;
    };
  }

  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int target_;
  const int expected_;
  int running_ = 0;
  int max_running_ = 0;
  int started_ = 0;
};

// Covers the path, type and position, the fields a finished job may change, so a test can show
// that a cancelled run left them as they were.
auto state_of(const std::vector<AttachmentDto>& list) {
  std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<double>,
                         std::optional<double>>>
      out;
  for (const auto& a : list) out.emplace_back(a.resolved_path, a.mime_type, a.latitude, a.longitude);
  return out;
}

class AttachmentPrep : public ::testing::Test {
 protected:
  void SetUp() override {
    // This PNG passes through unconverted, so many entries can share the one file without a job
    // changing it for another.
    small_ = scratch_.path() / "small.png";
    fx::write_file(small_, fx::encode(fx::pattern(32, 32), ImageFormat::Png));
  }

  fs::path file(const std::string& name) const { return scratch_.path() / name; }

  // A 1600 x 900 JPEG of at least 1 MiB: converted without resizing.
  fs::path convertible(const std::string& name) {
    fx::write_file(file(name), fx::pad(fx::encode(fx::pattern(1600, 900), ImageFormat::Jpeg), ImageFormat::Jpeg, kMiB));
    return file(name);
  }

  // A JPEG with a GPS position whose scan data is cut short.
  fs::path corrupt_with_gps(const std::string& name) {
    // Degrees, minutes and seconds are fractions: 51 + 30/60 gives 51.5, and 7/60 + 39/3600 gives
    // 0.1275, which W makes negative.
    const std::string exif = fx::exif_block({{"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 30/1 0/1"},
                                             {"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"},
                                             {"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 3900/100"},
                                             {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "W"}},
                                            fx::ByteOrder::little);
    const std::string full = fx::with_exif(fx::encode(fx::pattern(2000, 2000), ImageFormat::Jpeg, 98),
                                           ImageFormat::Jpeg, exif, 2000, 2000);
    // Dropping the last third leaves the EXIF block near the start whole, so the position stays
    // readable while the pixels fail to decode. The padding afterwards makes up for the lost size.
    std::string cut = full.substr(0, full.size() * 2 / 3);
    fx::write_file(file(name), fx::pad(cut, ImageFormat::Jpeg, kMiB));
    return file(name);
  }

  // Eight attachments: `first` and `second` (when given) at 0 and 1, small PNGs, and two without a file.
  std::vector<AttachmentDto> eight(std::optional<fs::path> first = {}, std::optional<fs::path> second = {}) {
    std::vector<AttachmentDto> list;
    for (int i = 0; i < 8; ++i) {
      AttachmentDto a;
      a.rowid = i + 1;
      a.filename = "IMG_" + std::to_string(i) + ".PNG";
      a.mime_type = "image/png";
      // Two entries without a path leave six jobs, while the totals in events and log lines still
      // say eight.
      if (i == 3 || i == 6) {
        a.resolved_path.reset();
      } else {
        a.resolved_path = small_.string();
      }
      list.push_back(a);
    }
    if (first) {
      list[0].resolved_path = first->string();
      list[0].filename = first->filename().string();
      // This spelling tells the outcomes apart: it survives when the original is kept, and becomes
      // image/jpeg when a converted copy takes its place.
      list[0].mime_type = "image/pjpeg";
    }
    if (second) {
      list[1].resolved_path = second->string();
      list[1].filename = second->filename().string();
      list[1].mime_type = "image/pjpeg";
    }
    return list;
  }

  // A default configuration has processing switched off, so tests that want conversion start here
  // and the others pass the default itself.
  static ImageProcessingConfig on() {
    ImageProcessingConfig cfg;
    cfg.enabled = true;
    return cfg;
  }

  qm::test::ScratchDir scratch_;
  fs::path small_;
};

TEST_F(AttachmentPrep, AtMostTwoJobsWithTwoPermits) {
  auto list = eight();
  auto events = std::make_shared<qm::test::EventCapture>();
  ConcurrencyProbe probe(2, 6);
  qm::media::PrepOptions options;
  options.permits = 2;
  options.processor = probe.processor();
  qm::runtime::CancellationToken cancel;
  ASSERT_TRUE(qm::imessage::process_attachments(events, list, on(), cancel, options).has_value());

  EXPECT_EQ(probe.calls(), 6);
  // Exactly two means that the limit holds and also that it is used; a run that took one job at a
  // time would fail here.
  EXPECT_EQ(probe.max_running(), 2);
  const auto progress = events->named("sync-progress");
  // One event at the start and one for each of the six jobs. Entries without a file count in the
  // total but send nothing, so the progress ends at 6/8.
  ASSERT_EQ(progress.size(), 7u);
  EXPECT_EQ(progress[0].payload.dump(),
            R"({"phase":"processing_images","done":0,"total":8,"phaseText":"Optimizing attachments · 0/8"})");
  std::vector<int> done;
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].payload["total"], 8);
    const int d = progress[i].payload["done"].get<int>();
    EXPECT_EQ(progress[i].payload["phaseText"], "Optimizing attachments · " + std::to_string(d) + "/8");
    done.push_back(d);
  }
  // Jobs finish in no fixed order, so the counts are sorted first. They must then be 1 to 6
  // without a gap or a repeat.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(AttachmentPrep, AppliesResultsAndPositions) {
  const fs::path corrupt = corrupt_with_gps("IMG_9.JPG");
  const fs::path good = convertible("IMG_8.JPG");
  auto list = eight(corrupt, good);
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  cap.set_filter("debug");
  qm::runtime::CancellationToken cancel;
  ASSERT_TRUE(qm::imessage::process_attachments(events, list, on(), cancel).has_value());

  // The corrupt file keeps its path and type but gets its position.
  EXPECT_EQ(list[0].resolved_path, corrupt.string());
  EXPECT_EQ(list[0].mime_type, "image/pjpeg");
  // Both optionals are asserted before they are read, since reading an empty one is undefined.
  ASSERT_TRUE(list[0].latitude && list[0].longitude);
  EXPECT_NEAR(*list[0].latitude, 51.5, 1e-12);
  EXPECT_NEAR(*list[0].longitude, -0.1275, 1e-12);
  const auto* warn = cap.find("image_processor returned Err; keeping original", "image_passthrough");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, qm::log::Level::warn);
  EXPECT_EQ(warn->field("path"), corrupt.string());
  EXPECT_EQ(warn->field("reason"), "HeicDecodeError");
  EXPECT_EQ(warn->field("pipeline"), "imessage");
  EXPECT_TRUE(warn->field("error")->starts_with("Decode " + corrupt.string())) << *warn->field("error");

  // The converted one points at its copy.
  EXPECT_EQ(list[1].resolved_path, file("IMG_8_optimized.jpg").string());
  EXPECT_EQ(list[1].mime_type, "image/jpeg");
  EXPECT_FALSE(list[1].latitude.has_value());
  EXPECT_EQ(list[2].resolved_path, small_.string());  // a passthrough changes nothing
  EXPECT_FALSE(list[3].resolved_path.has_value());

  const auto* summary = cap.find("iMessage attachments: EXIF GPS read (sent as latitude/longitude in the store payload)",
                                 "im_diag");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("attachments"), "8");
  EXPECT_EQ(summary->field("with_gps"), "1");

  const auto manifest = cap.find_all("pre-upload media manifest");
  // Six lines, because entries without a file are not listed. They describe the list after the
  // results are applied: the converted entry shows the copy's jpg, while the kept one still shows
  // its own JPG.
  ASSERT_EQ(manifest.size(), 6u);
  EXPECT_EQ(manifest[0].field("path"), corrupt.string());
  EXPECT_EQ(manifest[0].field("ext"), "JPG");  // as written
  EXPECT_EQ(manifest[0].field("mime"), "image/pjpeg");
  EXPECT_EQ(manifest[1].field("ext"), "jpg");
  EXPECT_EQ(manifest[1].field("pipeline"), "imessage");
}

TEST_F(AttachmentPrep, WhatsAppItemsGetTheCopyAndItsSize) {
  const fs::path good = convertible("staged_1.bin");
  std::vector<WaMediaItem> items(3);
  items[0].local_path = "Media/123@s.whatsapp.net/a/IMG-1.JPG";
  items[0].staged_path = good.string();
  // Neither made-up size fits its file. The 42 must give way to the size of the copy, and the 7
  // further down must stay, because a passthrough does not correct it.
  items[0].file_size = 42;
  items[1].local_path = "Media/x/sticker.png";
  items[1].staged_path = small_.string();
  items[1].file_size = 7;
  items[2].local_path = "Media/x/missing.jpg";
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  cap.set_filter("debug");
  qm::runtime::CancellationToken cancel;
  ASSERT_TRUE(qm::whatsapp::process_wa_media(events, items, on(), cancel).has_value());

  // The recorded path names the format: the staged copy's own name does not.
  EXPECT_EQ(items[0].staged_path, file("staged_1_optimized.jpg").string());
  EXPECT_EQ(items[0].file_size, static_cast<std::int64_t>(fs::file_size(file("staged_1_optimized.jpg"))));
  EXPECT_EQ(items[1].staged_path, small_.string());
  EXPECT_EQ(items[1].file_size, 7);
  EXPECT_FALSE(items[2].staged_path.has_value());

  const auto progress = events->named("wa-sync-progress");
  // The start event plus two jobs; the third item has no staged file and so no job, yet it counts
  // in the total.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].payload.dump(),
            R"({"phase":"processing_media","done":0,"total":3,"phaseText":"Optimizing media · 0/3"})");
  for (const auto& e : progress) {
    EXPECT_EQ(e.payload["phaseText"], "Optimizing media · " + std::to_string(e.payload["done"].get<int>()) + "/3");
  }
  // The WhatsApp run reports under its own event name and writes no GPS summary, so neither may
  // turn up here.
  EXPECT_TRUE(events->named("sync-progress").empty());
  EXPECT_EQ(cap.find("iMessage attachments: EXIF GPS read (sent as latitude/longitude in the store payload)"), nullptr);
  const auto manifest = cap.find_all("pre-upload media manifest");
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0].field("pipeline"), "whatsapp");
  EXPECT_FALSE(manifest[0].has_field("mime"));

  EXPECT_EQ(qm::whatsapp::wa_media_name(items[0]), "IMG-1.JPG");
  WaMediaItem bare;
  EXPECT_EQ(qm::whatsapp::wa_media_name(bare), "");
  // The byte 0xFF cannot occur in UTF-8. A recorded path that is not valid text gives an empty
  // name, just as a missing path does.
  bare.local_path = "Media/\xFF.jpg";
  EXPECT_EQ(qm::whatsapp::wa_media_name(bare), "");
}

TEST_F(AttachmentPrep, CancelBeforeTheCall) {
  auto list = eight();
  const auto before = state_of(list);
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  ConcurrencyProbe probe(1, 6);
  qm::media::PrepOptions options;
  options.processor = probe.processor();
  qm::runtime::CancellationToken cancel;
  // With the token cancelled up front, the walk stops before its first job: nothing is spawned,
  // the processor is not entered and the list keeps its values.
  cancel.cancel();
  const auto got = qm::imessage::process_attachments(events, list, on(), cancel, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, qm::error::ErrorKind::Cancelled);
  EXPECT_EQ(got.error().message, "image processing");
  const auto* line = cap.find("process_attachments: cancelled — stopping new image dispatch",
                              "media::attachment_processor");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, qm::log::Level::info);
  EXPECT_EQ(line->field("spawned"), "0");
  EXPECT_EQ(line->field("total"), "8");
  EXPECT_EQ(probe.calls(), 0);
  EXPECT_EQ(state_of(list), before);

  // The same cancelled token stops the WhatsApp call too, which has its own error message and log
  // target.
  std::vector<WaMediaItem> items(2);
  items[0].staged_path = small_.string();
  const auto wa = qm::whatsapp::process_wa_media(events, items, on(), cancel, options);
  ASSERT_FALSE(wa.has_value());
  EXPECT_EQ(wa.error().message, "WA image processing");
  EXPECT_NE(cap.find("process_wa_media: cancelled — stopping new image dispatch", "media::wa_image_adapter"), nullptr);
}

TEST_F(AttachmentPrep, CancelAfterTheLastDispatch) {
  const fs::path good = convertible("IMG_8.JPG");
  // The convertible first entry yields a result that would change the list, so the comparison at
  // the end can tell dropped results from applied ones.
  auto list = eight(good);
  const auto before = state_of(list);
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  qm::runtime::CancellationToken cancel;
  qm::media::PrepOptions options;
  // Every job has reported before the cancel, so nothing keeps running once the call returns; their
  // results are dropped all the same.
  options.after_walk = [&] {
    // Seven events are the start plus six jobs. The walk is over when this hook runs, so the line
    // about stopping dispatch must be absent. A failed assertion leaves the lambda alone, before
    // the cancel, and the checks after the call then fail.
    ASSERT_TRUE(events->wait_for("sync-progress", 7).has_value());
    cancel.cancel();
  };
  const auto got = qm::imessage::process_attachments(events, list, on(), cancel, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, qm::error::ErrorKind::Cancelled);
  EXPECT_EQ(got.error().message, "image processing");
  EXPECT_EQ(cap.find("process_attachments: cancelled — stopping new image dispatch"), nullptr);
  EXPECT_EQ(state_of(list), before);
}

TEST_F(AttachmentPrep, ProcessingOffStillReachesTheProcessor) {
  const fs::path corrupt = corrupt_with_gps("IMG_9.JPG");
  auto list = eight(corrupt);
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  // With a target of one the probe holds no call back; it just counts them.
  ConcurrencyProbe probe(1, 6);
  qm::media::PrepOptions options;
  options.processor = probe.processor();
  qm::runtime::CancellationToken cancel;
  ASSERT_TRUE(qm::imessage::process_attachments(events, list, ImageProcessingConfig{}, cancel, options).has_value());

  EXPECT_EQ(probe.calls(), 6);
  const auto off = cap.find_all("image processing disabled — converting HEIC only; other formats pass through");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].target, "image_passthrough");
  EXPECT_EQ(off[0].field("pipeline"), "imessage");
  EXPECT_EQ(off[0].field("attachments"), "8");
  // The corrupt file is among the six passthroughs: with processing off its broken pixels cause no
  // error.
  EXPECT_EQ(cap.count("image_processor passthrough"), 6u);
  EXPECT_TRUE(list[0].latitude.has_value());  // positions are read all the same
  EXPECT_EQ(list[0].resolved_path, corrupt.string());

  std::vector<WaMediaItem> items(2);
  items[0].staged_path = small_.string();
  // The iMessage run has logged the same text, so the capture is emptied to make sure the line
  // found next comes from the WhatsApp run.
  cap.clear();
  ASSERT_TRUE(qm::whatsapp::process_wa_media(events, items, ImageProcessingConfig{}, cancel).has_value());
  const auto* wa_off = cap.find("image processing disabled — converting HEIC only; other formats pass through");
  ASSERT_NE(wa_off, nullptr);
  EXPECT_EQ(wa_off->field("pipeline"), "whatsapp");
  EXPECT_EQ(wa_off->field("items"), "2");
}

// Processing is off here as well, yet an empty list brings neither the notice about that nor a
// start event.
TEST_F(AttachmentPrep, EmptyListDoesNothing) {
  std::vector<AttachmentDto> none;
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  qm::runtime::CancellationToken cancel;
  EXPECT_TRUE(qm::imessage::process_attachments(events, none, ImageProcessingConfig{}, cancel).has_value());
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(cap.size(), 0u);
}

TEST_F(AttachmentPrep, RealProcessorCount) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. Two available give two permits, sixteen give four.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const int available = CPU_COUNT(&set);
  const int want = std::min(4, available);
  ASSERT_EQ(qm::media::default_permit_count(), static_cast<std::size_t>(want));

  std::vector<AttachmentDto> list(8);
  for (auto& a : list) {
    a.filename = "x.png";
    a.resolved_path = small_.string();
  }
  auto events = std::make_shared<qm::test::EventCapture>();
  // All eight entries have a file and `permits` is left unset, so the peak reached is the default
  // limit itself.
  ConcurrencyProbe probe(want, 8);
  qm::media::PrepOptions options;
  options.processor = probe.processor();
  qm::runtime::CancellationToken cancel;
  ASSERT_TRUE(qm::imessage::process_attachments(events, list, on(), cancel, options).has_value());
  EXPECT_EQ(probe.max_running(), want) << available << " processors available";
}

// Whether thread `tid` of this process sleeps in a futex wait (a semaphore or condition wait).
bool prep_thread_in_futex_wait(pid_t tid) {
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream wchan(base + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("futex") != std::string::npos;
}

// The order matters: two jobs take both permits, the dispatcher waits for a third, the cancel
// arrives, one job is let go, and the call must then return while another is still held.
TEST_F(AttachmentPrep, CancelWhileWaitingForAPermit) {
  std::vector<AttachmentDto> list(9);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].rowid = static_cast<std::int64_t>(i);
    list[i].filename = "IMG_" + std::to_string(i) + ".PNG";
    list[i].resolved_path = small_.string();
  }
  const auto before = state_of(list);
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int exited = 0;
  int released = 0;
  qm::media::PrepOptions options;
  options.permits = 2;
  options.processor = [&](std::string_view src, std::string_view,
                          const ImageProcessingConfig&) -> qm::error::Result<qm::media::ProcessedImage> {
    std::unique_lock lock(mu);
    // Each job takes its number on entry and goes on once `released` exceeds it. A value of 1 lets
    // job 0 out and keeps job 1; a value of 9 is enough for all.
    const int me = entered++;
    cv.notify_all();
    cv.wait(lock, [&] { return released > me; });
    ++exited;
    cv.notify_all();
    return qm::media::ProcessedImage::passthrough(std::string(src), 1);
  };
  // A job that began before the cancel runs on after the call has returned, into the processor above:
  // the jobs run on a pool of this test's own, whose end waits for every one of them.
  std::optional<qm::runtime::BlockingPool> pool(
      std::in_place, qm::runtime::PoolOptions{.name = "prep-test", .core_threads = 2, .max_threads = 4});
  options.pool = &*pool;
  auto events = std::make_shared<qm::test::EventCapture>();
  qm::test::LogCapture cap;
  qm::runtime::CancellationToken cancel;
  std::atomic<pid_t> dispatcher{0};
  std::optional<qm::error::Result<void>> got;
  std::thread run([&] {
    dispatcher = gettid();
    got = qm::imessage::process_attachments(events, list, on(), cancel, options);
  });
  // Checked once the dispatcher is joined: a return while it runs would end the whole program.
  bool both_out = false;
  {
    std::unique_lock lock(mu);
    both_out = cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 2; });
  }
  // Both permits are out; the dispatcher blocks on the third. Seen asleep for a while, it is not in a
  // passing lock of the pool.
  for (int asleep = 0, polls = 0; both_out && asleep < 20 && polls < 20'000; ++polls) {
    asleep = prep_thread_in_futex_wait(dispatcher.load()) ? asleep + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Cancel before the release. The other way round, the dispatcher could use the freed permit and
  // already be waiting for a fourth one when the cancel arrived.
  cancel.cancel();
  {
    std::lock_guard lock(mu);
    released = 1;
  }
  cv.notify_all();
  // Job 1 is still held in the processor at this point, so the join also shows that a cancelled
  // call does not wait for running jobs.
  run.join();
  {
    std::lock_guard lock(mu);
    released = 9;
  }
  cv.notify_all();
  // Ending the pool waits for its jobs, so the gate has to be wide open by now or this would hang.
  pool.reset();
  ASSERT_TRUE(both_out);
  // With the pool gone the two counts are final, and every job that entered the processor has also
  // left it.
  EXPECT_EQ(exited, entered);
  // The outer optional tells whether the call finished at all, the inner result whether it
  // succeeded.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind, qm::error::ErrorKind::Cancelled);
  EXPECT_EQ(got->error().message, "image processing");
  const auto* line = cap.find("process_attachments: cancelled — stopping new image dispatch");
  ASSERT_NE(line, nullptr);
  // The dispatcher was already waiting for the third permit when the cancel came, so that job
  // still counts as spawned once job 0 leaves. The cancel takes effect before the fourth.
  EXPECT_EQ(line->field("spawned"), "3");
  EXPECT_EQ(line->field("total"), "9");
  EXPECT_EQ(state_of(list), before);
}

}  // namespace
