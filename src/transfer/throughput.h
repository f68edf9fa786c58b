#pragma once
// Upload throughput: the counters every upload request of one API client updates, the counting
// request body that hands file bytes to the HTTP client, and the ticker that turns the counters into
// "sync-throughput" events about once a second.
//
//   auto counters = ThroughputCounters::create();
//   ThroughputRequest request = counters->begin_request();     // one per batch or attempt
//   ThroughputBody body = ThroughputBody::wrap_file(request, std::move(fd), size);
//   form.add_file("files", name, type, body.stream());
//   ...send...                                                  // request ends when dropped
//   std::jthread ticker = throughput_ticker(events, counters);  // stopped through its stop token
//
// Invariant once every operation has returned: `in_flight_bytes` is the sum of the pending bytes of
// the requests in progress and `active_requests` their number. Every update is one sequentially
// consistent atomic operation; nothing takes a lock. A body keeps its own handles of the counters and
// of its request's pending count, so it stays valid (and keeps counting sent bytes) after its request
// has ended; what it then takes off `in_flight_bytes` is bounded by what the request still held.
//
// Thread-safety: counters, requests and bodies may be used from any thread; one body is read by one
// thread at a time (the HTTP client's).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "net/request.h"
#include "runtime/event_sink.h"
#include "sys/unique_fd.h"
#include "time/clock.h"
#include "transfer/upload_file.h"

namespace qm::transfer {

inline constexpr std::size_t kThroughputPieceBytes = 65'536;
inline constexpr std::chrono::milliseconds kThroughputTick{100};
inline constexpr std::uint32_t kThroughputWindow = 10;  // samples per event
inline constexpr std::string_view kThroughputEvent = "sync-throughput";

class ThroughputRequest;

class ThroughputCounters : public std::enable_shared_from_this<ThroughputCounters> {
 public:
  // All three counters at 0.
  static std::shared_ptr<ThroughputCounters> create();
  ThroughputCounters(const ThroughputCounters&) = delete;
  ThroughputCounters& operator=(const ThroughputCounters&) = delete;

  std::atomic<std::uint64_t> bytes_sent{0};       // handed to the HTTP client; only grows
  std::atomic<std::uint64_t> active_requests{0};  // upload requests in progress
  std::atomic<std::uint64_t> in_flight_bytes{0};  // wrapped in bodies, not yet handed over

  // One upload request in progress, until the returned object is dropped.
  ThroughputRequest begin_request();

  // For uploads whose bytes never count as in flight (message chunks, once answered).
  void add_sent_bytes(std::uint64_t n) { bytes_sent.fetch_add(n); }

 private:
  ThroughputCounters() = default;
};

// One upload request in progress. Its end lowers `active_requests` and releases what its bodies
// still hold pending from `in_flight_bytes`. Move-only.
class ThroughputRequest {
 public:
  ThroughputRequest(ThroughputRequest&& other) noexcept = default;
  ThroughputRequest& operator=(ThroughputRequest&& other) noexcept;
  ThroughputRequest(const ThroughputRequest&) = delete;
  ThroughputRequest& operator=(const ThroughputRequest&) = delete;
  ~ThroughputRequest() { end(); }

  std::uint64_t pending_bytes() const { return pending_ ? pending_->load() : 0; }
  const std::shared_ptr<ThroughputCounters>& counters() const { return counters_; }

  // Ends the request now (the destructor then does nothing).
  void end();

 private:
  friend class ThroughputCounters;
  friend class ThroughputBody;
  explicit ThroughputRequest(std::shared_ptr<ThroughputCounters> counters);

  std::shared_ptr<ThroughputCounters> counters_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
};

// A request body that counts its bytes: `length` bytes from owned bytes, from an open file, or from a
// checked file that is opened at the first read and closed after the last byte or a rewind (files are
// read from their start with pread, so the position of the descriptor does not matter), handed over in
// pieces of at most 65,536 bytes. A file that ends before `length`, or a checked file that no longer
// opens as the same file, fails the read; bytes past `length` are never read. Move-only; `stream`
// gives the client a handle to the same body.
class ThroughputBody {
 public:
  struct LateFile {
    CheckedFile file;
    sys::UniqueFd fd;  // open from the first read to the last byte
  };
  using Source = std::variant<std::string, sys::UniqueFd, LateFile>;

  // Adds `length` to the request's pending bytes and then to `in_flight_bytes`.
  static ThroughputBody wrap(const ThroughputRequest& request, Source source, std::uint64_t length);
  static ThroughputBody wrap_bytes(const ThroughputRequest& request, std::string bytes);
  static ThroughputBody wrap_file(const ThroughputRequest& request, sys::UniqueFd file, std::uint64_t length);
  // `file.size` bytes of a checked file, which holds no descriptor until its bytes are read.
  static ThroughputBody wrap_checked_file(const ThroughputRequest& request, CheckedFile file);

  ThroughputBody(ThroughputBody&&) noexcept = default;
  ThroughputBody& operator=(ThroughputBody&&) noexcept = default;
  ThroughputBody(const ThroughputBody&) = delete;
  ThroughputBody& operator=(const ThroughputBody&) = delete;

  std::uint64_t length() const;

  // Hands over the next piece: at most min(out.size(), 65,536) bytes, 0 once `length` bytes went.
  // Each piece leaves the pending and in-flight counts and joins `bytes_sent`. Error: why the source
  // could not give the bytes (the file's read error, or that it ended early); also kept in `error`.
  std::expected<std::size_t, std::string> read(std::span<char> out);

  // Back to the first byte, for a transfer the client must repeat. Bytes handed over again count
  // as sent again.
  bool rewind();

  // The first read failure, if any.
  std::optional<std::string> error() const;

  // The client's view of this body: declared length, reader and rewind over the same state.
  net::StreamedData stream() const;

  struct State;

 private:
  explicit ThroughputBody(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One "sync-throughput" payload. Keys in this order: deltaBytes, elapsedMs, busyMs, inFlightBytes.
struct ThroughputSample {
  std::uint64_t delta_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t busy_ms = 0;
  std::uint64_t in_flight_bytes = 0;

  nlohmann::ordered_json to_json() const;
};

// What paces the ticker. `wait` blocks until the next tick; false when `stop` was requested first.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual bool wait(std::stop_token stop) = 0;
};

// Ticks every `period` on an absolute schedule of `clock`, the first at once; ticks missed while the
// ticker could not run come at once, one after the other.
class IntervalTicks final : public TickSource {
 public:
  explicit IntervalTicks(std::shared_ptr<time::Clock> clock = nullptr, time::Duration period = kThroughputTick);
  bool wait(std::stop_token stop) override;

 private:
  std::shared_ptr<time::Clock> clock_;  // null: the environment's clock
  time::Duration period_;
  std::optional<time::MonoTime> next_;
};

struct TickerOptions {
  std::unique_ptr<TickSource> ticks;   // null: IntervalTicks over `clock`
  std::shared_ptr<time::Clock> clock;  // measures the windows; null: the environment's clock
};

// Samples `counters` at every tick but the first and emits one ThroughputSample per 10 samples
// through `events` (a failed emit is dropped). Runs until the returned thread's stop is requested
// (the jthread's destructor does that and joins).
std::jthread throughput_ticker(std::shared_ptr<runtime::EventSink> events, std::shared_ptr<ThroughputCounters> counters,
                               TickerOptions options = {});

}  // namespace qm::transfer
