/*
 * Copies the Mac's Messages database into the temp folder, parses the copy inside the run's window
 * and shifts the ids it found by kMacIdOffset. The highest ROWID comes from the same copy as the
 * parsed rows, so both describe one state of the database. The order matters: a leftover copy is
 * unlinked first, a guard takes charge of the new one, and the copy is deleted as soon as parsing
 * ends.
 */
#include "imessage/mac_snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "db/connection.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/utf8.h"

namespace qm::imessage {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMacSnapshotLog = "parse::mac_snapshot";

// unlink removes a link itself and never the file it points to.
int unlink_path(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Not copyable, because a second guard would unlink the same fixed path again, possibly after a
// later call had put its own snapshot there.
class SnapshotGuard {
 public:
  explicit SnapshotGuard(fs::path path) : path_(std::move(path)) {}
  SnapshotGuard(const SnapshotGuard&) = delete;
  SnapshotGuard& operator=(const SnapshotGuard&) = delete;
  ~SnapshotGuard() { release_now(); }

  // done_ is set before the unlink, so there is one attempt even if it fails, and the destructor
  // does nothing after an explicit call. ENOENT is normal when the VACUUM failed before it made a
  // file.
  void release_now() {
    if (done_) return;
    done_ = true;
    if (const int err = unlink_path(path_); err != 0 && err != ENOENT) {
      log::debug(kMacSnapshotLog, "Mac Messages: snapshot cleanup failed", {{"error", std::string(std::strerror(err))}});
    }
  }

 private:
  fs::path path_;
  bool done_ = false;
};

// MAX gives NULL for an empty table and COALESCE turns that into 0, so a step without a row is an
// error and not an empty table.
error::Result<std::int64_t> max_rowid(const fs::path& snapshot) {
  auto conn = db::Connection::open(snapshot.string(), db::kReadOnly);
  if (!conn) return std::unexpected(conn.error().app("chat.db max ROWID"));
  auto st = conn->prepare("SELECT COALESCE(MAX(ROWID), 0) FROM message");
  if (!st) return std::unexpected(st.error().app("chat.db max ROWID"));
  auto more = st->step();
  if (!more) return std::unexpected(more.error().app("chat.db max ROWID"));
  if (!*more) return std::unexpected(error::AppError::database("chat.db max ROWID", "no row"));
  auto value = st->row().get<std::int64_t>(0);
  if (!value) return std::unexpected(value.error().app("chat.db max ROWID"));
  return *value;
}

}  // namespace

error::Result<MacMessagesSnapshot> mac_messages_snapshot(std::optional<time::SystemTime> window_start,
                                                         std::optional<time::SystemTime> window_end,
                                                         const std::optional<std::vector<std::string>>& chats) {
  auto& env = platform::env();
  // The temp folder is created private (0700) on first use.
  auto temp = env.temp_dir();
  const auto home = env.home_dir();
  if (!home)
    return std::unexpected(
        error::AppError::make(error::ErrorKind::Io, "io.unspecified", "Cannot resolve home directory"));
  if (!temp) {
    return std::unexpected(error::AppError::make(error::ErrorKind::Io, "io.unspecified",
                                                 "Cannot create chat.db snapshot dir: " + temp.error().message));
  }
  const fs::path snapshot = *temp / kMacSnapshotName;
  const fs::path source = *home / "Library/Messages/chat.db";
  unlink_path(snapshot);  // VACUUM INTO refuses a target that holds data

  SnapshotGuard guard(snapshot);  // from the VACUUM on, the snapshot never stays behind
  {
    // The inner block closes the statement and the source connection before the copy is opened.
    auto conn = db::Connection::open(source.string(), db::kReadOnly);
    if (!conn) return std::unexpected(conn.error().app("Cannot open chat.db"));
    auto st = conn->prepare("VACUUM INTO ?1");
    if (!st) return std::unexpected(st.error().app("chat.db snapshot failed"));
    if (auto b = st->bind(1, text::to_valid_utf8(snapshot.native())); !b) {
      return std::unexpected(b.error().app("chat.db snapshot failed"));
    }
    if (auto r = st->run(); !r) return std::unexpected(r.error().app("chat.db snapshot failed"));
  }
  auto max_id = max_rowid(snapshot);
  if (!max_id) return std::unexpected(std::move(max_id.error()));

  // chat.db is the nanosecond layout: the bounds keep their sub-second part, as for a backup.
  const SmsParseOptions options =
      window_options(backup::SmsSchema::Modern, window_start, window_end, std::nullopt, chats);
  auto parsed = sms_parser::parse(std::nullopt, snapshot, options);
  guard.release_now();
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  // Starts at -1 so that a window without rows passes the check. The check runs before any id is
  // changed: ROWID 999,999,999 becomes 1,999,999,999, while 1,000,000,000 is refused.
  std::int64_t highest = -1;
  for (const auto& m : parsed->messages) highest = std::max(highest, m.rowid);
  for (const auto& a : parsed->attachments) highest = std::max(highest, a.rowid);
  if (highest >= kMacIdOffset) {
    return std::unexpected(
        error::AppError::parse("chat.db ROWID " + std::to_string(highest) + " exceeds the Mac ID namespace offset"));
  }
  for (auto& m : parsed->messages) {
    m.rowid += kMacIdOffset;
    // The ids a message holds must move by the same amount as the attachments' own rowids below,
    // or the two would no longer match.
    for (auto& id : m.attachment_ids) id += kMacIdOffset;
  }
  for (auto& a : parsed->attachments) a.rowid += kMacIdOffset;

  MacMessagesSnapshot out;
  static_cast<SmsParseResult&>(out.parsed) = std::move(*parsed);
  out.parsed.contacts = backup::contact_resolver::macos_contacts();
  // The check above saw only parsed rows, while this maximum covers the whole table, so the sum is
  // guarded separately and capped. A maximum of 42 gives 1,000,000,042.
  if (__builtin_add_overflow(*max_id, kMacIdOffset, &out.max_message_id)) {
    out.max_message_id = std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace qm::imessage
