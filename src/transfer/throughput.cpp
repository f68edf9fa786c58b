#include "transfer/throughput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/env.h"
#include "runtime/panic.h"
#include "sys/os_error.h"

namespace qm::transfer {

std::shared_ptr<ThroughputCounters> ThroughputCounters::create() {
  return std::shared_ptr<ThroughputCounters>(new ThroughputCounters());
}

ThroughputRequest ThroughputCounters::begin_request() { return ThroughputRequest(shared_from_this()); }

ThroughputRequest::ThroughputRequest(std::shared_ptr<ThroughputCounters> counters)
    : counters_(std::move(counters)), pending_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  counters_->active_requests.fetch_add(1);
}

ThroughputRequest& ThroughputRequest::operator=(ThroughputRequest&& other) noexcept {
  if (this != &other) {
    end();
    counters_ = std::move(other.counters_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

void ThroughputRequest::end() {
  if (!counters_) return;
  counters_->active_requests.fetch_sub(1);
  counters_->in_flight_bytes.fetch_sub(pending_->exchange(0));
  counters_.reset();
  pending_.reset();
}

struct ThroughputBody::State {
  std::shared_ptr<ThroughputCounters> counters;
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  Source source;
  std::uint64_t length = 0;
  std::uint64_t pos = 0;
  std::mutex error_mu;  // `error` is read by whoever handles the failed send
  std::optional<std::string> error;

  std::expected<std::size_t, std::string> fail(std::string why) {
    std::lock_guard lock(error_mu);
    if (!error) error = why;
    return std::unexpected(std::move(why));
  }

  // Takes `n` off the request's pending count (never below 0), and exactly that off in-flight.
  void hand_over(std::uint64_t n) {
    std::uint64_t old = pending->load();
    while (!pending->compare_exchange_weak(old, old >= n ? old - n : 0)) {
    }
    counters->in_flight_bytes.fetch_sub(std::min(n, old));
    counters->bytes_sent.fetch_add(n);
  }
};

ThroughputBody ThroughputBody::wrap(const ThroughputRequest& request, Source source, std::uint64_t length) {
  auto state = std::make_shared<State>();
  state->counters = request.counters_;
  state->pending = request.pending_;
  state->source = std::move(source);
  state->length = length;
  if (state->counters) {
    state->pending->fetch_add(length);
    state->counters->in_flight_bytes.fetch_add(length);
  }
  return ThroughputBody(std::move(state));
}

ThroughputBody ThroughputBody::wrap_bytes(const ThroughputRequest& request, std::string bytes) {
  const std::uint64_t length = bytes.size();
  return wrap(request, std::move(bytes), length);
}

ThroughputBody ThroughputBody::wrap_file(const ThroughputRequest& request, sys::UniqueFd file,
                                         std::uint64_t length) {
  return wrap(request, std::move(file), length);
}

ThroughputBody ThroughputBody::wrap_checked_file(const ThroughputRequest& request, CheckedFile file) {
  const std::uint64_t length = file.size;
  return wrap(request, LateFile{std::move(file), sys::UniqueFd()}, length);
}

std::uint64_t ThroughputBody::length() const { return state_->length; }

std::expected<std::size_t, std::string> ThroughputBody::read(std::span<char> out) {
  State& s = *state_;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), kThroughputPieceBytes, s.length - s.pos}));
  if (n == 0) return 0;
  if (const auto* bytes = std::get_if<std::string>(&s.source)) {
    if (s.pos + n > bytes->size())
      return s.fail(fmt::format("body ended after {} of {} bytes", bytes->size(), s.length));
    std::copy_n(bytes->data() + s.pos, n, out.data());
  } else {
    auto* late = std::get_if<LateFile>(&s.source);
    if (late && late->fd.get() < 0) {
      auto opened = reopen_for_upload(late->file);
      if (!opened) return s.fail(std::move(opened.error().text));
      late->fd = std::move(opened->fd);
    }
    const int fd = late ? late->fd.get() : std::get<sys::UniqueFd>(s.source).get();
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(s.pos + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return s.fail(sys::OsError::posix(errno).text);
      }
      if (r == 0) return s.fail(fmt::format("file ended after {} of {} bytes", s.pos + got, s.length));
      got += static_cast<std::size_t>(r);
    }
  }
  s.pos += n;
  if (auto* late = std::get_if<LateFile>(&s.source); late && s.pos == s.length) (void)late->fd.close();
  if (s.counters) s.hand_over(n);
  return n;
}

bool ThroughputBody::rewind() {
  state_->pos = 0;
  // Opened again at the next read, checked again.
  if (auto* late = std::get_if<LateFile>(&state_->source)) (void)late->fd.close();
  return true;
}

std::optional<std::string> ThroughputBody::error() const {
  std::lock_guard lock(state_->error_mu);
  return state_->error;
}

net::StreamedData ThroughputBody::stream() const {
  net::StreamedData d;
  d.length = state_->length;
  auto state = state_;
  d.read = [state](std::span<char> out) -> std::expected<std::size_t, error::TransportCause> {
    ThroughputBody body(state);
    auto got = body.read(out);
    if (!got) return std::unexpected(error::TransportCause{got.error(), std::nullopt});
    return *got;
  };
  d.rewind = [state] { return ThroughputBody(state).rewind(); };
  return d;
}

nlohmann::ordered_json ThroughputSample::to_json() const {
  return nlohmann::ordered_json{
      {"deltaBytes", delta_bytes}, {"elapsedMs", elapsed_ms}, {"busyMs", busy_ms}, {"inFlightBytes", in_flight_bytes}};
}

IntervalTicks::IntervalTicks(std::shared_ptr<time::Clock> clock, time::Duration period)
    : clock_(std::move(clock)), period_(period) {}

bool IntervalTicks::wait(std::stop_token stop) {
  time::Clock& c = clock_ ? *clock_ : platform::env().clock();
  if (stop.stop_requested()) return false;
  const time::MonoTime now = c.now_mono();
  if (!next_) {
    next_ = now + period_;
    return true;  // the first tick completes at once
  }
  const time::MonoTime due = *next_;
  *next_ += period_;  // the schedule is absolute: a late tick does not shift the later ones
  if (due > now && !c.sleep_for(due - now, stop)) return false;
  return !stop.stop_requested();
}

namespace {

std::uint64_t whole_ms(time::Duration d) {
  if (d.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - secs;
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(rest.count() / 1'000'000);
}

void run_ticker(std::stop_token stop, runtime::EventSink* events, ThroughputCounters& counters, TickSource& ticks,
                time::Clock& clock, std::uint64_t last_sent) {
  time::MonoTime last_at = clock.now_mono();
  if (!ticks.wait(stop)) return;  // the first tick takes no sample
  std::uint32_t busy = 0;
  std::uint64_t max_in_flight = 0;
  std::uint32_t position = 1;
  while (ticks.wait(stop)) {
    if (counters.active_requests.load() != 0) {
      ++busy;
      max_in_flight = std::max(max_in_flight, counters.in_flight_bytes.load());
    }
    if (position < kThroughputWindow) {
      ++position;
      continue;
    }
    const time::MonoTime now = clock.now_mono();
    const time::Duration elapsed = now > last_at ? now - last_at : time::Duration::zero();
    last_at = now;
    const std::uint64_t sent = counters.bytes_sent.load();
    ThroughputSample sample;
    sample.delta_bytes = sent > last_sent ? sent - last_sent : 0;
    last_sent = sent;
    sample.elapsed_ms = whole_ms(elapsed);
    sample.busy_ms = std::min(sample.elapsed_ms, sample.elapsed_ms * busy / kThroughputWindow);
    sample.in_flight_bytes = max_in_flight;
    if (events != nullptr) (void)events->emit(kThroughputEvent, sample.to_json());
    busy = 0;
    max_in_flight = 0;
    position = 1;
  }
}

}  // namespace

std::jthread throughput_ticker(std::shared_ptr<runtime::EventSink> events, std::shared_ptr<ThroughputCounters> counters,
                               TickerOptions options) {
  std::shared_ptr<time::Clock> clock = options.clock;
  std::unique_ptr<TickSource> ticks = options.ticks ? std::move(options.ticks) : std::make_unique<IntervalTicks>(clock);
  // Counted here, not when the thread first runs: bytes sent before a late thread start still count.
  const std::uint64_t sent_at_start = counters->bytes_sent.load();
  return std::jthread([events = std::move(events), counters = std::move(counters), ticks = std::move(ticks),
                       clock = std::move(clock), sent_at_start](std::stop_token stop) {
    try {
      run_ticker(stop, events.get(), *counters, *ticks, clock ? *clock : platform::env().clock(), sent_at_start);
    } catch (...) {
      runtime::report_panic(std::current_exception());
    }
  });
}

}  // namespace qm::transfer
