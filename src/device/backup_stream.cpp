/*
 * Turns a sidecar's two output pipes into what the backup runner needs. Standard output goes
 * through `BackupLineSource`, which cuts it into lines without blocking past a deadline; the drain
 * decodes them, emits progress and settles the outcome after its loop. Standard error is read on a
 * thread of its own into a `StderrTail`, whose count of announced streams tells a waiter when the
 * text is in. `spawn_backup` asks for both pipes, and both have to be read, since a child blocks
 * once a pipe it writes to is full.
 */
#include "device/backup_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "device/events.h"
#include "json/reader.h"
#include "log/log.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::device {

std::optional<BackupMode> BackupModeCell::get() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void BackupModeCell::set(BackupMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void StderrTail::push(std::string redacted_line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kLines) lines_.pop_front();
  lines_.push_back(std::move(redacted_line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void StderrTail::expect_stream() {
  std::lock_guard lock(mu_);
  ++open_streams_;
}

// Balances one `expect_stream`. After run 1 the state is `ended_` true with 0 open; announcing run
// 2 makes it 1 open, so `ended()` is false again until that stream closes too.
void StderrTail::mark_ended() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // A collector can also run on a stream that was not announced; the unsigned count must not
    // wrap below zero then.
    if (open_streams_ > 0) --open_streams_;
  }
  cv_.notify_all();
}

bool StderrTail::ended() const {
  std::lock_guard lock(mu_);
  return ended_ && open_streams_ == 0;
}

bool StderrTail::wait_ended(std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(mu_);
  // The flag is needed beside the count because a fresh tail has 0 open streams as well. The
  // condition is tested before sleeping, so a bound of zero just answers with the current state.
  return cv_.wait_for(lock, bound, [&] { return ended_ && open_streams_ == 0; });
}

namespace sidecar {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kStreamChunk = 8 * 1024;
// How often a wait for output looks at the token.
constexpr std::chrono::milliseconds kCancelSlice{50};

// Lines of the backup stream, read with a deadline so heartbeats and cancellation are never held up
// by a quiet sidecar.
class BackupLineSource {
 public:
  enum class Got { line, tick, end, error, cancelled };

  explicit BackupLineSource(sys::UniqueFd fd) : fd_(std::move(fd)) {}

  // A waiting line always comes before a due tick.
  Got next(std::string& line, SteadyClock::time_point tick_at, const runtime::CancellationToken& token) {
    for (;;) {
      // Buffered lines go out before the token or the clock is looked at, so one read holding
      // three lines serves three calls. A line can therefore still be returned after a cancel; the
      // drain checks the token again before it emits.
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        line.assign(buffer_, 0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::line;
      }
      if (eof_) {
        if (buffer_.empty()) return Got::end;
        // The output may end without a newline. The rest is handed out as a last line, which
        // leaves the buffer empty, so the next call answers `end`.
        line = std::exchange(buffer_, {});
        if (line.back() == '\r') line.pop_back();
        return Got::line;
      }
      if (token.cancelled()) return Got::cancelled;
      const auto now = SteadyClock::now();
      const auto left = std::max(SteadyClock::duration::zero(), tick_at - now);
      // The wait is cut into slices so a cancel is noticed within about 50 ms: with 120 ms left to
      // the tick it polls for 50, 50 and 20. Once the tick is due the slice is 0, and poll only
      // checks for waiting bytes.
      const auto slice = std::min<SteadyClock::duration>(left, kCancelSlice);
      pollfd p{fd_.get(), POLLIN, 0};
      // Rounding up matters: 0.4 ms left would otherwise become a timeout of 0 and spin until the
      // tick.
      const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (ready < 0 && errno != EINTR) return fail_with(errno);
      if (ready > 0) {
        char chunk[kStreamChunk];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n > 0) {
          buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
          // Not returned as the end yet, because the buffer may still hold an unfinished line; the
          // next pass deals with it.
          eof_ = true;
        } else if (errno != EINTR && errno != EAGAIN) {
          return fail_with(errno);
        }
        continue;
      }
      if (ready == 0 && SteadyClock::now() >= tick_at) return Got::tick;
    }
  }

  const std::string& error() const { return error_; }

 private:
  Got fail_with(int err) {
    error_ = std::strerror(err);
    return Got::error;
  }

  sys::UniqueFd fd_;
  std::string buffer_;
  std::string error_;
  bool eof_ = false;
};

// The names are indexed by the variant's active alternative, so their order must match the order
// of the alternatives in `BackupEvent`.
std::string_view event_type_of(const BackupEvent& event) {
  constexpr std::string_view kNames[] = {"started", "progress", "complete", "cancelled"};
  return kNames[event.value.index()];
}

}  // namespace

// Events are only collected while the output lasts; a "complete" event does not stop the loop, and
// the outcome is decided after it. That is why an error envelope arriving after "complete" still
// turns the run into a failure.
Outcome<BackupOutcome> drain_backup_events(sys::UniqueFd stdout_fd, runtime::EventSink* events,
                                           BackupModeCell& mode, const runtime::CancellationToken& token,
                                           std::chrono::milliseconds heartbeat) {
  const auto started_at = SteadyClock::now();
  auto next_tick = started_at + heartbeat;
  BackupLineSource source(std::move(stdout_fd));
  std::optional<std::string> started_udid;
  std::optional<BackupEvent::Complete> complete;
  bool cancelled_seen = false;
  std::uint8_t last_percent = 0;

  std::string line;
  for (;;) {
    const auto got = source.next(line, next_tick, token);
    if (got == BackupLineSource::Got::cancelled) return std::unexpected(DeviceError::Cancelled());
    if (got == BackupLineSource::Got::end) break;
    if (got == BackupLineSource::Got::error) {
      log::warn(kTarget, "sidecar: stdout read error during backup drain — treating as EOF", {{"error", source.error()}});
      break;
    }
    if (got == BackupLineSource::Got::tick) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_at);
      log::info("backup_timing", "Backup in progress",
                {{"udid", started_udid.value_or("-")}, {"elapsed_ms", elapsed.count()}, {"percent", static_cast<int>(last_percent)}});
      // Advances from the planned time rather than from now, so delays do not shift the schedule:
      // with 10 s beats, a tick served at 10.3 s is followed by one at 20 s.
      next_tick += heartbeat;
      continue;
    }
    if (!text::is_valid_utf8(line)) {
      log::warn(kTarget, "sidecar: stdout read error during backup drain — treating as EOF",
                {{"error", "stream did not contain valid UTF-8"}});
      // Leaves the loop instead of failing, so events already seen still count: with "started" and
      // "complete" behind it, the run succeeds.
      break;
    }
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto parsed = json::parse_reporting_duplicates(trimmed);
    if (!parsed) {
      log::debug(kTarget, "sidecar: dropped non-JSON stdout line during backup drain",
                 {{"error", parsed.error()}, {"line", redact_diagnostics(trimmed)}});
      continue;
    }
    const Json& value = parsed->value;
    if (value.is_object()) {
      const auto ok = value.find("ok");
      if (ok != value.end() && ok->is_boolean()) {
        // A success envelope carries no event, so it is skipped; a false one ends the drain below,
        // with fallbacks when its fields are absent or not strings.
        if (ok->get<bool>()) continue;
        const auto error = value.find("error");
        const auto detail = value.find("detail");
        return std::unexpected(DeviceError::Reported(
            error != value.end() && error->is_string() ? error->get<std::string>() : std::string(codes::kUnknown),
            detail != value.end() && detail->is_string() ? detail->get<std::string>() : std::string()));
      }
    }
    auto event = read_backup_event(value);
    if (!event) continue;
    log::debug(kTarget, "", {{"event_type", event_type_of(*event)}, {"event", debug_text(*event)}});

    BackupProgressPayload payload;
    if (const auto* s = std::get_if<BackupEvent::Started>(&event->value)) {
      started_udid = s->udid;
      // Stored before any payload is built from the cell, so the progress, complete and cancelled
      // events that follow carry this mode.
      mode.set(s->mode);
      payload = {BackupPhase::in_progress, 0, s->mode};
    } else if (const auto* p = std::get_if<BackupEvent::Progress>(&event->value)) {
      last_percent = p->percent;
      payload = {BackupPhase::in_progress, p->percent, mode.get()};
    } else if (const auto* c = std::get_if<BackupEvent::Complete>(&event->value)) {
      complete = *c;
      payload = {BackupPhase::complete, 100, mode.get()};
    } else {
      cancelled_seen = true;
      payload = {BackupPhase::cancelled, 0, mode.get()};
    }
    // The token may have fired while the line was being decoded; without this second check a
    // progress event could follow the user's cancel.
    if (token.cancelled()) return std::unexpected(DeviceError::Cancelled());
    if (events != nullptr) (void)events->emit(kBackupProgressEvent, to_json(payload));
  }

  // The order ranks the endings: a "cancelled" event wins even over a "complete" one, and a
  // missing "started" is reported before a missing "complete".
  if (cancelled_seen) return std::unexpected(DeviceError::Cancelled());
  if (!started_udid) return std::unexpected(DeviceError::ExitStatus(-1, "no started event"));
  if (!complete) return std::unexpected(DeviceError::ExitStatus(-1, "no complete event"));
  return BackupOutcome{std::move(*started_udid), std::move(complete->backup_path), complete->duration_sec};
}

void collect_stderr_tail(LineReader reader, const std::shared_ptr<StderrTail>& tail) {
  while (auto line = read_line_lossy(reader)) {
    std::string redacted = redact_diagnostics(*line);
    log::warn(kTarget, "", {{"stream", "stderr"}, {"line", redacted}});
    tail->push(std::move(redacted));
  }
  tail->mark_ended();
}

void spawn_stderr_tail(sys::UniqueFd stderr_fd, std::shared_ptr<StderrTail> tail) {
  // Announced on the calling thread, before the new one exists; otherwise a wait begun right away
  // could miss this stream and return early.
  tail->expect_stream();
  try {
    std::thread([reader = LineReader(std::move(stderr_fd)), tail]() mutable {
      collect_stderr_tail(std::move(reader), tail);
    }).detach();
  } catch (const std::system_error&) {
    // Takes back the announcement, so that waiters do not sit out their whole bound.
    tail->mark_ended();  // nobody will read it; the pipe closes with the lambda
  }
}

Outcome<platform::ChildProcess> spawn_backup(const std::string& udid, const std::filesystem::path& root, bool full) {
  auto program = executable_path();
  if (!program) return std::unexpected(std::move(program.error()));
  platform::SpawnOptions options;
  // The identifier and the folder are separate arguments, so spaces in the path need no quoting.
  options.argv = {program->string(), "backup", "--udid", udid, "--dir", root.string()};
  if (full) options.argv.emplace_back("--full");
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return std::unexpected(DeviceError::SpawnFailed(child.error()));
  return std::move(*child);
}

}  // namespace sidecar
}  // namespace qm::device
