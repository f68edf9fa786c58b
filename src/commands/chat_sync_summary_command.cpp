/*
 * Fetches a summary of synced message ranges for one source and chat over HTTP and hands it on as
 * JSON with a fixed shape. get_chat_sync_summary waits for the session, builds the URL and sends
 * it through the shared 401 handling; read_chat_sync_summary turns the body into typed records,
 * and to_json writes them out again. Each reader passes the JSON path and the list of repeated
 * keys down to the next, so an error deep inside can still be placed. The way out fills in what
 * the body left off, null for optional values and zero for counts.
 */
#include <fmt/format.h>

#include "commands/report_commands.h"
#include "commands/sync_run_command.h"
#include "history/service_call.h"
#include "json/reader.h"
#include "net/failure.h"
#include "state/app_state.h"

namespace qm::commands {

namespace {

using nlohmann::ordered_json;
using Duplicates = std::map<std::string, std::vector<std::string>>;

// Names the endpoint in the call description and in status errors. The URL spells its own path, so
// changing this does not change where the request goes.
constexpr std::string_view kSummaryEndpoint = "sync-summary";
constexpr history::ServiceCall kSummaryCall{kCommandsTarget, "sync-summary fetch got 401 — forcing token refresh for retry",
                                            kSummaryEndpoint, "sync-summary fetch", "sync-summary decode"};

// A count: absent means 0, null is refused.
error::Result<std::int64_t> count_or_zero(const transfer::RecordFields& f, std::string_view key,
                                          const ordered_json& object) {
  // Tests for the key itself, so {} gives 0 at once while {"mediaCount": null} goes on to
  // required_int.
  if (!object.contains(key)) return 0;
  return f.required_int(key);
}

// Reads one element of "ranges". `path` is that element's own JSON pointer, such as "/ranges/2".
// The counts take the raw `v` as well, because absence is tested there and not on the opened
// record.
error::Result<ChatSyncSummaryRange> read_range(const ordered_json& v, std::string path, const Duplicates& dups) {
  auto opened =
      transfer::RecordFields::open(v, std::move(path), dups, "ChatSyncSummaryRange",
                                   {"source", "chatRef", "targetFrom", "targetTo", "coveredFrom", "coveredThrough",
                                    "firstMsgId", "lastMsgId", "status", "messageCount", "mediaCount"});
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto& f = *opened;
  ChatSyncSummaryRange r;
  // The reads run in this order and the first failure is the one reported; a range is handed back
  // only when all its fields were read.
  QM_READ(r.source, f.required_string("source"));
  QM_READ(r.chat_ref, f.required_string("chatRef"));
  QM_READ(r.target_from, f.optional_string("targetFrom"));
  QM_READ(r.target_to, f.required_string("targetTo"));
  QM_READ(r.covered_from, f.optional_string("coveredFrom"));
  QM_READ(r.covered_through, f.optional_string("coveredThrough"));
  QM_READ(r.first_msg_id, f.optional_int("firstMsgId"));
  QM_READ(r.last_msg_id, f.optional_int("lastMsgId"));
  QM_READ(r.status, f.required_string("status"));
  QM_READ(r.message_count, count_or_zero(f, "messageCount", v));
  QM_READ(r.media_count, count_or_zero(f, "mediaCount", v));
  return r;
}

// Takes the parent rather than the value, so that a missing source, say no "whatsapp" key, yields
// the default totals instead of an error. A key that is present has to open as a record.
error::Result<SyncSummarySourceTotals> read_source_totals(const ordered_json& parent, std::string_view key,
                                                          const std::string& parent_path, const Duplicates& dups) {
  SyncSummarySourceTotals t;
  if (!parent.contains(key)) return t;
  const ordered_json& v = parent.at(std::string(key));
  auto opened = transfer::RecordFields::open(v, json::pointer_append(parent_path, key), dups, "SyncSummarySourceTotals",
                                             {"messages", "media"});
  if (!opened) return std::unexpected(std::move(opened.error()));
  QM_READ(t.messages, count_or_zero(*opened, "messages", v));
  QM_READ(t.media, count_or_zero(*opened, "media", v));
  return t;
}

// Absent becomes an explicit null, so the key still appears in the output.
ordered_json optional_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json optional_json(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// nlohmann turns a list of pairs that each begin with a string into an object, so this gives
// {"messages": 3, "media": 1} for counts of 3 and 1, not nested arrays.
ordered_json totals_json(const SyncSummarySourceTotals& t) { return {{"messages", t.messages}, {"media", t.media}}; }

}  // namespace

// Turns a body into a ChatSyncSummary or the first error found. `parsed` must stay alive to the
// end, since `root` and `totals` refer into it and the nested readers use its duplicates.
error::Result<ChatSyncSummary> read_chat_sync_summary(std::string_view body) {
  auto parsed = json::parse_reporting_duplicates(body);
  if (!parsed) return transfer::refuse(std::move(parsed.error()));
  const ordered_json& root = parsed->value;
  auto opened = transfer::RecordFields::open(root, "", parsed->duplicates, "ChatSyncSummary", {"ranges", "totals"});
  if (!opened) return std::unexpected(std::move(opened.error()));
  ChatSyncSummary out;
  // Set by the read below. The loop dereferences it without a check, so a failed read has to leave
  // the function first.
  const ordered_json::array_t* ranges = nullptr;
  QM_READ(ranges, opened->array_or_empty("ranges"));
  const std::string ranges_path = json::pointer_append("", "ranges");
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    ChatSyncSummaryRange r;
    QM_READ(r, read_range((*ranges)[i], json::pointer_append(ranges_path, i), parsed->duplicates));
    out.ranges.push_back(std::move(r));
  }
  if (root.contains("totals")) {
    const ordered_json& totals = root.at("totals");
    const std::string totals_path = json::pointer_append("", "totals");
    // Opened for its checks alone; the values are then read from `totals` itself by
    // read_source_totals.
    auto t = transfer::RecordFields::open(totals, totals_path, parsed->duplicates, "SyncSummaryTotals",
                                          {"imessage", "whatsapp"});
    if (!t) return std::unexpected(std::move(t.error()));
    QM_READ(out.imessage, read_source_totals(totals, "imessage", totals_path, parsed->duplicates));
    QM_READ(out.whatsapp, read_source_totals(totals, "whatsapp", totals_path, parsed->duplicates));
  }
  return out;
}

// ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
// answer. "totals" is written even when the body had none.
ordered_json to_json(const ChatSyncSummary& s) {
  ordered_json ranges = ordered_json::array();
  for (const auto& r : s.ranges) {
    ordered_json j = ordered_json::object();
    j["source"] = r.source;
    j["chatRef"] = r.chat_ref;
    j["targetFrom"] = optional_json(r.target_from);
    j["targetTo"] = r.target_to;
    j["coveredFrom"] = optional_json(r.covered_from);
    j["coveredThrough"] = optional_json(r.covered_through);
    j["firstMsgId"] = optional_json(r.first_msg_id);
    j["lastMsgId"] = optional_json(r.last_msg_id);
    j["status"] = r.status;
    j["messageCount"] = r.message_count;
    j["mediaCount"] = r.media_count;
    ranges.push_back(std::move(j));
  }
  ordered_json out = ordered_json::object();
  out["ranges"] = std::move(ranges);
  out["totals"] = {{"imessage", totals_json(s.imessage)}, {"whatsapp", totals_json(s.whatsapp)}};
  return out;
}

// Encodes as HTML forms do: a space becomes "+", and a byte outside the kept set becomes "%" with
// two upper-case hex digits. "a b+é" in UTF-8 gives "a+b%2B%C3%A9".
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // char may be signed, and then a byte such as 0xC3 would shift to a negative index into kHex.
    // As unsigned it gives 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

error::Result<ordered_json> get_chat_sync_summary(state::AppState& state, std::string source, std::string chat_ref) {
  // Has to stay ahead of the read of base_url and the use of the session below.
  state::wait_session_ready(state);
  // A copy, so trimming the slashes leaves the shared value alone. "host//" and "host" both lead
  // to "host/sync-summary".
  std::string base = state.auth->base_url;
  while (base.ends_with('/')) base.pop_back();
  const std::string url =
      fmt::format("{}/sync-summary?source={}&chatRef={}", base, form_urlencode(source), form_urlencode(chat_ref));
  // The lambda builds the request anew from whichever token it is handed, so a retry with a fresh
  // token changes the header and nothing else.
  auto reply = history::send_with_401_recovery(*state.http, *state.auth, *state.session, kSummaryCall,
                                               [&](const std::string& token) {
                                                 net::Request req;
                                                 req.method = net::Method::Get;
                                                 req.url = url;
                                                 req.headers = {{"Authorization", "Bearer " + token}};
                                                 return req;
                                               });
  if (!reply) return error::fail(std::move(reply.error()));
  // A reply arrived, but outside 200 to 299 its body is not read as a summary; status_error turns
  // it into the command's error.
  if (reply->status < 200 || reply->status > 299) {
    return error::fail(history::status_error("sync-summary GET", kSummaryEndpoint, *reply));
  }
  auto summary = read_chat_sync_summary(reply->body);
  if (!summary) {
    // The reader's texts never quote the body, so nothing in it can steer the classification.
    return error::fail(error::AppError::network(
        "sync-summary decode", net::step_failure(net::Step::decode, url, std::move(summary.error().message))));
  }
  return to_json(*summary);
}

}  // namespace qm::commands
