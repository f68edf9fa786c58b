#pragma once
// What one sync run exchanges between the front end, the run command and the driver: the user's
// selection (read only), one outcome per source and the four outcomes together (written only), and
// the class of a failure.
//
// The selection is read from its raw JSON text in text order: a repeated key of the table is refused
// (unknown keys are skipped, repeated or not), a list given as null is the same as no list, and an empty list stays an empty list. Results are
// written with the keys in a fixed order; a default result has exactly twelve keys.
//
// Plain values and pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace qm::sync {

enum class SyncMode { forward, backfill };

// "Forward" / "Backfill": the form of the per-source log lines' `mode` field.
std::string_view mode_debug_name(SyncMode mode);
// "forward" / "backfill".
std::string_view mode_text(SyncMode mode);

struct SyncSourceSelection {
  bool imessage = false;
  bool whatsapp = false;
  bool gallery = false;
  bool mac_messages = false;
  std::optional<std::vector<std::string>> imessage_chat_ids;
  std::optional<std::vector<std::string>> whatsapp_chat_ids;
  std::optional<std::vector<std::string>> gallery_asset_ids;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;

  bool operator==(const SyncSourceSelection&) const = default;
};

// Reads the selection object. Errors (Parse): the strict reader's text, "expected a JSON object",
// "invalid type for `KEY`: expected …", "missing field `imessage`" (then `whatsapp`).
error::Result<SyncSourceSelection> read_sync_selection(std::string_view object_text);

enum class SyncErrorKind { network, server };

std::string_view to_text(SyncErrorKind kind);  // "network" / "server"

struct SourceResult {
  bool attempted = false;
  bool success = false;
  std::uint64_t messages_synced = 0;
  std::uint64_t media_synced = 0;
  std::uint64_t chats_synced = 0;
  std::uint64_t messages_new = 0;
  std::uint64_t media_new = 0;
  std::uint64_t media_unresolved = 0;
  std::uint64_t history_floor_chats = 0;
  std::optional<std::string> history_floor;
  std::uint64_t photos_not_in_backup = 0;
  std::uint64_t media_pending_retry = 0;
  std::optional<std::uint64_t> media_uploaded;
  std::uint64_t media_duplicate_content = 0;
  std::optional<std::uint64_t> messages_uploaded;
  // Message rows of the source that could not be read and so were not sent.
  std::uint64_t messages_unreadable = 0;
  // Of what the run was asked to send, what the service already held from earlier runs (a resumed run).
  std::uint64_t already_sent = 0;
  std::optional<std::string> oldest_message_at;
  std::optional<std::string> error;
  std::optional<SyncErrorKind> error_kind;

  bool operator==(const SourceResult&) const = default;
};

// The four slots, in the order the driver fills and the command files them.
struct SourceResults {
  SourceResult imessage;
  SourceResult whatsapp;
  SourceResult gallery;
  SourceResult mac_messages;

  bool operator==(const SourceResults&) const = default;
};

// The object form (the run command extends it for the run record) and the compact texts.
nlohmann::ordered_json to_json(const SourceResult& result);
nlohmann::ordered_json to_json(const SourceResults& results);
std::string source_result_text(const SourceResult& result);
std::string source_results_text(const SourceResults& results);

}  // namespace qm::sync
