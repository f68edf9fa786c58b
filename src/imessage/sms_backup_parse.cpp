/*
 * Turns a device backup into parsed messages plus contact names. The manifest maps the path of
 * sms.db to a blob, which is opened directly or, when its log holds frames, with that log
 * replayed. The open connection is used twice before the parse: to look up the backfill anchor and
 * to probe the schema, because the window bounds depend on both. The parser then reads everything
 * through that connection, and the address book, found through the same manifest, is loaded last.
 * Failures of the database open or parse are mostly reworded for the person, with the technical
 * text going to the log.
 */
#include "imessage/sms_backup_parse.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "backup/backup_file.h"
#include "backup/database_log.h"
#include "backup/manifest.h"
#include "backup/temp_copies.h"
#include "db/connection.h"
#include "db/descriptor_db.h"
#include "db/store_shape.h"
#include "imessage/attachments.h"
#include "imessage/sms_store_shape.h"
#include "log/log.h"
#include "platform/env.h"
#include "time/clock.h"

namespace qm::imessage {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSmsBackupParseLog = "parse::sms_backup_parse";

// Nanoseconds since the Apple epoch, saturating at the int64 limits.
std::int64_t apple_nanoseconds(time::SystemTime t) {
  const std::int64_t unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t out = 0;
  // The Apple epoch lies after the Unix epoch, so a positive number is subtracted and the result
  // can only overflow downwards. That is why the minimum is the one saturation value.
  if (__builtin_sub_overflow(unix_ns, backup::kAppleEpochUnixSeconds * 1'000'000'000LL, &out)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Rounds towards the past on both sides of the Unix epoch: 10.9 s gives 10 and -0.5 s gives -1,
// where a plain cast would give 0 and move the bound later.
backup::UtcDateTime whole_seconds(time::SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The schema, read before the parse so its bounds can be put in the stored units.
std::optional<backup::SmsSchema> probe_schema(db::Connection& conn) {
  auto schema = sms_parser::detect_schema(conn);
  if (!schema) return std::nullopt;
  return *schema;
}

// Only a failed manifest lookup sets `failure`, so the caller must check it. An address book that
// is not listed or does not load leaves it untouched and gives an empty resolver.
backup::ContactResolver load_contacts(const fs::path& backup, const fs::path& manifest, error::Result<void>& failure) {
  auto id = backup::manifest::lookup_file_id(manifest, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  if (!id) {
    failure = std::unexpected(std::move(id.error()));
    return backup::ContactResolver::empty();
  }
  if (!*id) {
    log::debug(kSmsBackupParseLog, "AddressBook.sqlitedb not in Manifest.db");
    return backup::ContactResolver::empty();
  }
  auto loaded = backup::contact_resolver::load(backup::manifest::blob_path(backup, **id).string());
  if (!loaded) {
    log::warn(kSmsBackupParseLog, "AddressBook load failed: " + loaded.error().message);
    return backup::ContactResolver::empty();
  }
  return std::move(*loaded);
}

}  // namespace

SmsParseOptions window_options(backup::SmsSchema schema, std::optional<time::SystemTime> window_start,
                               std::optional<time::SystemTime> window_end, std::optional<BackfillAnchor> anchor,
                               const std::optional<std::vector<std::string>>& chats) {
  SmsParseOptions o;
  // No list means every chat, while a list that is present but empty makes the parser return no
  // messages.
  o.selected_chat_ids = chats;
  o.resolve_attachments = true;
  if (window_start) {
    // The floored bound is set even when the start has a fraction. On Legacy it is the only lower
    // date bound, so the whole second containing the start is read.
    o.from_date = whole_seconds(*window_start);
    if (schema == backup::SmsSchema::Modern && whole_seconds(*window_start) != *window_start) {
      // "date >= start" with a fraction is "date > start - 1ns" in integer nanoseconds.
      const std::int64_t ns = apple_nanoseconds(*window_start);
      // With a start 100.25 s after the Apple epoch, `from_date` is second 100 and `after_date` is
      // 100,249,999,999, which shuts out the first quarter of that second. The first test keeps
      // `ns - 1` from overflowing and skips a saturated start; the second avoids 0, which the
      // parser's window treats as no bound. In both cases `from_date` still applies.
      if (ns > std::numeric_limits<std::int64_t>::min() + 1 && ns - 1 != 0) o.after_date = ns - 1;
    }
  }
  if (anchor) {
    // Both values come from the same message and stay in stored units, so no conversion can shift
    // the bound.
    o.upper_rowid = anchor->rowid;
    o.before_date = anchor->stored_date;
  } else if (window_end) {
    o.to_date = whole_seconds(*window_end);
    if (schema == backup::SmsSchema::Modern) o.before_date = apple_nanoseconds(*window_end);
  }
  return o;
}

error::Result<ParsedImessage> parse_imessage_backup(const fs::path& backup, std::optional<std::int64_t> first_known_id,
                                                    std::optional<time::SystemTime> window_start,
                                                    std::optional<time::SystemTime> window_end,
                                                    const std::optional<std::vector<std::string>>& chats,
                                                    std::int64_t after_rowid) {
  const fs::path manifest = fs::path(backup.string() + "/Manifest.db");
  // Two levels to check: the outer result fails when the lookup itself fails, the inner optional
  // is empty when the manifest has no such entry.
  auto sms_id = backup::manifest::lookup_file_id(manifest, "HomeDomain", "Library/SMS/sms.db");
  if (!sms_id) return std::unexpected(std::move(sms_id.error()));
  if (!*sms_id) return std::unexpected(error::AppError::parse("sms.db not found in Manifest.db"));
  const fs::path blob = backup::manifest::blob_path(backup, **sms_id);

  auto temp = platform::env().temp_dir();
  if (!temp) return std::unexpected(std::move(temp.error()));
  backup::remove_stale_temp_copies(*temp, kSmsParseCopyPrefix);

  // A link in the backup is refused before anything is read.
  auto source = backup::open_backup_file(blob);
  if (!source) {
    // A listed but absent blob is reported as an unreadable message database (Parse); other open
    // problems become Io errors with their own text.
    if (source.error().problem == backup::BackupFileProblem::missing) {
      log::warn(kSmsBackupParseLog, "sms.db listed but not in the backup folder");
      return std::unexpected(error::AppError::parse(message_db_unreadable(db::kStoreFileMissing)));
    }
    return std::unexpected(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                                 "Cannot read sms.db: " + source.error().message()));
  }
  auto log = backup::find_database_log(blob);
  if (!log) return std::unexpected(std::move(log.error()));
  const auto open_start = platform::env().clock().now_mono();
  // Read in place: only rows the phone had written to its log alone need a private copy, which
  // SQLite replays the log into.
  const bool replayed = log->has_frames();
  auto conn =
      replayed ? backup::open_with_log(source->get(), blob, *log) : db::open_descriptor(source->get(), blob.native());
  // Closed before the result is checked, so the descriptor is released on the failure path too.
  // Nothing below uses it.
  source->close();
  if (!conn) {
    const error::AppError error = conn.error().app("Cannot open sms.db");
    log::warn(kSmsBackupParseLog, "iMessage: the message database could not be read", {{"error", error.message}});
    return std::unexpected(error::AppError::parse(message_db_unreadable(error)));
  }
  log::info(kSmsBackupParseLog, "[PERF] iMessage parse: sms.db open",
            {{"log_replayed", replayed}, {"ms", time::millis_since(open_start, platform::env().clock())}});

  std::optional<BackfillAnchor> anchor;
  if (first_known_id) {
    // A failed lookup and a lookup without a date both leave `anchor` empty. `window_options` then
    // falls back to `window_end` if one was given, and `window_start` applies either way.
    auto date = sms_parser::apple_date_for_rowid(*conn, *first_known_id);
    if (date && *date) {
      anchor = BackfillAnchor{*first_known_id, **date};
    } else {
      log::warn(kSmsBackupParseLog, "iMessage backfill: date lookup for first_known_id failed — falling back to full-archive backfill",
                {{"first_known_id", *first_known_id}});
    }
  }
  // A file the probe cannot read fails in the parser with its own error; the whole-second bounds
  // then never matter.
  const backup::SmsSchema schema = probe_schema(*conn).value_or(backup::SmsSchema::Legacy);
  SmsParseOptions options = window_options(schema, window_start, window_end, anchor, chats);
  // Negative values become 0, meaning no ROWID limit: -5 gives 0, 42 stays 42.
  options.after_rowid = std::max<std::int64_t>(after_rowid, 0);

  const auto parse_start = platform::env().clock().now_mono();
  auto parsed = sms_parser::parse(backup, *conn, blob.native(), options);
  // The person is told what they can act on; the statement and SQLite's text are for the log. The
  // manifest is another file, with errors of its own.
  if (!parsed &&
      (parsed.error().kind == error::ErrorKind::Database || parsed.error().kind == error::ErrorKind::Parse) &&
      parsed.error().message.find("Manifest") == std::string::npos) {
    log::warn(kSmsBackupParseLog, "iMessage: the message database could not be read",
              {{"error", parsed.error().message}});
    return std::unexpected(error::AppError::parse(message_db_unreadable(parsed.error())));
  }
  // Reached by errors of other kinds and by those whose text mentions "Manifest"; they go to the
  // caller unchanged.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  log::info(kSmsBackupParseLog, "[PERF] iMessage parse: sms_parser::parse",
            {{"messages", static_cast<std::int64_t>(parsed->messages.size())},
             {"attachments", static_cast<std::int64_t>(parsed->attachments.size())},
             {"ms", time::millis_since(parse_start, platform::env().clock())}});

  error::Result<void> contacts_failure{};
  backup::ContactResolver contacts = load_contacts(backup, manifest, contacts_failure);
  // A manifest failure at this point fails the whole call, although the messages have already been
  // parsed.
  if (!contacts_failure) return std::unexpected(std::move(contacts_failure.error()));

  ParsedImessage out;
  // Moves the parser's result into the base part alone; `contacts` belongs to the derived struct
  // and is filled separately.
  static_cast<SmsParseResult&>(out) = std::move(*parsed);
  out.contacts = std::move(contacts);
  return out;
}

}  // namespace qm::imessage
