/*
 * Runs the update commands the page sends: check the feed, download a package, install it and
 * close the offer. A successful check stores an UpdateHandle under a numeric id, and the later
 * commands find it by that id. A download streams into its own temp folder, is verified there and
 * leaves its path in the handle; an install takes that path, verifies the file again and starts
 * the configured installer. Commands run on the worker pool, so the table of handles and each
 * handle's state have their own mutex.
 */
#include "shell/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "sys/write_all.h"
#include "runtime/cancellation_token.h"
#include "runtime/panic.h"
#include "runtime/worker_pool.h"
#include "shell/updater/minisign.h"
#include "shell/updater/release_manifest.h"

namespace qm::shell::updater {

// One update the check offered, and its download once there is one.
struct UpdateHandle {
  // The fields from here to signature are filled before the handle enters the table and are not
  // changed later, so jobs read them without the lock.
  std::uint64_t rid = 0;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;

  // Guards the fields below it. It is held only for short state changes, not during a transfer or
  // an install, so that close can get in and cancel.
  std::mutex mu;
  std::condition_variable idle;  // a download ended
  // At most one of downloading and installing is set at a time; each command refuses to start
  // while either is true.
  bool downloading = false;
  bool installing = false;
  bool closed = false;
  // Each download puts its own token here, so that close cancels the transfer now running.
  runtime::CancellationToken abort;
  std::filesystem::path folder;  // empty while nothing is downloaded
  std::filesystem::path file;
};

namespace {

using nlohmann::ordered_json;
constexpr std::string_view kUpdaterLog = "shell::updater";

void remove_folder(const std::filesystem::path& folder) {
  // Callers pass an empty path when there is nothing to delete, which is why they need no check of
  // their own. A failed removal is logged and does not change the command's answer.
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) log::warn(kUpdaterLog, "update download folder not removed", {{"folder", folder.string()}, {"error", ec.message()}});
}

// A file name of the package's address that is safe inside our folder, else a fixed one.
std::string package_file_name(std::string_view url) {
  // The query and fragment go first, so an address ending in "/app.tar.gz?x=1" gives "app.tar.gz".
  // An address ending in a slash has an empty name and gets the fixed one.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  // Refusing a leading dot rules out "." and ".." as well as hidden files, and the allowed
  // characters contain no slash, so the name cannot lead out of the folder.
  const bool safe = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                    name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                        std::string_view::npos;
  return safe ? std::string(name) : std::string("update-package");
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // The search goes on after the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

// The state behind Updater, shared with the jobs on the pool: each job holds a reference, so a job
// still running when the Updater is destroyed keeps valid state. Here mu guards handles and
// next_rid; options and key are read without it and stay as the constructor set them.
struct Updater::Impl {
  UpdaterOptions options;
  // An unusable key does not stop construction; the error is kept and returned as a refusal when a
  // command needs the key.
  std::expected<PublicKey, std::string> key;
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<UpdateHandle>> handles;
  std::uint64_t next_rid = 1;

  explicit Impl(UpdaterOptions o) : options(std::move(o)), key(parse_public_key(options.pubkey)) {}

  // Returns shared ownership, so a job already started keeps its handle alive even after close has
  // erased it from the table.
  std::expected<std::shared_ptr<UpdateHandle>, std::string> find(const Invocation& invocation) {
    auto rid = invocation_arg(invocation, "rid");
    if (!rid) return std::unexpected(rid.error());
    if (!rid->is_number_unsigned()) {
      return std::unexpected(fmt::format("invalid args `rid` for command `{}`: expected a resource id", invocation.name));
    }
    std::lock_guard lock(mu);
    const auto it = handles.find(rid->get<std::uint64_t>());
    if (it == handles.end()) return std::unexpected(fmt::format("resource id {} is invalid", rid->get<std::uint64_t>()));
    return it->second;
  }

  // The address and the key are checked before the request, so a build that could not verify a
  // package does not contact the feed.
  Answer check() {
    if (!is_https_url(options.endpoint)) return Refusal{fmt::format("the update feed's address must be https: {}", options.endpoint)};
    if (!key) return Refusal{fmt::format("the updater's public key is not usable: {}", key.error())};
    auto reply = options.client->send({.url = options.endpoint, .timeout = net::kDefaultTimeout});
    if (!reply) return Refusal{fmt::format("could not read the release manifest: {}", reply.error().failure.source_chain())};
    if (reply->status < 200 || reply->status >= 300) {
      return Refusal{fmt::format("the update feed answered HTTP {} for {}", reply->status, options.endpoint)};
    }
    auto manifest = parse_release_manifest(reply->body, options.platform_key);
    if (!manifest) return Refusal{manifest.error()};
    auto newer = is_newer_version(manifest->version, options.current_version);
    if (!newer) return Refusal{newer.error()};
    // A JSON null answer means there is nothing newer. This comes before the platform check, so a
    // feed without our platform is refused only when it has a newer version.
    if (!*newer) return ordered_json();
    if (!manifest->url || !manifest->signature) {
      return Refusal{fmt::format("the release manifest has no entry for {}", options.platform_key)};
    }
    // Each check that finds an update makes a new handle with a new id, even when the version is
    // the same as before; earlier handles stay until they are closed.
    auto h = std::make_shared<UpdateHandle>();
    h->version = manifest->version;
    h->date = manifest->pub_date;
    h->notes = manifest->notes;
    h->url = *manifest->url;
    h->signature = *manifest->signature;
    {
      std::lock_guard lock(mu);
      h->rid = next_rid++;
      handles.emplace(h->rid, h);
    }
    ordered_json out;
    out["rid"] = h->rid;
    out["version"] = h->version;
    out["currentVersion"] = options.current_version;
    out["date"] = h->date ? ordered_json(*h->date) : ordered_json();
    out["body"] = h->notes ? ordered_json(*h->notes) : ordered_json();
    return out;
  }

  // The parsed signature, or the refusal every failed check gets (the reason goes to the log).
  std::expected<Signature, Refusal> signature_of(const UpdateHandle& h) {
    if (!key) return std::unexpected(Refusal{fmt::format("the updater's public key is not usable: {}", key.error())});
    auto sig = parse_signature(h.signature);
    if (!sig) {
      log::warn(kUpdaterLog, "update signature unreadable", {{"version", h.version}, {"error", sig.error()}});
      return std::unexpected(Refusal{std::string(kSignatureRefusal)});
    }
    return std::move(*sig);
  }

  // Claims the handle under its lock, transfers without the lock, then takes the lock again to
  // record the outcome. The answer is JSON null on success.
  Answer download(const std::shared_ptr<UpdateHandle>& h, std::optional<std::chrono::milliseconds> timeout,
                  runtime::EventSink* events) {
    runtime::CancellationToken abort;
    std::filesystem::path stale;
    {
      std::lock_guard lock(h->mu);
      if (h->closed) return Refusal{fmt::format("resource id {} is invalid", h->rid)};
      if (h->downloading || h->installing) return Refusal{"the update is already being downloaded or installed"};
      h->downloading = true;
      h->abort = abort;
      // A repeated download drops the earlier package first. The handle forgets the folder under
      // the lock, and the slower deletion happens after it is released.
      stale = std::exchange(h->folder, {});
      h->file.clear();
    }
    remove_folder(stale);
    std::filesystem::path folder;
    // The folder comes back even when the download fails, so whatever was partly written can be
    // removed below.
    Answer answer = run_download(*h, timeout, events, abort, folder);
    const bool ok = std::holds_alternative<ordered_json>(answer);
    {
      std::lock_guard lock(h->mu);
      h->downloading = false;
      // A close that arrived during the transfer wins over a finished and verified package: the
      // folder is deleted and the success becomes a cancellation.
      if (ok && !h->closed) {
        h->folder = folder;
        h->file = folder / package_file_name(h->url);
      } else {
        remove_folder(folder);
        if (h->closed && ok) answer = Refusal{"the download was cancelled"};
      }
    }
    // Wakes a close that is waiting for downloading to become false.
    h->idle.notify_all();
    return answer;
  }

  // Streams the package into a new folder (set in `folder` once made) and checks its signature.
  Answer run_download(const UpdateHandle& h, std::optional<std::chrono::milliseconds> timeout,
                      runtime::EventSink* events, const runtime::CancellationToken& abort,
                      std::filesystem::path& folder) {
    if (!is_https_url(h.url)) return Refusal{fmt::format("the update package's address must be https: {}", h.url)};
    // The signature is parsed before anything is fetched, so an unreadable one is refused without
    // a transfer.
    auto sig = signature_of(h);
    if (!sig) return sig.error();
    auto temp = options.temp_dir();
    if (!temp) return Refusal{fmt::format("no private temp folder for the download: {}", temp.error().display())};
    // A name the leftover sweep knows, so a crashed run's download goes at a later start.
    std::string templ = (*temp / fmt::format("{}-{}-updater-XXXXXX", options.product_name, options.current_version)).string();
    // mkdtemp replaces the X characters in place and makes the folder accessible to this user
    // only; templ then holds the real path.
    if (::mkdtemp(templ.data()) == nullptr) {
      return Refusal{fmt::format("cannot make the download folder: {}", std::strerror(errno))};
    }
    folder = templ;
    const auto file = folder / package_file_name(h.url);
    // O_EXCL insists on creating the file, so an existing file or link under that name makes the
    // open fail.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Refusal{fmt::format("cannot create the package file: {}", std::strerror(errno))};

    const std::string event_name = fmt::format("qm://updater/download/{}", h.rid);
    // Without an event sink the download still runs, just silently. A failed emit is ignored,
    // since progress is only informative.
    const auto emit = [&](ordered_json payload) {
      if (events != nullptr) (void)events->emit(event_name, payload);
    };
    Verifier verifier(key.value(), *sig);
    std::optional<std::string> failure;
    std::uint64_t received = 0;
    bool head_seen = false;
    net::Request req{.url = h.url, .timeout = timeout, .abort = abort};
    // Called with pieces of the body; returning false gives up the transfer, and failure holds the
    // reason. The first call checks the status, so the body of an error page is not written as a
    // package.
    req.body_sink = [&](const net::Response& head, std::string_view piece) {
      if (!head_seen) {
        head_seen = true;
        if (head.status < 200 || head.status >= 300) {
          failure = fmt::format("the update server answered HTTP {} for {}", head.status, h.url);
          return false;
        }
        ordered_json started;
        started["event"] = "Started";
        std::uint64_t length = 0;
        const auto text = head.header("content-length");
        // A missing or unparsable length is reported as null, so the page must cope with an
        // unknown total.
        if (text && std::from_chars(text->data(), text->data() + text->size(), length).ec == std::errc{}) {
          started["contentLength"] = length;
        } else {
          started["contentLength"] = nullptr;
        }
        emit(std::move(started));
      }
      if (piece.empty()) return true;
      if (const int err = sys::write_all(fd, piece); err != 0) {
        failure = fmt::format("cannot write the package file: {}", std::strerror(err));
        return false;
      }
      // The verifier gets the same bytes in the same order as the file, after the write has
      // succeeded.
      verifier.update(piece);
      received += piece.size();
      emit(ordered_json{{"event", "Progress"}, {"chunkLength", piece.size()}});
      return true;
    };
    auto reply = options.client->send(req);
    // The sync result is kept and judged after the transfer errors, so a download whose data
    // failed to reach the disk is refused too.
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (!reply) {
      if (reply.error().aborted) return Refusal{"the download was cancelled"};
      // The reason recorded by the sink, such as a failed write, is preferred to the client's
      // general error because it names the cause.
      return Refusal{failure.value_or(fmt::format("the update download failed: {}", reply.error().failure.source_chain()))};
    }
    // Checked here as well, because the sink sees the status only if it is called.
    if (reply->status < 200 || reply->status >= 300) {
      return Refusal{fmt::format("the update server answered HTTP {} for {}", reply->status, h.url)};
    }
    if (!flushed) return Refusal{fmt::format("cannot write the package file: {}", std::strerror(errno))};
    // Must come after the file is written and closed: a legacy signature is checked by reading the
    // file again. Finished is emitted only once this has passed.
    if (auto verified = verifier.finish(file); !verified) {
      log::warn(kUpdaterLog, "update package refused: signature check failed",
                {{"version", h.version}, {"bytes", received}, {"reason", verified.error()}});
      return Refusal{std::string(kSignatureRefusal)};
    }
    log::info(kUpdaterLog, "update package downloaded and verified", {{"version", h.version}, {"bytes", received}});
    emit(ordered_json{{"event", "Finished"}});
    return ordered_json();
  }

  // Works on copies of the paths taken under the lock. The package is used up by one attempt,
  // whether it succeeds or fails, and the folder is deleted at the end.
  Answer install(const std::shared_ptr<UpdateHandle>& h) {
    std::filesystem::path folder, file;
    {
      std::lock_guard lock(h->mu);
      if (h->downloading || h->installing) return Refusal{"the update is already being downloaded or installed"};
      // file is set only by a download that passed verification, so an empty path covers both no
      // download and a failed one.
      if (h->file.empty()) return Refusal{"the update has not been downloaded"};
      h->installing = true;
      folder = h->folder;
      file = h->file;
    }
    Answer answer = run_install(*h, file);
    {
      // The installer is done with the package, whatever it did; a retry downloads again.
      std::lock_guard lock(h->mu);
      h->installing = false;
      h->folder.clear();
      h->file.clear();
    }
    remove_folder(folder);
    return answer;
  }

  Answer run_install(const UpdateHandle& h, const std::filesystem::path& file) {
    auto sig = signature_of(h);
    if (!sig) return sig.error();
    // Again: the file sat on disk since the download.
    if (auto verified = verify_file(file, key.value(), *sig); !verified) {
      log::warn(kUpdaterLog, "update package refused before install: signature check failed",
                {{"version", h.version}, {"reason", verified.error()}});
      return Refusal{std::string(kSignatureRefusal)};
    }
    if (options.install_command.empty()) return Refusal{std::string(kNoInstallerRefusal)};
    platform::SpawnOptions spawn{.argv = {}, .stdin_mode = platform::Stdio::null,
                                 .stdout_mode = platform::Stdio::null, .stderr_mode = platform::Stdio::null};
    // Placeholders are filled in per argument, so "--file={package}" stays one argument even if
    // the path contains spaces. No shell splits the result.
    for (const auto& part : options.install_command) {
      spawn.argv.push_back(replace_all(replace_all(part, "{package}", file.string()), "{log}", options.log_file.string()));
    }
    auto child = platform::ChildProcess::spawn(spawn);
    if (!child) return Refusal{fmt::format("the installer could not be started: {}", child.error().text)};
    log::info(kUpdaterLog, "update installer started", {{"version", h.version}, {"pid", child->pid()}});
    const auto deadline = std::chrono::steady_clock::now() + options.installer_deadline;
    auto waited = child->wait(deadline);
    if (!waited) return Refusal{fmt::format("waiting for the installer failed: {}", waited.error().text)};
    // A late installer is killed and then waited for again, so that it does not remain as a zombie
    // process.
    if (waited->end == platform::WaitOutcome::End::deadline) {
      (void)child->kill();
      (void)child->wait();
      return Refusal{fmt::format("the installer did not finish within {} minutes", options.installer_deadline.count())};
    }
    if (waited->status != 0) return Refusal{fmt::format("the installer exited with status {}", waited->status)};
    log::info(kUpdaterLog, "update installer finished", {{"version", h.version}});
    return ordered_json();
  }

  // Erases the table entry first, so later commands no longer find the id, then cancels and waits
  // for a running download. The answer comes only once that download has ended, and closing does
  // not interrupt an installer.
  Answer close(const std::shared_ptr<UpdateHandle>& h) {
    {
      std::lock_guard lock(mu);
      handles.erase(h->rid);
    }
    std::filesystem::path folder;
    {
      std::unique_lock lock(h->mu);
      h->closed = true;
      h->abort.cancel();
      // Waiting releases h->mu, which download needs in order to clear the flag.
      h->idle.wait(lock, [&] { return !h->downloading; });
      // During an install the folder is still in use and stays; install deletes it when the
      // installer is done.
      if (!h->installing) {
        folder = std::exchange(h->folder, {});
        h->file.clear();
      }
    }
    remove_folder(folder);
    return ordered_json();
  }
};

Updater::Updater(UpdaterOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Updater::~Updater() = default;

// Returns false for a command that is not the updater's, without replying, and true for one it has
// taken. Bad arguments are refused on the calling thread; the actual work goes to the pool, so the
// network, the disk and the installer do not block the caller.
bool Updater::handle(Invocation& invocation, const std::shared_ptr<runtime::EventSink>& events) {
  const std::string_view key = invocation.name;
  enum class Op { check, download, install, download_and_install, close } op;
  if (key == "plugin:updater|check") {
    op = Op::check;
  } else if (key == "plugin:updater|download") {
    op = Op::download;
  } else if (key == "plugin:updater|install") {
    op = Op::install;
  } else if (key == "plugin:updater|download_and_install") {
    op = Op::download_and_install;
  } else if (key == "plugin:resources|close") {
    op = Op::close;
  } else {
    return false;
  }
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<UpdateHandle> h;
  // Only check works without a resource id. For the others, a null timeout leaves the optional
  // empty and a number is taken as milliseconds.
  if (op != Op::check) {
    auto found = impl_->find(invocation);
    if (!found) {
      invocation.reply(Refusal{found.error()});
      return true;
    }
    h = std::move(*found);
    auto t = invocation_arg(invocation, "timeout");
    if (!t || !(t->is_null() || t->is_number_unsigned())) {
      invocation.reply(Refusal{fmt::format("invalid args `timeout` for command `{}`", key)});
      return true;
    }
    if (t->is_number_unsigned()) timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
  }
  (void)runtime::worker_pool().spawn([impl = impl_, op, h, timeout, events, reply = invocation.reply] {
    // Stays empty if the work ends abnormally, in which case the general refusal below is sent, so
    // the page still gets an answer.
    std::optional<Answer> answer;
    const bool ran = runtime::run_caught([&] {
      switch (op) {
        case Op::check:
          answer = impl->check();
          break;
        case Op::download:
          answer = impl->download(h, timeout, events.get());
          break;
        case Op::install:
          answer = impl->install(h);
          break;
        case Op::download_and_install:
          answer = impl->download(h, timeout, events.get());
          // Installs only after a successful download; otherwise the download's refusal is the
          // answer for both steps.
          if (std::holds_alternative<ordered_json>(*answer)) answer = impl->install(h);
          break;
        case Op::close:
          answer = impl->close(h);
          break;
      }
    });
    reply(ran && answer ? std::move(*answer) : Answer{Refusal{"the updater failed unexpectedly"}});
  });
  return true;
}

// Splits the build's command text at semicolons and drops empty pieces, so "a;b;;c" gives three
// arguments. An argument therefore cannot contain a semicolon or be empty. If no piece is left,
// the list is empty and run_install refuses for want of an installer.
std::vector<std::string> build_install_command() {
  std::vector<std::string> argv;
  std::string_view text = QM_UPDATE_INSTALL_COMMAND;
  while (!text.empty()) {
    const auto semi = text.find(';');
    if (const auto part = text.substr(0, semi); !part.empty()) argv.emplace_back(part);
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return argv;
}

}  // namespace qm::shell::updater
