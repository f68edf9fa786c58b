#pragma once
// What the iMessage-family runs do with the ledger of uploaded messages (imessage/im_checkpoint_store.h):
// open it for the signed-in user, forget it when the service holds no iMessage state, drop messages
// uploaded before unless this source can now supply more of their attachments (a refill), build the
// rows the upload records, and count the photos a device backup still cannot supply to messages the
// Mac uploaded.
//
// The parse result is changed in place (kept messages keep their order). Runs on the caller's thread;
// each ledger call opens its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/account_services.h"
#include "error/app_error.h"
#include "imessage/im_checkpoint_store.h"
#include "imessage/sms_parser.h"
#include "imessage/sync_service.h"

namespace qm::sync {

inline constexpr std::string_view kBackupLedgerSource = "backup";
inline constexpr std::string_view kMacLedgerSource = "mac_messages";

// Auth "GUID ledger: no user_id in session" before the cache database is touched; else the ledger
// on the cache database for that user, or its error.
error::Result<imessage::GuidLedger> open_guid_ledger(const auth::AccountServices& state);

// Without service checkpoints, deletes this user's ledger rows (WARN on `im_ledger` when any went).
void clear_stale_guid_ledger(const imessage::GuidLedger& ledger, bool server_has_checkpoints);

struct LedgerApplyOutcome {
  std::unordered_set<std::int64_t> refill_ids;    // message ids kept to send their attachments again
  std::unordered_set<std::int64_t> mac_chat_ids;  // chats of messages the Mac uploaded

  bool operator==(const LedgerApplyOutcome&) const = default;
};

// Drops the messages the ledger holds unless more of their attachments are available now and the
// row allows a refill (same id, or nothing resolved before; the message then takes the row's id).
// With `chat_filter`, messages of known chats outside it are not looked up. Only the lookup fails;
// the parse result is then untouched.
error::Result<LedgerApplyOutcome> apply_guid_ledger(imessage::SmsParseResult& parsed,
                                                    const imessage::GuidLedger& ledger, std::string_view source,
                                                    const std::optional<std::unordered_set<std::string>>& chat_filter);

// Keeps only the attachments some remaining message lists.
void prune_unreferenced_attachments(imessage::SmsParseResult& parsed);

// One entry per message with a GUID, keyed by its id: its attachment count and how many of them
// were staged (`attachments_found`); a message listed twice keeps its last entry.
imessage::GuidMap build_ledger_rows(const imessage::SmsParseResult& parsed, std::string_view source);
// The same, the GUIDs moved out of `parsed.messages` (nothing after the transform reads them), so a
// run holds the compact rows, not the GUIDs' strings, beside its conversion.
imessage::GuidMap take_ledger_rows(imessage::SmsParseResult& parsed, std::string_view source);

// GUID -> the number of the message's attachments of an uploadable type, found or not; with `only`,
// just the GUIDs it holds.
std::unordered_map<std::string, std::int64_t> count_backup_media_by_guid(
    const imessage::SmsParseResult& parsed, const std::unordered_set<std::string>* only = nullptr);

// The stored mark of `source` in `backup` when its window starts no later than `from_seconds`; a read
// failure is one WARN on `target` (the run then reads the whole window).
std::optional<imessage::ReadMark> stored_read_mark(const imessage::GuidLedger& ledger, std::string_view source,
                                                   const std::string& backup, std::int64_t from_seconds,
                                                   std::string_view target);
// Writes `mark` as where the next run of `source` in `backup` may start, when there is one and the
// run left no file queued for a retry; a failure is one WARN on `target` (the next run reads all).
void keep_read_mark(const imessage::GuidLedger* ledger, std::string_view source, const std::string& backup,
                    const std::optional<imessage::ReadMark>& mark, std::uint64_t queued, std::string_view target);

// Marks the incomplete Mac rows this backup has seen and answers the photos it still lacks for them
// (each row counts in one backup run only). 0 without a ledger and on every failure (WARN).
std::uint64_t apply_backup_gaps(const imessage::GuidLedger* ledger,
                                const std::unordered_map<std::string, std::int64_t>& backup_counts);

}  // namespace qm::sync
