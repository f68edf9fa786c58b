#include "transfer/sync_state.h"

#include "json/reader.h"
#include "json/writer.h"
#include "time/rfc3339.h"

namespace qm::transfer {

namespace {

using nlohmann::ordered_json;
using Duplicates = std::map<std::string, std::vector<std::string>>;

template <class Entry>
error::Result<Entry> read_range(const ordered_json& v, std::string path, const Duplicates& dups) {
  auto f = RecordFields::open(v, std::move(path), dups, "a range entry",
                              {"chatRef", "targetFrom", "targetTo", "coveredFrom", "coveredThrough", "firstMsgId",
                               "lastMsgId", "status"});
  if (!f) return std::unexpected(f.error());
  Entry e;
  QM_READ(e.chat_ref, f->required_string("chatRef"));
  QM_READ(e.target_from, f->optional_string("targetFrom"));
  QM_READ(e.target_to, f->required_string("targetTo"));
  QM_READ(e.covered_from, f->optional_string("coveredFrom"));
  QM_READ(e.covered_through, f->optional_string("coveredThrough"));
  QM_READ(e.first_msg_id, f->optional_int("firstMsgId"));
  QM_READ(e.last_msg_id, f->optional_int("lastMsgId"));
  QM_READ(e.status, f->required_string("status"));
  e.extra = f->extra();
  return e;
}

error::Result<IMessageSyncStateCheckpoint> read_imessage_checkpoint(const ordered_json& v, std::string path,
                                                                    const Duplicates& dups) {
  auto f = RecordFields::open(v, std::move(path), dups, "a checkpoint",
                              {"chatId", "lastId", "syncedThrough", "syncComplete"});
  if (!f) return std::unexpected(f.error());
  IMessageSyncStateCheckpoint c;
  QM_READ(c.chat_id, f->required_string("chatId"));
  QM_READ(c.last_id, f->optional_int("lastId"));
  QM_READ(c.synced_through, f->optional_instant("syncedThrough"));
  QM_READ(c.sync_complete, f->bool_or_false("syncComplete"));
  c.extra = f->extra();
  return c;
}

error::Result<WaSyncStateCheckpoint> read_wa_checkpoint(const ordered_json& v, std::string path,
                                                        const Duplicates& dups) {
  auto f = RecordFields::open(v, std::move(path), dups, "a checkpoint", {"chatJid", "syncedThrough", "syncComplete"});
  if (!f) return std::unexpected(f.error());
  WaSyncStateCheckpoint c;
  QM_READ(c.chat_jid, f->required_string("chatJid"));
  QM_READ(c.synced_through, f->optional_instant("syncedThrough"));
  QM_READ(c.sync_complete, f->bool_or_false("syncComplete"));
  c.extra = f->extra();
  return c;
}

template <class State, class ReadCheckpoint>
error::Result<State> read_state(std::string_view body, ReadCheckpoint read_checkpoint) {
  auto doc = json::parse_reporting_duplicates(body);
  if (!doc) return refuse(doc.error());
  auto f = RecordFields::open(doc->value, "", doc->duplicates, "the sync state", {"checkpoints", "ranges"});
  if (!f) return std::unexpected(f.error());
  State state;
  const ordered_json::array_t* checkpoints = nullptr;
  const ordered_json::array_t* ranges = nullptr;
  QM_READ(checkpoints, f->array_or_empty("checkpoints"));
  QM_READ(ranges, f->array_or_empty("ranges"));
  const std::string checkpoints_path = json::pointer_append("", "checkpoints");
  const std::string ranges_path = json::pointer_append("", "ranges");
  for (std::size_t i = 0; i < checkpoints->size(); ++i) {
    auto c = read_checkpoint((*checkpoints)[i], json::pointer_append(checkpoints_path, i), doc->duplicates);
    if (!c) return std::unexpected(c.error());
    state.checkpoints.push_back(std::move(*c));
  }
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    auto r = read_range<typename decltype(state.ranges)::value_type>((*ranges)[i], json::pointer_append(ranges_path, i),
                                                                     doc->duplicates);
    if (!r) return std::unexpected(r.error());
    state.ranges.push_back(std::move(*r));
  }
  state.extra = f->extra();
  return state;
}


template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

template <class Entry>
std::string write_ranges(std::span<const Entry> entries) {
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json o = ordered_json::object();
    o["chatRef"] = e.chat_ref;
    o["targetFrom"] = or_null(e.target_from);
    o["targetTo"] = e.target_to;
    o["coveredFrom"] = or_null(e.covered_from);
    o["coveredThrough"] = or_null(e.covered_through);
    o["firstMsgId"] = or_null(e.first_msg_id);
    o["lastMsgId"] = or_null(e.last_msg_id);
    o["status"] = e.status;
    for (const auto& member : e.extra.items()) o[member.key()] = member.value();
    out.push_back(std::move(o));
  }
  return json::dump_compact(out);
}

std::optional<std::string> view_time(const std::optional<time::SystemTime>& t) {
  if (!t) return std::nullopt;
  return time::format_rfc3339_utc_auto(*t, "+00:00");
}

}  // namespace

error::Result<IMessageSyncState> read_imessage_sync_state(std::string_view body) {
  return read_state<IMessageSyncState>(body, read_imessage_checkpoint);
}

error::Result<WaSyncState> read_wa_sync_state(std::string_view body) {
  return read_state<WaSyncState>(body, read_wa_checkpoint);
}

std::string write_range_entries(std::span<const IMessageSyncRangeEntry> entries) { return write_ranges(entries); }

std::string write_range_entries(std::span<const WaSyncRangeEntry> entries) { return write_ranges(entries); }

std::vector<ChatSyncStatus> imessage_chat_statuses(std::vector<IMessageSyncStateCheckpoint> checkpoints) {
  std::vector<ChatSyncStatus> out;
  out.reserve(checkpoints.size());
  for (auto& c : checkpoints) {
    out.push_back(ChatSyncStatus{std::move(c.chat_id), c.sync_complete, view_time(c.synced_through), c.last_id});
  }
  return out;
}

std::vector<ChatSyncStatus> whatsapp_chat_statuses(std::vector<WaSyncStateCheckpoint> checkpoints) {
  std::vector<ChatSyncStatus> out;
  out.reserve(checkpoints.size());
  for (auto& c : checkpoints) {
    out.push_back(ChatSyncStatus{std::move(c.chat_jid), c.sync_complete, view_time(c.synced_through), std::nullopt});
  }
  return out;
}

ordered_json chat_status_json(const ChatSyncStatus& status) {
  ordered_json o = ordered_json::object();
  o["chatId"] = status.chatId;
  o["syncComplete"] = status.syncComplete;
  if (status.syncedThrough) o["syncedThrough"] = *status.syncedThrough;
  if (status.lastId) o["lastId"] = *status.lastId;
  return o;
}

}  // namespace qm::transfer
