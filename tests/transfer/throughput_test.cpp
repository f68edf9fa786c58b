/*
 * Checks the byte and request counters behind upload throughput, the bodies that feed them and the
 * ticker that turns them into events. Wrapping a body adds its length to the in-flight count,
 * reading moves bytes from there to the sent count, and ending the request releases what is left.
 * The ticker samples these counters and reports a window every ten ticks after its first. Most
 * ticker tests drive it by hand through a manual clock and manual ticks, while the last one uses
 * real ticks and a real transfer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imessage/attachment_batches.h"
#include "support/event_capture.h"
#include "support/manual_ticks.h"
#include "support/service_fixture.h"
#include "support/temp_folder.h"
#include "time/clock.h"
#include "transfer/throughput.h"
#include "transfer/upload_file.h"

namespace qm::transfer {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The pattern repeats every 26 bytes, which does not divide the 65,536-byte piece size. The second
// piece starts with 'q' rather than 'a', so swapped or repeated pieces show up in a comparison.
std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

sys::UniqueFd write_file(const std::filesystem::path& path, const std::string& content) {
  // The stream is a temporary, so the content is flushed and the file closed before the next line
  // opens it for reading.
  std::ofstream(path, std::ios::binary) << content;
  return sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The live cases need the stand-in; the rest only the counters and a manual ticker.
class Throughput : public test::ServiceTest {
 protected:
  void start() {
    TickerOptions options;
    options.ticks = std::make_unique<test::ManualTicks>(ticks);
    options.clock = clock;
    ticker = throughput_ticker(sink, counters, std::move(options));
    // Waiting until the ticker thread is ready fixes the starting point: bytes added after start()
    // belong to a window, those added before do not.
    ticks->wait_until_waiting();
  }
  // One tick, `advance` after the previous one.
  void tick(std::chrono::milliseconds advance = 97ms) {
    // The clock moves before the tick is released, so the ticker reads the new time when it wakes.
    clock->advance(advance);
    ticks->tick();
  }

  std::shared_ptr<test::EventCapture> sink = std::make_shared<test::EventCapture>();
  std::shared_ptr<ThroughputCounters> counters = ThroughputCounters::create();
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>();
  std::shared_ptr<test::ManualTickState> ticks = std::make_shared<test::ManualTickState>();
  // Declared last and so destroyed first: the jthread stops and joins while the sink, counters,
  // clock and ticks it uses still exist.
  std::jthread ticker;
};

TEST_F(Throughput, BodyHandsOverPiecesAndCountsEach) {
  test::ScratchDir dir;
  // Two full pieces of 65,536 bytes and one byte more, so the short last piece is covered too.
  const std::string content = bytes_of(131'073);
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "bytes");
    // Hides the fixture's counters so that each round starts from zero.
    auto counters = ThroughputCounters::create();
    ThroughputRequest request = counters->begin_request();
    EXPECT_EQ(counters->active_requests.load(), 1u);
    ThroughputBody body =
        from_file ? ThroughputBody::wrap_file(request, write_file(dir.path() / "f", content), content.size())
                  : ThroughputBody::wrap_bytes(request, content);
    // The whole length counts as in flight from the wrapping on, before anything is read.
    EXPECT_EQ(counters->in_flight_bytes.load(), 131'073u);
    EXPECT_EQ(request.pending_bytes(), 131'073u);

    // Larger than the whole body, so the piece sizes seen below come from the body and not from
    // the buffer.
    std::vector<char> buf(200'000);
    std::string received;
    std::vector<std::size_t> pieces;
    for (;;) {
      const std::uint64_t sent_before = counters->bytes_sent.load();
      const std::uint64_t in_flight_before = counters->in_flight_bytes.load();
      auto got = body.read(buf);
      ASSERT_TRUE(got.has_value()) << got.error();
      if (*got == 0) break;
      pieces.push_back(*got);
      received.append(buf.data(), *got);
      // Each read moves exactly the bytes it returned from in flight to sent, so the sum of the
      // two stays the same.
      EXPECT_EQ(counters->bytes_sent.load(), sent_before + *got);
      EXPECT_EQ(counters->in_flight_bytes.load(), in_flight_before - *got);
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{65'536, 65'536, 1}));
    EXPECT_EQ(received, content);
    EXPECT_EQ(counters->in_flight_bytes.load(), 0u);

    // Through the client's view: the same state, rewound.
    net::StreamedData stream = body.stream();
    EXPECT_EQ(stream.length, 131'073u);
    ASSERT_TRUE(stream.rewind());
    auto again = stream.read(std::span<char>(buf.data(), 10));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(std::string(buf.data(), *again), content.substr(0, 10));
    request.end();
    EXPECT_EQ(counters->active_requests.load(), 0u);
  }
}

TEST_F(Throughput, EndingARequestReleasesWhatItStillHolds) {
  auto counters = ThroughputCounters::create();
  counters->in_flight_bytes = 0;
  {
    // The request ends with the scope while all 2,000 bytes are unread. They leave the in-flight
    // count without being counted as sent.
    ThroughputRequest unsent = counters->begin_request();
    ThroughputBody body = ThroughputBody::wrap_bytes(unsent, bytes_of(2'000));
    EXPECT_EQ(counters->in_flight_bytes.load(), 2'000u);
  }
  EXPECT_EQ(counters->in_flight_bytes.load(), 0u);
  EXPECT_EQ(counters->bytes_sent.load(), 0u);
  EXPECT_EQ(counters->active_requests.load(), 0u);

  // Held in an optional so that reset() can end this request while its body `a` lives on and is
  // read later.
  std::optional<ThroughputRequest> first(counters->begin_request());
  ThroughputRequest second = counters->begin_request();
  ThroughputBody a = ThroughputBody::wrap_bytes(*first, bytes_of(1'500));
  ThroughputBody b = ThroughputBody::wrap_bytes(second, bytes_of(2'500));
  EXPECT_EQ(counters->in_flight_bytes.load(), 4'000u);
  EXPECT_EQ(counters->active_requests.load(), 2u);
  first.reset();
  // Just the first request's 1,500 bytes go: 4,000 - 1,500 leaves the 2,500 of the second.
  EXPECT_EQ(counters->in_flight_bytes.load(), 2'500u);

  // A body read after its request ended still counts as sent, and takes nothing more off in-flight.
  std::vector<char> buf(4'096);
  ASSERT_EQ(a.read(buf).value_or(0), 1'500u);
  EXPECT_EQ(counters->bytes_sent.load(), 1'500u);
  EXPECT_EQ(counters->in_flight_bytes.load(), 2'500u);

  // Adds to the sent count alone: 1,500 + 7,000 = 8,500, with in flight unchanged.
  counters->add_sent_bytes(7'000);
  EXPECT_EQ(counters->bytes_sent.load(), 8'500u);
  EXPECT_EQ(counters->in_flight_bytes.load(), 2'500u);
}

TEST_F(Throughput, FileThatShrinksFailsTheRead) {
  test::ScratchDir dir;
  auto counters = ThroughputCounters::create();
  ThroughputRequest request = counters->begin_request();
  // The declared length of 70,000 is more than the 100 bytes on disk, as if the file had shrunk
  // after it was measured.
  ThroughputBody body = ThroughputBody::wrap_file(request, write_file(dir.path() / "f", bytes_of(100)), 70'000);
  std::vector<char> buf(100'000);
  auto first = body.read(buf);
  // The read fails as a whole instead of first handing over the 100 bytes that are there.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "file ended after 100 of 70000 bytes");
  EXPECT_EQ(body.error(), first.error());

  // A file that grew sends only the declared length.
  ThroughputBody grown = ThroughputBody::wrap_file(request, write_file(dir.path() / "g", bytes_of(500)), 300);
  EXPECT_EQ(grown.read(buf).value_or(0), 300u);
  // The fallback of 99 keeps a failed read from passing as the end of the body, which is 0.
  EXPECT_EQ(grown.read(buf).value_or(99), 0u);
}

// Whether one of this process's descriptors is open on `path`.
bool throughput_holds_open(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read. With an error code that gives an
    // empty path, which matches nothing, instead of an exception.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

TEST_F(Throughput, ACheckedFileIsOpenOnlyWhileItsBytesGo) {
  test::ScratchDir dir;
  const auto path = dir.path() / "f";
  const std::string content = bytes_of(131'073);
  (void)write_file(path, content);
  // Checking leaves no descriptor behind, and neither does wrapping below; the file is opened when
  // reading starts.
  auto checked = check_for_upload(path.string());
  ASSERT_TRUE(checked.has_value()) << checked.error().text;
  EXPECT_FALSE(throughput_holds_open(path));
  auto counters = ThroughputCounters::create();
  ThroughputRequest request = counters->begin_request();
  ThroughputBody body = ThroughputBody::wrap_checked_file(request, *checked);
  EXPECT_EQ(body.length(), 131'073u);
  EXPECT_EQ(counters->in_flight_bytes.load(), 131'073u);
  EXPECT_FALSE(throughput_holds_open(path));

  std::vector<char> buf(65'536);
  std::string received;
  // The second round shows that a rewound body opens the file again and sends the same bytes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    received.clear();
    for (;;) {
      auto got = body.read(buf);
      ASSERT_TRUE(got.has_value()) << got.error();
      if (*got == 0) break;
      received.append(buf.data(), *got);
      // Closed as soon as its last byte went.
      EXPECT_EQ(throughput_holds_open(path), received.size() < content.size());
    }
    EXPECT_EQ(received, content);
    EXPECT_TRUE(body.rewind());
    EXPECT_FALSE(throughput_holds_open(path));
  }

  // Another file under the path, or none, is not sent in its place.
  std::filesystem::rename(path, dir.path() / "old");
  const auto gone = body.read(buf);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "No such file or directory");
  (void)write_file(path, content);
  // Path, length and content equal those of the checked file, so the refusal rests on it being a
  // different file.
  ThroughputBody replaced = ThroughputBody::wrap_checked_file(request, *checked);
  const auto other = replaced.read(buf);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "the file was replaced after it was checked");
  EXPECT_EQ(replaced.error(), other.error());
  EXPECT_FALSE(throughput_holds_open(path));
}

TEST_F(Throughput, EmitsOneSamplePerTenTicksAfterTheFirst) {
  counters->add_sent_bytes(5'000);  // before the ticker: never counted
  start();
  tick(0ms);  // the first tick takes no sample
  std::optional<ThroughputRequest> busy;
  for (int i = 2; i <= 11; ++i) {
    if (i == 3) {
      // Begun before tick 3, so tick 2 still samples an idle state. The body goes out of scope at
      // once, but its 900 bytes stay in flight until the request ends.
      busy.emplace(counters->begin_request());
      ThroughputBody body = ThroughputBody::wrap_bytes(*busy, bytes_of(900));
      counters->add_sent_bytes(300);
    }
    if (i == 7) busy.reset();  // busy at the samples of ticks 3, 4, 5 and 6
    tick();
    if (i < 11) {
      EXPECT_TRUE(sink->named("sync-throughput").empty()) << "tick " << i;
    }
  }
  auto emitted = sink->named("sync-throughput");
  ASSERT_EQ(emitted.size(), 1u);
  // Ten advances of 97 ms: 970 ms; 4 busy samples of 10: 970 * 4 / 10 = 388.
  EXPECT_EQ(emitted[0].payload.dump(), R"({"deltaBytes":300,"elapsedMs":970,"busyMs":388,"inFlightBytes":900})");

  // A window without a request: nothing busy, nothing in flight.
  for (int i = 0; i < 10; ++i) tick(100ms);
  emitted = sink->named("sync-throughput");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].payload.dump(), R"({"deltaBytes":0,"elapsedMs":1000,"busyMs":0,"inFlightBytes":0})");
}

TEST_F(Throughput, BusyForAWholeWindowIsTheWholeWindowAndAFailingSinkIsIgnored) {
  sink->fail_with("gone");
  start();
  ThroughputRequest request = counters->begin_request();
  // The first tick and then ten more, which completes a window whose event the sink refuses.
  for (int i = 0; i < 11; ++i) tick();
  sink->fail_with(std::nullopt);
  for (int i = 0; i < 10; ++i) tick(101ms);
  const auto emitted = sink->named("sync-throughput");
  // The refused window is neither sent again nor merged into the next: elapsedMs is 10 * 101 =
  // 1010, not 970 + 1010 = 1980.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["elapsedMs"], 1010);
  EXPECT_EQ(emitted[0].payload["busyMs"], 1010);
  ticker.request_stop();
  ticker.join();
}

TEST_F(Throughput, IntervalTicksKeepAnAbsoluteSchedule) {
  auto clock = std::make_shared<time::ManualClock>();
  IntervalTicks ticks(clock, 100ms);
  const auto start = clock->now_mono();
  // An empty stop token can never request a stop, so these waits end by the schedule alone.
  EXPECT_TRUE(ticks.wait({}));  // at once
  EXPECT_EQ(clock->now_mono(), start);
  EXPECT_TRUE(ticks.wait({}));
  // Waiting on the manual clock moves it to the due time, so no real time passes.
  EXPECT_EQ(clock->now_mono(), start + 100ms);
  // The clock goes from 100 to 450 ms. The ticks due at 200, 300 and 400 return without moving it,
  // and the next one is due at 500.
  clock->advance(350ms);  // the ticker was held up: the missed ticks come at once
  EXPECT_TRUE(ticks.wait({}));
  EXPECT_TRUE(ticks.wait({}));
  EXPECT_TRUE(ticks.wait({}));
  EXPECT_EQ(clock->now_mono(), start + 450ms);
  EXPECT_TRUE(ticks.wait({}));
  EXPECT_EQ(clock->now_mono(), start + 500ms);  // back on the 100 ms grid
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ticks.wait(stop.get_token()));
}

TEST_F(Throughput, LiveBatchIsReportedByTheRealTicker) {
  // 8 MiB at 6 MiB per second takes about 1.3 s, longer than a window of ten 100 ms ticks, so the
  // transfer spreads over more than one window.
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  ASSERT_TRUE(service_.set_media_upload_script({{"throttle_bytes_per_s", 6 * 1024 * 1024}}));
  const std::filesystem::path path = scratch_.path() / "big.bin";
  write_file(path, bytes_of(kBytes));
  imessage::AttachmentUploadItem item;
  item.attachment_id = 1;
  item.file_path = path.string();
  item.filename = "big.bin";

  // Started before the upload: bytes sent ahead of the ticker would be missing from the sum below.
  std::jthread live = throughput_ticker(sink, counters);  // real 100 ms ticks
  const auto reply = imessage::send_attachment_batch(service_.url("imessages/media_upload/windows"), first_token_,
                                                     std::span(&item, 1), *http_, *counters);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // Two more windows: the second of them starts after the request ended.
  const std::size_t seen = sink->named("sync-throughput").size();
  ASSERT_TRUE(sink->wait_for("sync-throughput", seen + 2, 10s));
  live.request_stop();
  live.join();

  const auto emitted = sink->named("sync-throughput");
  std::uint64_t delta = 0;
  for (const auto& e : emitted) delta += e.payload["deltaBytes"].get<std::uint64_t>();
  // The windows together must add up to the file's size exactly, so no byte falls between two
  // windows, is counted twice or comes from anything but the file's content.
  EXPECT_EQ(delta, kBytes);
  EXPECT_EQ(emitted.back().payload["inFlightBytes"], 0);
  EXPECT_EQ(counters->in_flight_bytes.load(), 0u);
  EXPECT_EQ(counters->active_requests.load(), 0u);
}

}  // namespace
}  // namespace qm::transfer
