/*
 * Runs the sidecar as a child process and turns its last line of standard output into a JSON reply
 * or a DeviceError. The command functions build the arguments and pick a timeout, run_command does
 * the work, and decode passes the reply to a record reader. Inside a run, two detached threads
 * drain the output pipes while the caller waits for exit, timeout or cancellation. Threads and
 * caller share the results and the secret through shared pointers, because a thread may still be
 * reading after the run has returned. The secret is masked in sidecar output before that output is
 * logged or put into an error.
 */
#include "device/sidecar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "auth/credential_backend.h"
#include "json/reader.h"
#include "platform/child_process.h"
#include "platform/resource_dir.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::device::sidecar {
namespace {

constexpr std::size_t kStderrKeep = 64 * 1024;
constexpr std::size_t kReadChunk = 8192;

// A copy of a secret that is zeroed when the last holder lets go.
struct Mask {
  std::string text;
  Mask() = default;
  explicit Mask(std::string t) : text(std::move(t)) {}
  // Not copyable, so a run has one mask buffer, and the destructor zeroes it.
  Mask(const Mask&) = delete;
  Mask& operator=(const Mask&) = delete;
  ~Mask() { auth::wipe_string(text); }
};

std::string masked(std::string text, std::string_view mask) {
  // An empty mask means the run had no secret. It would match at every position, and the loop
  // below would insert mask text forever.
  if (mask.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(mask, pos)) != std::string::npos) {
    text.replace(pos, mask.size(), kPasswordMask);
    // Continuing behind the inserted text keeps the loop finite even when the secret occurs inside
    // the mask text itself.
    pos += kPasswordMask.size();
  }
  return text;
}

// What the two readers hand back; shared so either may outlive the run that started it.
struct DrainResults {
  // Guards all the fields below; the reader threads write them while the run may be reading.
  std::mutex mu;
  std::condition_variable cv;
  bool stdout_done = false;
  bool stderr_done = false;
  std::optional<std::string> last_line;
  std::string stderr_text;
};

DeviceError mask_error(DeviceError error, std::string_view mask) {
  if (mask.empty()) return error;
  // Only the kinds that can carry sidecar output are rebuilt. The exit status is kept, and the
  // other kinds pass through unchanged.
  switch (error.kind()) {
    case DeviceError::Kind::ExitStatus:
      return DeviceError::ExitStatus(error.exit_status(), masked(error.detail(), mask));
    case DeviceError::Kind::JsonParse: return DeviceError::JsonParse(masked(error.detail(), mask));
    case DeviceError::Kind::Reported:
      return DeviceError::Reported(masked(error.code(), mask), masked(error.detail(), mask));
    default: return error;
  }
}

// Failures of the run pass through untouched. A reply that is valid JSON but does not fit the
// record becomes JsonParse with the reader's message.
template <class T>
Outcome<T> decode(const Outcome<Json>& reply, ReadResult<T> (*reader)(const Json&)) {
  if (!reply) return std::unexpected(reply.error());
  auto record = reader(*reply);
  if (!record) return std::unexpected(DeviceError::JsonParse(std::move(record.error())));
  return std::move(*record);
}

Outcome<Json> run_simple(std::vector<std::string> args, time::Duration timeout, const SidecarTimings& timings,
                         const runtime::CancellationToken& token) {
  return run_command(RunRequest{std::move(args), std::nullopt, timeout, timings.reader_bound}, token);
}

std::int64_t whole_seconds(time::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

Outcome<std::filesystem::path> executable_path() {
  std::filesystem::path path;
  // A variable that is set but empty counts as unset and falls through to the bundled path.
  if (const char* override_path = std::getenv("QUILLMERE_SIDECAR"); override_path != nullptr && *override_path != '\0') {
    path = override_path;
    // A relative path would depend on the current directory, so it is refused and not replaced by
    // the bundled one.
    if (!path.is_absolute()) return std::unexpected(DeviceError::SidecarMissing());
  } else {
    const auto base = platform::resource_dir();
    if (!base) return std::unexpected(DeviceError::SidecarMissing());
    path = *base / kRelativePath;
  }
  struct stat st {};
  // Only existence is tested, with symbolic links followed; whether the file can be executed is
  // not checked here.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(DeviceError::SidecarMissing());
  return path;
}

// Serves complete lines from the buffer first and reads more only when none is left. Input
// "a\r\nb" followed by end of file gives "a", then "b", then nullopt.
std::optional<std::string> LineReader::next_raw() {
  for (;;) {
    if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_ || fd_.get() < 0) {
      // The rest without a line feed still counts as a line. The empty test also protects the
      // back() call below.
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::exchange(buffer_, {});
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // An interrupted read is simply tried again. Any other error is treated like end of file, so
      // what is already buffered is still delivered.
      eof_ = true;
      fd_.close();
    }
  }
}

// Repairs invalid UTF-8 and carries on, unlike drain_stdout, where such a line ends the reply.
std::optional<std::string> read_line_lossy(LineReader& reader) {
  auto line = reader.next_raw();
  if (line && !text::is_valid_utf8(*line)) return text::to_valid_utf8(*line);
  return line;
}

// Returns the last line, which is the reply, and runs one line behind to find it: a line is logged
// only once a newer one shows that it was not the last. From A, B, C it logs A and B and returns C
// unlogged.
std::optional<std::string> drain_stdout(LineReader& reader, std::string_view mask,
                                        const std::function<void(const std::string&)>& on_line) {
  std::optional<std::string> last;
  while (auto line = reader.next_raw()) {
    if (!text::is_valid_utf8(*line)) {
      // The reply ends here; the rest is read so the sidecar never blocks on a full pipe.
      while (reader.next_raw()) {
      }
      break;
    }
    if (last) log::info(kTarget, "sidecar stdout", {{"line", redact_diagnostics(masked(*last, mask))}});
    last = std::move(line);
    if (on_line) on_line(*last);
  }
  return last;
}

std::string drain_stderr(LineReader& reader, std::string_view mask,
                         const std::function<void(const std::string&)>& on_line) {
  std::deque<std::string> lines;
  std::size_t kept = 0;
  while (auto line = read_line_lossy(reader)) {
    // Masking comes before redaction, because a replacement inside the secret would break the
    // exact match.
    std::string safe = masked(std::move(*line), mask);
    log::warn(kTarget, "sidecar stderr", {{"stream", "stderr"}, {"line", redact_diagnostics(safe)}});
    if (on_line) on_line(safe);
    // The extra byte is the line feed added when the text is joined. After lines of 40,000 and
    // 30,000 bytes the sum is 70,002, above 65,536, so the older line goes and 30,001 remain.
    kept += safe.size() + 1;
    lines.push_back(std::move(safe));
    // The newest line stays even when it alone exceeds the bound; it is shortened below.
    while (kept > kStderrKeep && lines.size() > 1) {
      kept -= lines.front().size() + 1;
      lines.pop_front();
    }
  }
  std::string text;
  text.reserve(kept);
  // A 70,000-byte line loses its first 4,465 bytes, which leaves 65,535 plus the line feed,
  // exactly the bound.
  for (const auto& l : lines) {
    // A single line beyond the bound keeps its newest bytes.
    const std::string_view v = l.size() + 1 > kStderrKeep ? std::string_view(l).substr(l.size() + 1 - kStderrKeep) : l;
    text.append(v);
    text.push_back('\n');
  }
  return text;
}

// A reply is judged by the last line, not by the exit status: a process that ends with a non-zero
// status but prints usable JSON still succeeds. The request is taken by value so that the secret
// can be wiped in place.
Outcome<Json> run_command(RunRequest request, const runtime::CancellationToken& token) {
  auto path = executable_path();
  if (!path) return std::unexpected(path.error());

  // Held by this run and by both reader threads, so the masking copy lives until the last of them
  // is done.
  auto mask = std::make_shared<Mask>();
  if (request.stdin_text) mask->text = *request.stdin_text;

  platform::SpawnOptions options;
  options.argv.reserve(request.args.size() + 1);
  options.argv.push_back(path->string());
  options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
  options.stdin_mode = request.stdin_text ? platform::Stdio::pipe : platform::Stdio::null;
  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned) {
    if (request.stdin_text) auth::wipe_string(*request.stdin_text);
    return std::unexpected(DeviceError::SpawnFailed(std::move(spawned.error())));
  }
  platform::ChildProcess child = std::move(*spawned);

  if (request.stdin_text) {
    std::string& input = *request.stdin_text;
    auto written = child.write_stdin(input);
    // Sending the line feed separately avoids building a joined copy of the secret that would need
    // wiping too.
    if (written) written = child.write_stdin("\n");
    // Wiped and closed before the result is looked at, so a failed write takes the same path.
    // Closing also lets the child see the end of its input.
    auth::wipe_string(input);
    child.close_stdin();
    if (!written) return std::unexpected(DeviceError::SpawnFailed(std::move(written.error())));
  }

  auto results = std::make_shared<DrainResults>();
  // Starts one thread that owns its pipe end. It is detached because a process that inherited the
  // pipe can hold it open long after the sidecar exits, and a join would wait for that.
  auto start_reader = [&](sys::UniqueFd fd, bool is_stdout) {
    try {
      std::thread([results, mask, is_stdout, reader = LineReader(std::move(fd))]() mutable {
        if (is_stdout) {
          // Publishing each line as it arrives gives a run that stops waiting the newest line so
          // far.
          auto last = drain_stdout(reader, mask->text, [&](const std::string& newest) {
            std::lock_guard lock(results->mu);
            results->last_line = newest;
          });
          std::lock_guard lock(results->mu);
          // Result and flag are set under one lock, so a waiter that sees the flag also sees the
          // final value.
          results->last_line = std::move(last);
          results->stdout_done = true;
        } else {
          // What has arrived so far, for a run that stops waiting; the full tail replaces it at the end.
          auto text = drain_stderr(reader, mask->text, [&](const std::string& line) {
            std::lock_guard lock(results->mu);
            if (results->stderr_text.size() < kStderrKeep) results->stderr_text += line + "\n";
          });
          std::lock_guard lock(results->mu);
          results->stderr_text = std::move(text);
          results->stderr_done = true;
        }
        results->cv.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      log::warn(kTarget,
                is_stdout ? "sidecar: stdout drain task panicked or was cancelled — no last_line captured"
                          : "sidecar: stderr drain task panicked or was cancelled — stderr accum lost",
                {{"error", e.what()}, {"stream", is_stdout ? "stdout" : "stderr"}});
      // Thread creation failed. Returning false takes this stream out of the wait below, which
      // would otherwise run to its full bound.
      return false;
    }
  };
  const bool stdout_reader = start_reader(child.take_stdout(), true);
  const bool stderr_reader = start_reader(child.take_stderr(), false);

  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto waited = child.wait(deadline, &token);
  if (!waited) return std::unexpected(DeviceError::SpawnFailed(std::move(waited.error())));
  // On timeout or cancellation the child is killed and waited for again before the error is
  // returned.
  if (waited->end != platform::WaitOutcome::End::exited) {
    (void)child.kill();
    (void)child.wait();
    if (waited->end == platform::WaitOutcome::End::cancelled) return std::unexpected(DeviceError::Cancelled());
    // The first argument is the command name, so a run of info with a 10 s limit reports "sidecar
    // info timed out after 10s".
    const std::string name = request.args.empty() ? "?" : request.args.front();
    return std::unexpected(DeviceError::Reported(
        std::string(codes::kDeviceDisconnectedOrTimeout),
        fmt::format("sidecar {} timed out after {}s", name, whole_seconds(request.timeout))));
  }
  const std::int32_t status = waited->status;

  std::optional<std::string> last_line;
  std::string stderr_text;
  {
    // Exit does not mean that the pipes have been drained, so the readers get up to reader_bound
    // to finish. A reader that never started counts as finished.
    std::unique_lock lock(results->mu);
    const bool all_done = results->cv.wait_for(lock, request.reader_bound, [&] {
      return (!stdout_reader || results->stdout_done) && (!stderr_reader || results->stderr_done);
    });
    if (!all_done) {
      log::debug(kTarget, "sidecar output still open after exit — going on with what was read");
    }
    // Copied, not moved out, because a late reader may still be using these fields.
    last_line = results->last_line;
    stderr_text = results->stderr_text;
  }

  const std::string_view trimmed = last_line ? text::trim(*last_line) : std::string_view();
  // No reply line is an error even with exit status 0; the collected stderr text then serves as
  // the explanation.
  if (trimmed.empty()) {
    return std::unexpected(mask_error(DeviceError::ExitStatus(status, std::move(stderr_text)), mask->text));
  }
  auto parsed = json::parse_reporting_duplicates(trimmed);
  if (!parsed) return std::unexpected(mask_error(DeviceError::JsonParse(std::move(parsed.error())), mask->text));
  Json& value = parsed->value;
  if (value.is_object()) {
    const auto ok = value.find("ok");
    // Only a boolean false marks a failure. A reply without "ok", or one that is not an object,
    // goes on to the record reader.
    if (ok != value.end() && ok->is_boolean() && !ok->get<bool>()) {
      const auto error = value.find("error");
      const auto detail = value.find("detail");
      // A failure with a missing or non-text code still becomes an error, under kUnknown; a
      // missing detail becomes empty.
      std::string code = error != value.end() && error->is_string() ? error->get<std::string>() : std::string(codes::kUnknown);
      std::string text = detail != value.end() && detail->is_string() ? detail->get<std::string>() : std::string();
      return std::unexpected(mask_error(DeviceError::Reported(std::move(code), std::move(text)), mask->text));
    }
  }
  return std::move(value);
}

Outcome<ListResult> list(const SidecarTimings& timings, const runtime::CancellationToken& token) {
  return decode(run_simple({"list"}, timings.list, timings, token), read_list_result);
}

Outcome<DeviceRecord> info(const std::string& udid, const SidecarTimings& timings,
                           const runtime::CancellationToken& token) {
  auto reply = run_simple({"info", "--udid", udid}, timings.info, timings, token);
  if (!reply) return std::unexpected(reply.error());
  // find on a JSON value that is not an object returns end(), so it may be called before the
  // is_object test.
  const auto will_encrypt = reply->find("willEncrypt");
  const auto paired = reply->find("paired");
  if (reply->is_object() && will_encrypt != reply->end() && will_encrypt->is_boolean() && paired != reply->end() &&
      paired->is_boolean()) {
    log::debug(kTarget, "sidecar info",
               {{"udid", udid}, {"will_encrypt", will_encrypt->get<bool>()}, {"paired", paired->get<bool>()}});
  } else {
    // The serial number stands behind a quoted key, which the line redaction does not see.
    Json payload = *reply;
    // Works on a copy, so the serial number is hidden in the log only and decode still reads the
    // real one.
    if (payload.is_object()) {
      if (auto serial = payload.find("serialNumber"); serial != payload.end() && serial->is_string()) {
        *serial = "<SERIAL_REDACTED>";
      }
    }
    log::warn(kTarget, "sidecar info: willEncrypt/paired missing or wrong type",
              {{"udid", udid}, {"payload", redact_diagnostics(payload.dump())}});
  }
  // The checks above only choose what is logged; a missing flag becomes an error here.
  return decode(reply, read_device_record);
}

Outcome<CheckEnvResult> check_env(const SidecarTimings& timings, const runtime::CancellationToken& token) {
  return decode(run_simple({"check-env"}, timings.check_env, timings, token), read_check_env_result);
}

Outcome<ValidatePairResult> validate_pair(const std::string& udid, const SidecarTimings& timings,
                                          const runtime::CancellationToken& token) {
  return decode(run_simple({"validate-pair", "--udid", udid}, timings.validate_pair, timings, token),
                read_validate_pair_result);
}

Outcome<PairResult> pair(const std::string& udid, const SidecarTimings& timings,
                         const runtime::CancellationToken& token) {
  return decode(run_simple({"pair", "--udid", udid}, timings.pair, timings, token), read_pair_result);
}

// The password travels over standard input because command-line arguments can show up in process
// listings. The reply's members are not read: whatever run_command accepts counts as success.
Outcome<void> encryption_off(const std::string& udid, std::string password, const SidecarTimings& timings,
                             const runtime::CancellationToken& token) {
  RunRequest request{{"encryption-off", "--udid", udid, "--password-stdin"}, std::move(password),
                     timings.encryption_off, timings.reader_bound};
  auto reply = run_command(std::move(request), token);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Only writes the log entry; the pause and the second attempt are up to the caller.
void log_transient_retry(const DeviceError& error, time::Duration pause) {
  log::warn(kTarget, "transient sidecar error — retrying once after 2s",
            {{"error_code", error.code()},
             {"detail", redact_diagnostics(error.detail())},
             {"attempt", 1},
             {"max_attempts", 2},
             {"retry_delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()}});
}

}  // namespace qm::device::sidecar
