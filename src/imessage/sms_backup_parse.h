#pragma once
// The sync runs' read of a device backup's message database: a private copy of its `sms.db`, parsed
// inside the run's window, with the contact names of the backup's address book.
//
// Blocking (file copying and SQLite work): call it on the blocking pool. It takes no lock; each call
// works on its own uniquely named copy in the private temporary folder, which is deleted on every
// path before the call returns. The backup itself is only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/contact_resolver.h"
#include "error/app_error.h"
#include "imessage/sms_parser.h"
#include "time/clock.h"

namespace qm::imessage {

// Everything the parser read, with the contacts to name its handles (possibly empty: every handle
// then resolves to itself).
struct ParsedImessage : SmsParseResult {
  backup::ContactResolver contacts = backup::ContactResolver::empty();
};

// Name prefix of the temporary copies ("quillmere_sms_parse_<uuid>.db").
inline constexpr std::string_view kSmsParseCopyPrefix = "quillmere_sms_parse_";

// Reads `backup`'s sms.db. With `first_known_id` (the backfill) only messages older than that message
// are read, back to `window_start`; a `window_end` then has no effect. Without it (the forward run) the
// window `window_start`..`window_end` (both inclusive) is read. `chats` limits the read to those
// `chat_identifier` values; `after_rowid` above 0 to the messages after that ROWID (with their
// attachments). Bounds keep their sub-second part on the nanosecond schema, so adjoining windows never
// lose a message between them.
//
// Errors: the manifest's, Parse "sms.db not found in Manifest.db", Io "Cannot read sms.db: …" when
// the blob is not a regular file reached without a link (backup/backup_file.h), Io from the copy, the
// parser's, or the address-book lookup's. An address book that cannot be loaded only gives a WARN.
error::Result<ParsedImessage> parse_imessage_backup(const std::filesystem::path& backup,
                                                    std::optional<std::int64_t> first_known_id,
                                                    std::optional<time::SystemTime> window_start,
                                                    std::optional<time::SystemTime> window_end,
                                                    const std::optional<std::vector<std::string>>& chats,
                                                    std::int64_t after_rowid = 0);

// The parse options of a window in the stored units of `schema`. For Modern the sub-second part of
// each bound is kept (an exclusive lower bound one nanosecond below the start; the end as an upper
// date); Legacy stores whole seconds and takes the bounds in whole seconds. `anchor` (the backfill's
// ROWID and stored date) replaces the window end.
struct BackfillAnchor {
  std::int64_t rowid = 0;
  std::int64_t stored_date = 0;
};
SmsParseOptions window_options(backup::SmsSchema schema, std::optional<time::SystemTime> window_start,
                               std::optional<time::SystemTime> window_end, std::optional<BackfillAnchor> anchor,
                               const std::optional<std::vector<std::string>>& chats);

}  // namespace qm::imessage
