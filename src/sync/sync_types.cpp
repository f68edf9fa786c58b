/*
 * Turns the front end's selection text into a checked value, and sync outcomes back into JSON
 * text. Reading splits the text into raw members, then parses each known member strictly, checks
 * its type with one of three small readers and stores it. The first fault ends the read as a plain
 * string, which the public entry wraps as a Parse error. Writing fills an ordered object, so the
 * order of the assignments is the order of the keys in the output, and the text functions dump
 * that same object on one line. No state is kept between calls.
 */
#include "sync/sync_types.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/reader.h"

namespace qm::sync {

namespace {

using nlohmann::ordered_json;

std::string selection_type_error(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

// Null is refused here, unlike in the list and date readers: a switch may be false or, for some
// keys, left out, but not null.
std::expected<std::optional<bool>, std::string> read_switch(const ordered_json& v, std::string_view key) {
  if (!v.is_boolean()) return std::unexpected(selection_type_error(key, "a boolean"));
  return v.get<bool>();
}

std::expected<std::optional<std::vector<std::string>>, std::string> read_list(const ordered_json& v,
                                                                              std::string_view key) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  if (!v.is_array()) return std::unexpected(selection_type_error(key, "a list of strings or null"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // One element of another type refuses the whole list: `["a", 1]` gives the error, not a list
    // holding "a".
    if (!item.is_string()) return std::unexpected(selection_type_error(key, "a list of strings or null"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> read_date(const ordered_json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(selection_type_error(key, "a string or null"));
  return v.get<std::string>();
}

}  // namespace

std::string_view mode_debug_name(SyncMode mode) { return mode == SyncMode::forward ? "Forward" : "Backfill"; }
std::string_view mode_text(SyncMode mode) { return mode == SyncMode::forward ? "forward" : "backfill"; }

std::string_view to_text(SyncErrorKind kind) { return kind == SyncErrorKind::network ? "network" : "server"; }

namespace {

std::expected<SyncSourceSelection, std::string> selection_from_text(std::string_view object_text) {
  // Members in text order, repeats included: the first fault met in the text decides, and only a
  // key of the table counts as repeated (unknown keys are skipped however often they come).
  auto members = json::top_level_members(object_text);
  if (!members) return std::unexpected(members.error());

  SyncSourceSelection s;
  // These two stay optional until the end so that an absent key can be told from false. The other
  // two switches have no such check and keep their default of false.
  std::optional<bool> imessage;
  std::optional<bool> whatsapp;
  // Holds views into the static table below, not into the text or the member list.
  std::vector<std::string_view> seen;
  for (const auto& [key, raw] : *members) {
    static constexpr std::string_view kKnown[] = {"imessage",        "whatsapp",        "gallery",
                                                  "macMessages",     "imessageChatIds", "whatsappChatIds",
                                                  "galleryAssetIds", "fromDate",        "toDate"};
    const auto known = std::find(std::begin(kKnown), std::end(kKnown), key);
    if (known == std::end(kKnown)) continue;
    // Checked before the value is parsed, so a second `gallery` is reported as repeated even when
    // its value has the wrong type.
    if (std::find(seen.begin(), seen.end(), *known) != seen.end()) return std::unexpected(json::duplicate_field(key));
    seen.push_back(*known);
    auto parsed = json::parse_strict(raw);
    if (!parsed) return std::unexpected(parsed.error());
    const ordered_json& value = *parsed;

    // A lambda cannot leave the loop, so the three `take_` helpers put their error here and one
    // check after the chain returns it.
    std::optional<std::string> error;
    const auto take_switch = [&](std::optional<bool>& into) {
      auto v = read_switch(value, key);
      if (v) into = *v; else error = v.error();
    };
    const auto take_list = [&](std::optional<std::vector<std::string>>& into) {
      auto v = read_list(value, key);
      if (v) into = std::move(*v); else error = v.error();
    };
    const auto take_date = [&](std::optional<std::string>& into) {
      auto v = read_date(value, key);
      if (v) into = std::move(*v); else error = v.error();
    };
    // Stays empty only when the type was wrong. `value_or(false)` then fills the field with a
    // value that is thrown away by the error check below.
    std::optional<bool> flag;
    if (key == "imessage") {
      take_switch(imessage);
    } else if (key == "whatsapp") {
      take_switch(whatsapp);
    } else if (key == "gallery") {
      take_switch(flag);
      s.gallery = flag.value_or(false);
    } else if (key == "macMessages") {
      take_switch(flag);
      s.mac_messages = flag.value_or(false);
    } else if (key == "imessageChatIds") {
      take_list(s.imessage_chat_ids);
    } else if (key == "whatsappChatIds") {
      take_list(s.whatsapp_chat_ids);
    } else if (key == "galleryAssetIds") {
      take_list(s.gallery_asset_ids);
    } else if (key == "fromDate") {
      take_date(s.from_date);
    } else if (key == "toDate") {
      take_date(s.to_date);
    }
    if (error) return std::unexpected(std::move(*error));
  }
  // Reached only when no member was at fault, so a wrong type anywhere in the text is reported
  // before a missing key. With both keys missing, `imessage` is the one named.
  if (!imessage) return std::unexpected(json::missing_field("imessage"));
  if (!whatsapp) return std::unexpected(json::missing_field("whatsapp"));
  s.imessage = *imessage;
  s.whatsapp = *whatsapp;
  return s;
}

}  // namespace

error::Result<SyncSourceSelection> read_sync_selection(std::string_view object_text) {
  auto s = selection_from_text(object_text);
  if (!s) return error::fail(error::AppError::parse(std::move(s.error())));
  return std::move(*s);
}

// Fields behind an `if` are left out when absent or zero; `error` and `errorKind` are written as
// null instead. A default result therefore has the nine keys down to `historyFloorChats`, then
// `mediaPendingRetry`, `error` and `errorKind`: twelve in all.
nlohmann::ordered_json to_json(const SourceResult& r) {
  ordered_json j = ordered_json::object();
  j["attempted"] = r.attempted;
  j["success"] = r.success;
  j["messagesSynced"] = r.messages_synced;
  j["mediaSynced"] = r.media_synced;
  j["chatsSynced"] = r.chats_synced;
  j["messagesNew"] = r.messages_new;
  j["mediaNew"] = r.media_new;
  j["mediaUnresolved"] = r.media_unresolved;
  j["historyFloorChats"] = r.history_floor_chats;
  if (r.history_floor) j["historyFloor"] = *r.history_floor;
  if (r.photos_not_in_backup != 0) j["photosNotInBackup"] = r.photos_not_in_backup;
  j["mediaPendingRetry"] = r.media_pending_retry;
  // An optional count is written even at 0, which tells "none confirmed" from "not reported". The
  // plain counts with a condition vanish at 0.
  if (r.media_uploaded) j["mediaUploaded"] = *r.media_uploaded;
  if (r.media_duplicate_content != 0) j["mediaDuplicateContent"] = r.media_duplicate_content;
  if (r.messages_uploaded) j["messagesUploaded"] = *r.messages_uploaded;
  if (r.messages_unreadable != 0) j["messagesUnreadable"] = r.messages_unreadable;
  if (r.already_sent != 0) j["alreadySent"] = r.already_sent;
  if (r.oldest_message_at) j["oldestMessageAt"] = *r.oldest_message_at;
  j["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
  j["errorKind"] = r.error_kind ? ordered_json(std::string(to_text(*r.error_kind))) : ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const SourceResults& r) {
  ordered_json j = ordered_json::object();
  j["imessage"] = to_json(r.imessage);
  j["whatsapp"] = to_json(r.whatsapp);
  j["gallery"] = to_json(r.gallery);
  j["macMessages"] = to_json(r.mac_messages);
  return j;
}

// `replace` writes U+FFFD for bytes that are not valid UTF-8. With the library's default handler,
// one such byte in an error text would make the dump throw.
std::string source_result_text(const SourceResult& result) { return to_json(result).dump(-1, ' ', false, ordered_json::error_handler_t::replace); }
std::string source_results_text(const SourceResults& results) { return to_json(results).dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

}  // namespace qm::sync
