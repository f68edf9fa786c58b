#pragma once
// The WhatsApp chat store reader: for one message window and chat selection, the sessions, push names,
// group members, messages and media items of the backup's `ChatStorage.sqlite`, each media
// item's file found in the backup (`resolve_media`) and, as a later step of the runs, copied into the
// run's staging folder (`stage_wa_media`).
//
// The message-type gate (the type list and the clauses below) is shared by the reader, the chat
// listing and the counts, so that they agree on which rows exist. Every value reaches SQL bound; no
// JID, path or name is ever spliced into a statement.
//
// Everything here blocks (SQLite, file copies): run it on the blocking pool. Each call opens its own
// connections and keeps nothing between calls, so calls on different copies may run in parallel. The
// store and the manifest are opened read-only and never written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/apple_time.h"
#include "db/connection.h"
#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "sys/os_error.h"
#include "time/clock.h"
#include "whatsapp/wa_media_item.h"

namespace qm::backup {
class BackupFileLooks;
}

namespace qm::whatsapp {

// The manifest domain of the chat store and its media files ("Message/" + ZMEDIALOCALPATH).
inline constexpr std::string_view kWaMediaDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
inline constexpr std::string_view kWaMediaPrefix = "Message/";
// The domain every phone-number user JID carries.
inline constexpr std::string_view kPhoneJidSuffix = "@s.whatsapp.net";
// JIDs (or manifest paths) bound per statement, after the fixed parameters.
inline constexpr std::size_t kWaBindChunk = 500;

struct WaSession {
  std::int64_t z_pk = 0;
  std::int32_t session_type = 0;  // 0 individual, 1 group; NULL reads as 0
  std::string contact_jid;
  std::optional<std::string> partner_name;
  std::optional<std::int64_t> group_info;

  bool operator==(const WaSession&) const = default;
};

struct WaPushName {
  std::string jid;
  std::string push_name;

  bool operator==(const WaPushName&) const = default;
};

struct WaGroupMember {
  std::int64_t z_pk = 0;
  std::int64_t chat_session = 0;
  std::string member_jid;  // always a participant JID
  std::optional<std::string> contact_name;
  std::optional<std::string> first_name;

  bool operator==(const WaGroupMember&) const = default;
};

struct WaMessageRow {
  std::int64_t z_pk = 0;
  // The whole-second date; "now" (whole seconds) when NULL or outside the calendar.
  backup::UtcDateTime timestamp{};
  std::optional<std::string> from_jid;
  std::optional<std::string> text;  // as stored, not trimmed
  std::int32_t message_type = 0;    // NULL reads as 0
  bool is_from_me = false;          // a non-zero integer; NULL is false
  std::int64_t chat_session = 0;    // NULL reads as 0
  std::optional<std::int64_t> group_member;
  std::optional<std::int64_t> media_item;
  std::optional<std::string> stanza_id;  // an empty one reads as absent

  bool operator==(const WaMessageRow&) const = default;
};

struct WaParseResult {
  std::vector<WaSession> sessions;           // ascending z_pk
  std::vector<WaPushName> push_names;        // store order
  std::vector<WaGroupMember> group_members;  // store order
  std::vector<WaMessageRow> messages;        // ascending z_pk
  std::vector<WaMediaItem> media_items;      // store order, duplicates kept, `blob_path` set when resolved
  std::size_t messages_unreadable = 0;       // message rows of the window whose values could not be read
};

// The file operations of media resolution, staging and the counts; tests replace them to count calls
// or force errors.
struct WaFileOps {
  // The size of the regular file `relative` ("<xx>/<fileID>") of the backup `looks` looks into, never
  // through a link (backup/backup_file.h); an error of the not-found kind when nothing is there.
  std::function<std::expected<std::uintmax_t, sys::OsError>(backup::BackupFileLooks& looks, std::string_view relative)>
      file_size;
  // Copies the backup file `from` to a new file `to` (mode 0600), neither read nor written through a
  // link; leaves no partial file.
  std::function<std::expected<void, sys::OsError>(const std::filesystem::path& from,
                                                       const std::filesystem::path& to)>
      copy_file;
};

const WaFileOps& default_wa_file_ops();

// The window's four parameters ?1..?4 (0 = not applied).
struct WaWindow {
  std::int64_t anchor_z_pk = 0;
  std::int64_t min_apple_secs = 0;
  std::int64_t upper_z_pk = 0;
  std::int64_t max_apple_secs = 0;
};

namespace wa_parser {

// The window, the gate and the selection, in the order the runs pass them. `min_date` binds its Unix
// seconds minus the Apple epoch; absent bounds are 0 (not applied). `selected_jids` absent reads every
// chat; present and empty reads no message and no media item (sessions, push names and members are
// always read in full). Database errors "Cannot open ChatStorage.sqlite: …", "WA sessions prepare: …",
// and so on, with SQLite's text; a step that fails between rows (a damaged or unreadable store) fails
// too: "The WhatsApp chat store is damaged or unreadable: reading messages stopped early (…)". Rows
// that do not map are dropped, counted and logged, never failing. `chat_store_path` is the backup's
// blob (`<backup>/<xx>/<fileID>`, read through its checked descriptor) or a copy (opened by name, so
// the log beside it is replayed); the same holds for the three look-ups below.
error::Result<WaParseResult> parse(std::string_view backup_dir, std::string_view chat_store_path,
                                   std::int64_t anchor_z_pk, std::optional<std::int64_t> upper_z_pk,
                                   std::optional<time::SystemTime> min_date, std::optional<std::int64_t> max_apple_secs,
                                   const std::optional<std::vector<std::string>>& selected_jids);

// Messages of the window in ascending z_pk, JID selections bound in chunks of `kWaBindChunk`.
// `expected_rows` (the store's message count, when the caller has it) sizes the result at once. Text
// that is not UTF-8 keeps its row (U+FFFD), values of another storage type are read where their
// meaning is plain; the rows still left out are added to `unreadable` when given.
error::Result<std::vector<WaMessageRow>> extract_messages(db::Connection& conn, const WaWindow& window,
                                                          const std::optional<std::vector<std::string>>& selected_jids,
                                                          std::size_t expected_rows = 0,
                                                          std::size_t* unreadable = nullptr);

// Media items of the window's gated messages with a non-empty local path, in the order SQLite returns
// them (no ORDER BY); an item named by two messages comes twice.
error::Result<std::vector<WaMediaItem>> extract_media_items(
    db::Connection& conn, const WaWindow& window, const std::optional<std::vector<std::string>>& selected_jids);

// Sets `blob_path` of each item whose "Message/" + local path is a `Files` row of the WhatsApp domain
// with a valid `fileID` and whose blob exists and is not empty (a link or other non-file counts as
// missing and is logged). No candidate: nothing is opened. Only manifest failures fail ("Cannot open Manifest.db: …", "WA manifest batch prepare: …", "… query: …").
error::Result<void> resolve_media(const std::filesystem::path& manifest_path, const std::filesystem::path& backup_dir,
                                  std::vector<WaMediaItem>& items);
error::Result<void> resolve_media(const std::filesystem::path& manifest_path, const std::filesystem::path& backup_dir,
                                  std::vector<WaMediaItem>& items, const WaFileOps& ops);

// Copies every resolved item to `out_dir/{fileID}/{name}` and sets its `staged_path`; `name` is the
// local path's last component (the fileID when that is empty, ".", ".." or holds NUL). No resolved
// item: success, no folder. The folders are private (platform::make_private_dir). Fails with Io
// "Cannot create WA media output dir: …", Cancelled "WhatsApp: while staging media" (checked before
// every item) or the disk-full error of "staging WhatsApp media" (partial copy removed); other copy
// failures are logged and leave the item unstaged. What was staged before a failure stays.
error::Result<void> stage_wa_media(std::vector<WaMediaItem>& items, const std::filesystem::path& out_dir,
                                   const runtime::CancellationToken& token);
error::Result<void> stage_wa_media(std::vector<WaMediaItem>& items, const std::filesystem::path& out_dir,
                                   const runtime::CancellationToken& token, const WaFileOps& ops);

// The whole-second date of message `pk` in a chat store. Absent without opening anything for a pk
// below 1; absent with an INFO line for a missing row, a NULL date or a failed query. Database error
// "apple_secs_for_pk open: …" when the store cannot be opened.
error::Result<std::optional<std::int64_t>> apple_secs_for_pk(std::string_view chat_store_path, std::int64_t pk);

// The stanza id of message `pk` in a chat store; absent for a missing row or an empty id.
// Database error "stanza_id_for_pk open: …" when the store cannot be opened.
error::Result<std::optional<std::string>> stanza_id_for_pk(std::string_view chat_store_path, std::int64_t pk);

// The JIDs of the chats (as the sessions read them) that hold a message at or below `pk` in a chat
// store. Database error "jids_up_to_pk open: …" when the store cannot be opened, or the
// statement's text when it fails.
error::Result<std::vector<std::string>> jids_up_to_pk(std::string_view chat_store_path, std::int64_t pk);

}  // namespace wa_parser

// After trimming white space, the part before the first "@" (all of it without one) is one or more
// ASCII digits, optionally after one "+".
bool is_participant_jid(std::string_view text);

// ---- the gate parts. The caller aliases the message table `m` and the media item table `mi`.

// The three gated message types, "0,1,2".
inline constexpr std::string_view kWaMessageTypes = "0,1,2";
// `LOWER(mi.ZMEDIALOCALPATH) LIKE '%.<ext>'` per extension, joined with " OR ".
std::string extension_clauses(std::span<const std::string_view> extensions);
// Audio messages (type 3) with an audio file.
std::string audio_media_clause();
// Document messages (type 8) with an image file.
std::string document_image_clause();
// No media file, or one that is not a video.
std::string not_video_clause();
// "(<type_term> IN (0,1,2) OR <audio> OR <document image>)"; the counts pass "+m.ZMESSAGETYPE" to keep
// SQLite off an index on the type.
std::string message_type_gate(std::string_view type_term = "m.ZMESSAGETYPE");

}  // namespace qm::whatsapp
