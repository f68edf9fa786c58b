/*
 * Reads a WhatsApp chat store from a phone backup into sessions, push names, group members,
 * messages and media items, then finds and copies the media files. `parse` drives the reading: it
 * opens and fits the store, reads the three small tables, counts the messages, reads messages and
 * media through one window and chat filter, and resolves media paths through the backup manifest.
 * `stage_wa_media` is a separate step that needs the `blob_path` values set by `resolve_media`. In
 * these reads a row that does not map is dropped and logged, while a failing step on the chat
 * store ends the read with an error.
 */
#include "whatsapp/wa_parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/group_counts.h"
#include "db/lenient_read.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/huge_pages.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "time/clock.h"
#include "whatsapp/wa_store_shape.h"

namespace qm::whatsapp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWaParserLog = "whatsapp::wa_parser";
constexpr std::string_view kWaParserDiag = "wa_diag";
constexpr std::string_view kWaChatStore = "The WhatsApp chat store";
// The window occupies ?1 to ?4, so a chunk's JIDs start at ?5. This number must follow
// `kWaWindowClause` and the value array in `wa_bind`.
constexpr int kWaWindowParams = 4;
// The store's own row count sizes the message array at once; the cap keeps a bogus count from
// reserving more than a phone's history could hold.
constexpr std::size_t kWaMaxReserve = std::size_t{1} << 24;
constexpr std::int64_t kWaMapBytes = std::int64_t{1} << 30;
constexpr std::int64_t kWaPageCacheKib = 64 * 1024;

// The three lists go into SQL text unescaped and are compared with a lowercased path, so entries
// must be lowercase and free of quotes and LIKE wildcards.
constexpr std::array<std::string_view, 7> kWaAudioExtensions = {"opus", "m4a", "aac", "mp3", "ogg", "oga", "wav"};
constexpr std::array<std::string_view, 7> kWaImageExtensions = {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif"};
constexpr std::array<std::string_view, 8> kWaVideoExtensions = {"mp4", "m4v", "mov", "avi", "mkv", "webm", "3gp", "3gpp"};

// ?1 is an exclusive lower key and ?2 an inclusive earliest date; ?3 is an exclusive upper key and
// ?4 an inclusive latest date. Zero switches off ?2, ?3 or ?4, and with both ?3 and ?4 set a row
// needs to meet only one of them. Rows without a date pass the date tests. With ?1 = 100, ?3 = 200
// and the rest 0, keys 101 to 199 are read. The cast lets a date of 500.7 pass a limit of 500.
constexpr std::string_view kWaWindowClause =
    "m.Z_PK > ?1 AND (?2 = 0 OR m.ZMESSAGEDATE IS NULL OR m.ZMESSAGEDATE >= ?2) AND ((?3 = 0 AND ?4 = 0) OR (?4 != 0 "
    "AND (m.ZMESSAGEDATE IS NULL OR CAST(m.ZMESSAGEDATE AS INTEGER) <= ?4)) OR (?3 != 0 AND m.Z_PK < ?3))";

// ", ?first, ?first+1, ..." for `n` placeholders.
std::string wa_placeholders(int first, std::size_t n) {
  // For first = 5 and n = 3 this gives `?5, ?6, ?7`; for n = 0 it gives an empty text.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("?{}", first + static_cast<int>(i));
  }
  return out;
}

// `head` + the window, the gate and `conditions`, the chunk's JID list when there is one, then `order`.
std::string wa_windowed_sql(std::string_view head, std::string_view conditions, std::size_t jid_count,
                            std::string_view order) {
  // `head` must end in WHERE and define the aliases `m`, `s` and `mi`, because the window, the
  // gate and the video test refer to them. `conditions` brings its own leading AND.
  std::string sql(head);
  sql += kWaWindowClause;
  sql += " AND " + message_type_gate() + " AND " + not_video_clause();
  sql += conditions;
  if (jid_count > 0) sql += " AND s.ZCONTACTJID IN (" + wa_placeholders(kWaWindowParams + 1, jid_count) + ")";
  sql += order;
  return sql;
}

// Which table a read walks first. Unfiltered, the messages in key order. For a chunk of selected chats,
// the chosen sessions, each finding its messages through the chat index, so a chunk reads only its own
// chats' rows instead of the whole table; the conditions are the same in both forms.
enum class WaDriver { messages, sessions };
using WaSql = std::string (*)(std::size_t jid_count, WaDriver driver);

std::string wa_messages_sql(std::size_t jid_count, WaDriver driver) {
  // SQLite does not reorder the tables of a CROSS JOIN, which is what forces the sessions to be
  // walked first. The INNER JOIN form leaves the order to the planner.
  const std::string_view from = driver == WaDriver::messages
                                    ? "ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION"
                                    : "ZWACHATSESSION s CROSS JOIN ZWAMESSAGE m ON s.Z_PK = m.ZCHATSESSION";
  // `wa_map_message` reads these columns by position, so the list and the mapper must change
  // together. The LEFT JOIN keeps messages that have no media row. SQLite's trim strips spaces, so
  // a text of spaces alone counts as blank and its message is kept only if it refers to a media
  // item. The ORDER BY gives `wa_merge_runs` its sorted runs.
  return wa_windowed_sql(
      fmt::format("SELECT m.Z_PK, CAST(m.ZMESSAGEDATE AS INTEGER) AS ZMESSAGEDATE, m.ZFROMJID, m.ZTEXT, "
                  "m.ZMESSAGETYPE, m.ZISFROMME, m.ZCHATSESSION, m.ZGROUPMEMBER, m.ZMEDIAITEM, m.ZSTANZAID FROM {} "
                  "LEFT JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE ",
                  from),
      " AND ((m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR m.ZMEDIAITEM IS NOT NULL) AND s.ZSESSIONTYPE IN (0, 1)",
      jid_count, " ORDER BY m.Z_PK ASC");
}

std::string wa_media_items_sql(std::size_t jid_count, WaDriver driver) {
  const std::string_view from =
      driver == WaDriver::messages
          ? "ZWAMEDIAITEM mi INNER JOIN ZWAMESSAGE m ON m.ZMEDIAITEM = mi.Z_PK INNER JOIN ZWACHATSESSION s ON s.Z_PK = "
            "m.ZCHATSESSION"
          : "ZWACHATSESSION s CROSS JOIN ZWAMESSAGE m ON s.Z_PK = m.ZCHATSESSION CROSS JOIN ZWAMEDIAITEM mi ON "
            "m.ZMEDIAITEM = mi.Z_PK";
  // The column order is the one `wa_map_media_item` expects. There is no ORDER BY, so callers must
  // not rely on the order of the items.
  return wa_windowed_sql(
      fmt::format("SELECT mi.Z_PK, mi.ZMESSAGE, mi.ZMEDIALOCALPATH, mi.ZFILESIZE, mi.ZMOVIEDURATION, mi.ZTITLE FROM {} "
                  "WHERE ",
                  from),
      " AND s.ZSESSIONTYPE IN (0, 1) AND mi.ZMEDIALOCALPATH IS NOT NULL AND mi.ZMEDIALOCALPATH != ''", jid_count, "");
}

// The sessions can drive only when SQLite finds each session's messages through an index: on a store
// whose columns declare no type the index on ZCHATSESSION cannot serve `s.Z_PK = m.ZCHATSESSION` (the
// comparison is numeric, the indexed values are not), and that form would scan the messages once per
// session (a search of m by rowid range alone is such a scan). So the plan is asked first: only the
// sessions themselves may be scanned, and the messages must be found by their chat in a stored index.
bool wa_sessions_can_drive(db::Connection& conn, const std::string& sql) {
  // Only the plan is asked for, so the parameters can stay unbound. Any failure here answers
  // false, which selects the message-driven form: that may be slower but returns the same rows.
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return false;
  bool searched = false;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a plan step.
    auto detail = st->row().get<std::string>(3);
    if (!detail) return false;
    std::string_view d = *detail;
    if (d.starts_with("SCAN ")) {
      d.remove_prefix(5);
      if (d.starts_with("TABLE ")) d.remove_prefix(6);
      // `SCAN s` and `SCAN s USING ...` pass; a scan of anything else rejects the plan.
      if (d != "s" && !d.starts_with("s ")) return false;
    } else if (d.starts_with("SEARCH m ")) {
      // An AUTOMATIC index is one SQLite would build just for this query, not one stored in the
      // file. The opening parenthesis in the search text requires ZCHATSESSION to be the first
      // column constrained in the index.
      if (d.find("AUTOMATIC") != std::string_view::npos || d.find("(ZCHATSESSION=?") == std::string_view::npos) {
        return false;
      }
      searched = true;
    }
  }
  // Stays false when no line of the plan showed the messages being searched by chat, so an
  // unfamiliar plan text also falls back to the messages.
  return searched;
}

// Binds the window (when given) and then the chunk's texts from ?first_text; a parameter count that
// differs from the values given is a failure of the query's start, as a binding error is.
db::SqlResult<void> wa_bind(db::Statement& st, const WaWindow* window, std::span<const std::string> texts,
                            int first_text) {
  // Placeholders below `first_text` count as wanted even when this function does not bind them. A
  // window with 3 JIDs gives 5 - 1 + 3 = 7, and the manifest lookup with its domain in ?1 and 3
  // paths gives 2 - 1 + 3 = 4.
  const int wanted = first_text - 1 + static_cast<int>(texts.size());
  if (st.parameter_count() != wanted) {
    return std::unexpected(db::SqlError{SQLITE_RANGE,
                                        fmt::format("expected {} parameters, found {}", wanted, st.parameter_count())});
  }
  if (window != nullptr) {
    const WaWindow& w = *window;
    // The order must match ?1 to ?4 in `kWaWindowClause`: all four are integers, so a swap would
    // bind without an error and select other rows.
    const std::array<std::int64_t, kWaWindowParams> values{w.anchor_z_pk, w.min_apple_secs, w.upper_z_pk,
                                                           w.max_apple_secs};
    for (int i = 0; i < kWaWindowParams; ++i) {
      if (auto b = st.bind(i + 1, values[static_cast<std::size_t>(i)]); !b) return b;
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto b = st.bind(first_text + static_cast<int>(i), std::string_view(texts[i])); !b) return b;
  }
  return {};
}

// One prepared statement per distinct chunk size: full chunks share one.
class WaChunkStatements {
 public:
  WaChunkStatements(db::Connection& conn, std::function<std::string(std::size_t)> sql)
      : conn_(conn), sql_(std::move(sql)) {}

  // The pointer stays valid while other sizes are added, since a map does not move its nodes.
  // Asking for the same size again resets that statement, so its rows must have been read by then.
  // For a chunk size of C, 2C + 3 values need two statements: one for C, used twice, and one for
  // 3.
  db::SqlResult<db::Statement*> get(std::size_t n) {
    auto it = cache_.find(n);
    if (it == cache_.end()) {
      auto st = conn_.prepare(sql_(n));
      if (!st) return std::unexpected(std::move(st.error()));
      it = cache_.emplace(n, std::move(*st)).first;
    } else {
      // The reset has to come first because SQLite rejects bindings on a statement still in
      // progress. Clearing drops the previous chunk's values, so the caller must bind every
      // parameter again.
      it->second.reset();
      it->second.clear_bindings();
    }
    return &it->second;
  }

 private:
  // Held by reference, so the connection must outlive this object and the statements it caches.
  db::Connection& conn_;
  std::function<std::string(std::size_t)> sql_;
  std::map<std::size_t, db::Statement> cache_;
};

// ---- the three extractors

struct WaExtractor {
  std::string_view label;        // "wa_extract_sessions"
  std::string_view what;         // "WA sessions"
  std::string_view rows;         // "chat sessions", for the damaged-store error
  // Must have no parameters: `wa_extract` binds nothing and refuses a statement that has some.
  std::string_view sql;
};

// Reads every row through `map` (an expected<T, SqlError>), dropping rows that fail with the
// extractor's log lines. `keep` may refuse a mapped row (counted as skipped by the caller). A failing
// step fails the read: the rows after it were never seen.
template <class T, class Map, class Keep>
error::Result<std::vector<T>> wa_extract(db::Connection& conn, const WaExtractor& ex, Map&& map, Keep&& keep) {
  auto st = conn.prepare(ex.sql);
  if (!st) return error::fail(st.error().app(fmt::format("{} prepare", ex.what)));
  // SQLite reads an unbound parameter as NULL, so a stray placeholder would change the result
  // without any error. This check makes it a visible failure.
  if (st->parameter_count() != 0) {
    return error::fail(error::AppError::database(
        fmt::format("{} query", ex.what), fmt::format("expected 0 parameters, found {}", st->parameter_count())));
  }
  std::vector<T> out;
  std::size_t dropped = 0;
  const std::string row_message = fmt::format("{}: row dropped (mapping error)", ex.what);
  // Logs each lost row at debug level and counts it, and the single warning after the loop gives
  // the totals. Rows refused by `keep` do not pass through here, so they are in neither number.
  auto drop = [&](std::string_view error) {
    ++dropped;
    log::debug("parse", row_message,
               {{"extractor", ex.label},
                {"dropped_so_far", dropped},
                {"error_code", error::codes::parse_row_drop},
                {"error", error}});
  };
  for (;;) {
    auto more = st->step();
    if (!more) return error::fail(more.error().read_stopped(kWaChatStore, ex.rows));
    if (!*more) break;
    auto mapped = map(st->row());
    if (!mapped) {
      drop(mapped.error().text);
      continue;
    }
    if (keep(*mapped)) out.push_back(std::move(*mapped));
  }
  if (dropped > 0) {
    log::warn(kWaParserDiag, fmt::format("{}: rows dropped due to row-level mapping errors", ex.what),
              {{"extractor", ex.label},
               {"dropped_rows", dropped},
               {"kept_rows", out.size()},
               {"total_rows", out.size() + dropped}});
  }
  return out;
}

constexpr auto kWaKeepAll = [](const auto&) { return true; };

error::Result<std::vector<WaSession>> wa_extract_sessions(db::Connection& conn) {
  static constexpr WaExtractor kEx{"wa_extract_sessions", "WA sessions", "chat sessions",
                                   "SELECT Z_PK, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME, ZGROUPINFO FROM ZWACHATSESSION "
                                   "WHERE ZSESSIONTYPE IN (0, 1) AND ZCONTACTJID IS NOT NULL AND ZCONTACTJID != '' "
                                   "ORDER BY Z_PK ASC"};
  return wa_extract<WaSession>(
      conn, kEx,
      [](const db::Row& r) -> db::SqlResult<WaSession> {
        auto c = r.columns<std::int64_t, std::optional<std::int32_t>, std::optional<std::string>>();
        if (!c) return std::unexpected(std::move(c.error()));
        // The partner name in column 3 is left out of the checked reads: `text_or_absent` returns
        // its value without an error to test, so an odd name does not cost the whole session.
        auto group = r.get<std::optional<std::int64_t>>(4);
        if (!group) return std::unexpected(std::move(group.error()));
        auto& [pk, type, jid] = *c;
        // The WHERE clause has already excluded a NULL type and a NULL or empty JID, so these
        // fallbacks only unwrap the optionals. The group stays optional and may be absent.
        return WaSession{pk, type.value_or(0), std::move(jid).value_or(""), db::text_or_absent(r, 3), *group};
      },
      kWaKeepAll);
}

error::Result<std::vector<WaPushName>> wa_extract_push_names(db::Connection& conn) {
  static constexpr WaExtractor kEx{"wa_extract_push_names", "WA push names", "push names",
                                   "SELECT ZJID, ZPUSHNAME FROM ZWAPROFILEPUSHNAME WHERE ZJID IS NOT NULL AND ZPUSHNAME "
                                   "IS NOT NULL"};
  return wa_extract<WaPushName>(
      conn, kEx,
      [](const db::Row& r) -> db::SqlResult<WaPushName> {
        // Both texts are required, so a row with an unreadable one is dropped. Nothing here merges
        // several rows for one JID; they are all passed on in the order SQLite returns them.
        auto c = r.columns<std::string, std::string>();
        if (!c) return std::unexpected(std::move(c.error()));
        return WaPushName{std::move(std::get<0>(*c)), std::move(std::get<1>(*c))};
      },
      kWaKeepAll);
}

error::Result<std::vector<WaGroupMember>> wa_extract_group_members(db::Connection& conn) {
  static constexpr WaExtractor kEx{"wa_extract_group_members", "WA group members", "group members",
                                   "SELECT Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME FROM ZWAGROUPMEMBER "
                                   "WHERE ZMEMBERJID IS NOT NULL"};
  std::size_t skipped = 0;
  auto members = wa_extract<WaGroupMember>(
      conn, kEx,
      [](const db::Row& r) -> db::SqlResult<WaGroupMember> {
        auto c = r.columns<std::int64_t, std::int64_t, std::string>();
        if (!c) return std::unexpected(std::move(c.error()));
        auto& [pk, session, jid] = *c;
        return WaGroupMember{pk, session, std::move(jid), db::text_or_absent(r, 3), db::text_or_absent(r, 4)};
      },
      [&](const WaGroupMember& m) {
        // These rows map correctly but their JID is not a plain number, so they are counted apart
        // from the mapping errors and reported in their own summary.
        if (is_participant_jid(m.member_jid)) return true;
        ++skipped;
        log::debug(kWaParserDiag, "WA group members: row skipped — ZMEMBERJID is not a participant JID",
                   {{"member_jid", m.member_jid}});
        return false;
      });
  // The summary is logged only for a completed read; after a failed step the counts would cover
  // just part of the table.
  if (members && skipped > 0) {
    log::info(kWaParserDiag, "WA group members: rows skipped — ZMEMBERJID not a participant JID",
              {{"extractor", kEx.label}, {"skipped_non_jid", skipped}, {"kept_rows", members->size()}});
  }
  return members;
}

// The (type, is_from_me) counts of the messages above `anchor_z_pk` in (type, is_from_me) order, NULL
// read as -1. Absent when a value is neither NULL nor an integer or the scan fails.
std::optional<db::GroupCounts<2>> wa_integer_breakdown(db::Connection& conn, std::int64_t anchor_z_pk) {
  auto st = conn.prepare("SELECT ZMESSAGETYPE, ZISFROMME FROM ZWAMESSAGE WHERE Z_PK > ?1");
  if (!st || !st->bind(1, anchor_z_pk)) return std::nullopt;
  return db::integer_group_counts<2>(*st, -1);
}

// Logs the row counts above `anchor_z_pk` (a read after a mark need not count the whole store);
// returns the raw message count (0 when unknown).
std::size_t wa_diagnostics(db::Connection& conn, std::int64_t anchor_z_pk) {
  // One scan serves both purposes: the groups are logged and their sum is the total. The separate
  // SQL queries below run only when this breakdown is absent.
  if (const auto counts = wa_integer_breakdown(conn, anchor_z_pk)) {
    std::int64_t total = 0;
    for (const auto& [key, count] : *counts) total += count;
    log::info(kWaParserDiag, "WA DB raw row count", {{"total_zwamessage_rows", total}});
    for (const auto& [key, count] : *counts) {
      log::info(kWaParserDiag, "WA breakdown by (type, is_from_me)",
                {{"message_type", key[0]}, {"is_from_me", key[1]}, {"count", count}});
    }
    return static_cast<std::size_t>(total);
  }
  // Counted before and apart from the breakdown, so the total survives if the grouped query fails.
  // None of the failures in this function is passed on, because the numbers serve only for logs
  // and for sizing.
  std::size_t total = 0;
  if (auto st = conn.prepare("SELECT COUNT(*) FROM ZWAMESSAGE WHERE Z_PK > ?1"); st && st->bind(1, anchor_z_pk)) {
    if (auto more = st->step(); more && *more) {
      if (auto n = st->row().get<std::int64_t>(0)) {
        log::info(kWaParserDiag, "WA DB raw row count", {{"total_zwamessage_rows", *n}});
        total = *n > 0 ? static_cast<std::size_t>(*n) : 0;
      }
    }
  }
  // COALESCE puts NULL under -1, the same value the first method uses, so both ways of counting
  // log the same keys.
  auto st = conn.prepare(
      "SELECT COALESCE(ZMESSAGETYPE, -1) AS mt, COALESCE(ZISFROMME, -1) AS ifm, COUNT(*) AS cnt FROM ZWAMESSAGE "
      "WHERE Z_PK > ?1 GROUP BY mt, ifm ORDER BY mt, ifm");
  if (!st || !st->bind(1, anchor_z_pk)) return total;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto c = st->row().columns<std::int64_t, std::int64_t, std::int64_t>();
    if (!c) continue;
    log::info(kWaParserDiag, "WA breakdown by (type, is_from_me)",
              {{"message_type", std::get<0>(*c)}, {"is_from_me", std::get<1>(*c)}, {"count", std::get<2>(*c)}});
  }
  return total;
}

db::SqlResult<WaMessageRow> wa_map_message(const db::Row& r) {
  auto pk = r.get<std::int64_t>(0);
  if (!pk) return std::unexpected(std::move(pk.error()));
  // Phones' stores hold values of other types and text that is not UTF-8: read what has a plain meaning.
  std::optional<std::string> texts[3];
  std::optional<std::int64_t> ints[6];
  // The pairs are (slot, column): texts come from columns 2, 3 and 9, and integers from columns 1
  // and 4 to 8. The structured bindings below name the slots in this order, so all of these must
  // change together with the SELECT.
  for (auto [slot, column] : {std::pair{0, 2}, {1, 3}, {2, 9}}) {
    auto v = db::text_lenient(r, column);
    if (!v) return std::unexpected(std::move(v.error()));
    texts[slot] = std::move(*v);
  }
  for (auto [slot, column] : {std::pair{0, 1}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}}) {
    // The message date is a Core Data timestamp, often REAL with sub-second digits.
    auto v = db::integer_lenient(r, column, column == 1 ? db::Fraction::drop : db::Fraction::refuse);
    if (!v) return std::unexpected(std::move(v.error()));
    ints[slot] = *v;
  }
  auto& [from, text, stanza] = texts;
  auto& [date, type_wide, from_me, session, member, media] = ints;
  // The type is read as 64 bits and checked before it is narrowed. Without this a value such as
  // 4294967299 would wrap to 3 and pass for an ordinary type. The error drops just this row.
  if (type_wide && (*type_wide < std::numeric_limits<std::int32_t>::min() ||
                    *type_wide > std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(db::SqlError{
        SQLITE_RANGE,
        fmt::format("column 4 (`{}`): integer {} out of range for a signed 32-bit integer", r.column_name(4),
                    *type_wide),
        true});
  }
  const std::optional<std::int32_t> type =
      type_wide ? std::optional<std::int32_t>(static_cast<std::int32_t>(*type_wide)) : std::nullopt;
  WaMessageRow m;
  m.z_pk = *pk;
  // A message without a date gets the current time in whole seconds, so its timestamp differs from
  // one read to the next. Stored dates go through the same `Legacy` schema that `parse` uses for
  // the lower limit, which keeps both in one unit.
  m.timestamp = date ? backup::apple_time_to_utc(*date, backup::SmsSchema::Legacy)
                     : std::chrono::floor<std::chrono::seconds>(platform::env().clock().now_utc());
  m.from_jid = std::move(from);
  m.text = std::move(text);
  // NULL becomes 0 for the type, the sender flag and the session, while the group member and the
  // media item stay absent, so a caller can tell a missing reference from key 0.
  m.message_type = type.value_or(0);
  m.is_from_me = from_me.value_or(0) != 0;
  m.chat_session = session.value_or(0);
  m.group_member = member;
  m.media_item = media;
  // An empty id is left absent, so callers have only one form of a missing id to handle.
  if (stanza && !stanza->empty()) m.stanza_id = std::move(stanza);
  return m;
}

db::SqlResult<WaMediaItem> wa_map_media_item(const db::Row& r) {
  // The columns are read as declared types, without the lenient conversions used for messages. A
  // value that does not fit makes the whole row an error, which `wa_windowed` counts as dropped.
  auto c = r.columns<std::int64_t, std::int64_t, std::optional<std::string>, std::optional<std::int64_t>,
                     std::optional<std::int64_t>, std::optional<std::string>>();
  if (!c) return std::unexpected(std::move(c.error()));
  auto& [pk, message, path, size, duration, title] = *c;
  WaMediaItem item;
  item.z_pk = pk;
  item.message = message;
  item.local_path = std::move(path);
  item.file_size = size.value_or(0);
  item.movie_duration = duration.value_or(0);
  // Trimming serves only to test for a blank title; the title itself is stored as it was read.
  if (title && !text::trim(*title).empty()) item.title = std::move(title);
  return item;
}

// Runs one windowed statement (unfiltered, or once per chunk of JIDs) and maps its rows; `on_drop`
// logs a dropped row and gets the statement's kind. `runs`, when given, gets where each chunk's rows start.
// A failing step fails the read with the damaged-store error naming `rows`.
template <class T, class Map, class Drop>
error::Result<std::vector<T>> wa_windowed(db::Connection& conn, WaSql sql, std::string_view what, std::string_view rows,
                                          const WaWindow& window,
                                          const std::optional<std::vector<std::string>>& selected, Map&& map,
                                          Drop&& on_drop, std::size_t& dropped,
                                          std::vector<std::size_t>* runs = nullptr, std::size_t reserve = 0) {
  std::vector<T> out;
  // `reserve` is only a hint: the vector still grows past it if more rows arrive. The advice on
  // the next line has to follow this call, because it concerns the buffer allocated here.
  out.reserve(std::min(reserve, kWaMaxReserve));
  platform::advise_huge_pages(out.data(), out.capacity() * sizeof(T));
  // Reads one started statement to its end and appends to the shared `out`, so the chunks follow
  // each other in the list. `filtered` only tells `on_drop` which wording to use.
  auto read_rows = [&](db::Statement& st, bool filtered) -> error::Result<void> {
    for (;;) {
      auto more = st.step();
      if (!more) {
        st.reset();
        return error::fail(more.error().read_stopped(kWaChatStore, rows));
      }
      if (!*more) return {};
      auto mapped = map(st.row());
      if (!mapped) {
        ++dropped;
        on_drop(filtered, mapped.error().text);
        continue;
      }
      out.push_back(std::move(*mapped));
    }
  };
  // No list means all chats in a single pass. `runs` stays empty here, and a statement with an
  // ORDER BY already delivers the whole list in order.
  if (!selected) {
    auto st = conn.prepare(sql(0, WaDriver::messages));
    if (!st) return error::fail(st.error().app(fmt::format("{} prepare", what)));
    if (auto b = wa_bind(*st, &window, {}, kWaWindowParams + 1); !b) {
      return error::fail(b.error().app(fmt::format("{} query", what)));
    }
    if (auto read = read_rows(*st, false); !read) return error::fail(std::move(read.error()));
    return out;
  }
  const std::span<const std::string> all(*selected);
  const WaDriver driver =
      wa_sessions_can_drive(conn, sql(std::min(kWaBindChunk, all.size()), WaDriver::sessions)) ? WaDriver::sessions
                                                                                               : WaDriver::messages;
  log::debug(kWaParserDiag, fmt::format("{}: chunked read plan", what),
             {{"driven_by", driver == WaDriver::sessions ? "sessions" : "messages"}});
  // The chat index visits the message table's pages in no order; through a small page cache that is
  // a read call per row. A copy opened read-only is mapped; the backup's blob, read through its
  // descriptor, cannot be, so its pages stay in a cache large enough to read each once. Without
  // either the read is slower, not wrong.
  if (driver == WaDriver::sessions) {
    (void)conn.exec(fmt::format("PRAGMA mmap_size = {}", kWaMapBytes));
    (void)conn.exec(fmt::format("PRAGMA cache_size = -{}", kWaPageCacheKib));
  }
  WaChunkStatements statements(conn, [sql, driver](std::size_t n) { return sql(n, driver); });
  // The last chunk may be smaller: a chunk size of C and 2C + 1 JIDs give three passes, the last
  // with a single JID.
  for (std::size_t at = 0; at < all.size(); at += kWaBindChunk) {
    const auto chunk = all.subspan(at, std::min(kWaBindChunk, all.size() - at));
    auto st = statements.get(chunk.size());
    if (!st) return error::fail(st.error().app(fmt::format("{} (filtered) prepare", what)));
    if (auto b = wa_bind(**st, &window, chunk, kWaWindowParams + 1); !b) {
      return error::fail(b.error().app(fmt::format("{} (filtered) query", what)));
    }
    // Recorded before the rows are read, so a chunk that finds nothing leaves an empty run with
    // equal bounds, which the merge accepts.
    if (runs != nullptr) runs->push_back(out.size());
    if (auto read = read_rows(**st, true); !read) return error::fail(std::move(read.error()));
  }
  return out;
}

// Each chunk's rows come sorted by z_pk (its ORDER BY), so merging the runs pairwise orders the whole
// list in n·log(runs) steps; a run out of order falls back to the full stable sort.
void wa_merge_runs(std::vector<WaMessageRow>& rows, std::vector<std::size_t> bounds) {
  const auto by_pk = [](const WaMessageRow& a, const WaMessageRow& b) { return a.z_pk < b.z_pk; };
  const auto at = [&](std::size_t i) { return rows.begin() + static_cast<std::ptrdiff_t>(i); };
  bounds.push_back(rows.size());  // run i is [bounds[i], bounds[i + 1])
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    // All runs are checked before anything is merged, because `inplace_merge` requires both halves
    // to be sorted already.
    if (!std::is_sorted(at(bounds[i]), at(bounds[i + 1]), by_pk)) {
      std::stable_sort(rows.begin(), rows.end(), by_pk);
      return;
    }
  }
  // Each round joins neighbouring runs and halves their number. Bounds {0, 4, 6, 9, 10} become {0,
  // 6, 10} and then {0, 10}, where the loop stops. With an odd number of runs the last one has no
  // partner and moves on unchanged: {0, 4, 6, 9} becomes {0, 6, 9}.
  while (bounds.size() > 2) {
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i + 1 < bounds.size(); i += 2) {
      next.push_back(bounds[i]);
      if (i + 2 < bounds.size()) std::inplace_merge(at(bounds[i]), at(bounds[i + 1]), at(bounds[i + 2]), by_pk);
    }
    next.push_back(bounds.back());
    bounds = std::move(next);
  }
}

}  // namespace

// Supplies the real file operations to the shorter overloads of `resolve_media` and
// `stage_wa_media`; the longer ones accept any other set. The local static is built once, on first
// use, and the returned reference stays valid afterwards.
const WaFileOps& default_wa_file_ops() {
  static const WaFileOps ops{
      [](backup::BackupFileLooks& looks, std::string_view relative) -> std::expected<std::uintmax_t, sys::OsError> {
        auto st = looks.stat_file(relative);
        if (!st) return std::unexpected(st.error().os_error());
        return static_cast<std::uintmax_t>(st->st_size);
      },
      backup::copy_backup_file,
  };
  return ops;
}

namespace wa_parser {

error::Result<std::vector<WaMessageRow>> extract_messages(db::Connection& conn, const WaWindow& window,
                                                          const std::optional<std::vector<std::string>>& selected_jids,
                                                          std::size_t expected_rows, std::size_t* unreadable) {
  std::vector<WaMessageRow> messages;
  std::size_t dropped = 0;
  std::vector<std::size_t> runs;
  // An absent list and an empty one mean opposite things: absent reads all chats, empty reads
  // none.
  if (selected_jids && selected_jids->empty()) {
    log::info(kWaParserDiag, "WA extract_messages: selected_jids is empty, returning no messages");
  } else {
    auto read = wa_windowed<WaMessageRow>(
        conn, wa_messages_sql, "WA messages", "messages", window, selected_jids, wa_map_message,
        [](bool filtered, std::string_view error) {
          log::warn(kWaParserLog, fmt::format("{}{}",
                                              filtered ? "WA extract_messages (filtered) row dropped (mapping error): "
                                                       : "WA extract_messages row dropped (mapping error): ",
                                              error));
        },
        dropped, &runs, expected_rows);
    if (!read) return error::fail(std::move(read.error()));
    messages = std::move(*read);
    // Only a filtered read needs this: its chunks are each sorted but follow one another by chat,
    // and callers get the messages by rising key in both cases.
    if (selected_jids) wa_merge_runs(messages, runs);
  }
  // Adds to the caller's counter, which must therefore start at a known value. A read that fails
  // returns earlier and leaves it untouched.
  if (unreadable != nullptr) *unreadable += dropped;
  if (dropped > 0) {
    log::warn(kWaParserDiag,
              "WA messages: rows dropped due to row-level mapping errors — investigate the warn log lines above",
              {{"dropped_message_rows", dropped}});
  }
  log::info(kWaParserDiag, "WA parser extract_messages — INNER JOIN to ZWACHATSESSION enforces ZSESSIONTYPE IN (0,1) at SQL",
            {{"parser_returned_msgs", messages.size()},
             {"anchor_id", window.anchor_z_pk},
             {"min_apple_secs", window.min_apple_secs}});
  return messages;
}

error::Result<std::vector<WaMediaItem>> extract_media_items(
    db::Connection& conn, const WaWindow& window, const std::optional<std::vector<std::string>>& selected_jids) {
  if (selected_jids && selected_jids->empty()) {
    log::info(kWaParserDiag, "WA extract_media_items: selected_jids is empty, returning no media items");
    return std::vector<WaMediaItem>{};
  }
  std::size_t dropped = 0;
  // Neither run starts nor a size hint are passed: the items are not sorted afterwards, and they
  // arrive chunk by chunk in whatever order SQLite finds them.
  auto items = wa_windowed<WaMediaItem>(
      conn, wa_media_items_sql, "WA media items", "media items", window, selected_jids, wa_map_media_item,
      [](bool filtered, std::string_view error) {
        log::debug(kWaParserDiag, filtered ? "WA media items (filtered): row dropped" : "WA media items: row dropped",
                   {{"error", error}});
      },
      dropped);
  if (items && dropped > 0) {
    log::warn(kWaParserDiag, "WA media items: rows dropped due to row-level mapping errors",
              {{"dropped_media_item_rows", dropped}});
  }
  return items;
}

error::Result<void> resolve_media(const fs::path& manifest_path, const fs::path& backup_dir,
                                  std::vector<WaMediaItem>& items) {
  return resolve_media(manifest_path, backup_dir, items, default_wa_file_ops());
}

error::Result<void> resolve_media(const fs::path& manifest_path, const fs::path& backup_dir,
                                  std::vector<WaMediaItem>& items, const WaFileOps& ops) {
  std::vector<std::string> candidates;
  for (const auto& item : items) {
    if (item.local_path) candidates.push_back(std::string(kWaMediaPrefix) + *item.local_path);
  }
  // Without a recorded path there is nothing to look up, so the manifest is not opened and a
  // missing one does not matter.
  if (candidates.empty()) return {};

  const auto start = platform::env().clock().now_mono();
  auto conn = backup::manifest::open_manifest_db(manifest_path);
  if (!conn) return error::fail(std::move(conn.error()));

  std::unordered_map<std::string, std::string> ids;
  {
    WaChunkStatements statements(*conn, [](std::size_t n) {
      // The unary plus keeps SQLite from using an index on `domain`, so the search can go by
      // `relativePath`, which is far more selective when a whole app shares one domain.
      return "SELECT relativePath, fileID FROM Files WHERE +domain = ?1 AND relativePath IN (" + wa_placeholders(2, n) +
             ")";
    });
    const std::span<const std::string> all(candidates);
    for (std::size_t at = 0; at < all.size(); at += kWaBindChunk) {
      const auto chunk = all.subspan(at, std::min(kWaBindChunk, all.size() - at));
      auto st = statements.get(chunk.size());
      if (!st) return error::fail(st.error().app("WA manifest batch prepare"));
      // The domain is bound again for each chunk because `get` clears the old bindings. `wa_bind`
      // then fills the paths from ?2 and checks the total number of parameters.
      db::SqlResult<void> bound = (*st)->bind(1, kWaMediaDomain);
      if (bound) bound = wa_bind(**st, nullptr, chunk, 2);
      if (!bound) return error::fail(bound.error().app("WA manifest batch query"));
      std::size_t dropped = 0;
      for (;;) {
        auto more = (*st)->step();
        db::SqlError error;
        if (more && !*more) break;
        if (more) {
          auto row = (*st)->row().columns<std::string, std::string>();
          if (row) {
            // If a path occurs more than once, the row read last decides the file ID.
            ids.insert_or_assign(std::move(std::get<0>(*row)), std::move(std::get<1>(*row)));
            continue;
          }
          error = std::move(row.error());
        } else {
          error = std::move(more.error());
        }
        // Unlike the chat store reads, a failing step is not an error here. It counts as one
        // dropped row and ends this chunk only; the paths it did not deliver are later treated as
        // not in the manifest.
        ++dropped;
        log::debug(kWaParserDiag, "WA manifest batch: row dropped", {{"error", error.text}});
        if (!more) break;
      }
      if (dropped > 0) {
        log::warn(kWaParserDiag, "WA manifest batch: rows dropped due to row-level mapping errors",
                  {{"dropped_manifest_rows", dropped}});
      }
    }
  }
  log::info(kWaParserLog, "[PERF] WA manifest lookup",
            {{"paths", candidates.size()},
             {"found", ids.size()},
             {"ms", time::millis_since(start, platform::env().clock())}});

  // Most misses of a large store would otherwise build a text that nobody reads.
  const bool debug = log::enabled(log::Level::debug, kWaParserLog);
  std::size_t refused = 0;
  std::string first_refused;
  backup::BackupFileLooks blobs(backup_dir);
  std::string candidate;
  for (auto& item : items) {
    if (!item.local_path) continue;
    // Must be built exactly as in the first loop, since the result is the key into `ids`. The
    // string is reused so its buffer serves for many items.
    candidate.assign(kWaMediaPrefix);
    candidate += *item.local_path;
    const auto found = ids.find(candidate);
    // An identifier of another form could name a file outside the backup folder.
    if (found == ids.end() || !backup::manifest::is_valid_file_id(found->second)) {
      if (debug) log::debug(kWaParserLog, "WA media not in Manifest.db: " + text::to_valid_utf8(candidate));
      continue;
    }
    const fs::path blob = backup::manifest::blob_path(backup_dir, found->second);
    auto size = ops.file_size(blobs, backup::manifest::blob_relative_path(found->second));
    // The counter is raised only for errors other than a missing file, because the conditions
    // before it stop the evaluation. Its old value of 0 marks the first such error, whose text is
    // kept for the summary.
    if (!size && size.error().kind() != sys::OsErrorKind::not_found && refused++ == 0) {
      first_refused = size.error().text;
    }
    // An empty file is treated like a missing one. The continue in each of these cases leaves
    // `blob_path` unset, and that is what makes staging pass over the item.
    if (!size || *size == 0) {
      if (!debug) continue;
      const std::string shown = text::to_valid_utf8(blob.native());
      if (size) {
        log::debug(kWaParserLog, "WA media is zero-byte: " + shown);
      } else if (size.error().kind() == sys::OsErrorKind::not_found) {
        log::debug(kWaParserLog, "WA media missing on disk: " + shown);
      } else {
        log::debug(kWaParserLog, fmt::format("WA media metadata failed {}: {}", shown, size.error().text));
      }
      continue;
    }
    // Compares the size on disk with the one in the chat store and leaves out a file that exceeds
    // it by too much; the helper holds the margin.
    if (backup::far_over_recorded_size(*size, item.file_size)) {
      log::warn(kWaParserDiag, "WA resolve_media: backup file far larger than the chat store records — not uploaded",
                {{"media_item", item.z_pk}, {"bytes_on_disk", *size}, {"file_size", item.file_size}});
      continue;
    }
    item.blob_path = blob.native();
  }
  if (refused > 0) {
    log::warn(kWaParserLog, "WA resolve_media: backup files refused, counted as missing",
              {{"refused", refused}, {"first", first_refused}});
  }
  return {};
}

error::Result<void> stage_wa_media(std::vector<WaMediaItem>& items, const fs::path& out_dir,
                                   const runtime::CancellationToken& token) {
  return stage_wa_media(items, out_dir, token, default_wa_file_ops());
}

error::Result<void> stage_wa_media(std::vector<WaMediaItem>& items, const fs::path& out_dir,
                                   const runtime::CancellationToken& token, const WaFileOps& ops) {
  // With nothing to copy the output folder is not even created.
  const bool any = std::any_of(items.begin(), items.end(), [](const WaMediaItem& m) { return m.blob_path.has_value(); });
  if (!any) return {};
  auto io_error = [](std::string_view message) {
    return error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                 fmt::format("Cannot create WA media output dir: {}", message));
  };
  // Private, so nobody else can plant links in it or read the copies.
  if (auto made = platform::make_private_dir(out_dir); !made) return error::fail(io_error(made.error().message));

  for (auto& item : items) {
    // Checked before each item, so a copy in progress is finished first. Items staged up to this
    // point keep their `staged_path` and their files stay on disk.
    if (token.cancelled()) return error::fail(error::AppError::cancelled("WhatsApp: while staging media"));
    if (!item.blob_path) continue;
    const fs::path blob(*item.blob_path);
    const std::string file_id = blob.filename().native();
    std::string name;
    if (item.local_path) {
      const auto& p = *item.local_path;
      // Cuts at either kind of slash, so `Media/chat/IMG.jpg` gives `IMG.jpg`, and a path without
      // a slash is used whole. A path that ends in a slash gives an empty name, which is replaced
      // below.
      const auto cut = p.find_last_of("/\\");
      name = cut == std::string::npos ? p : p.substr(cut + 1);
    }
    // One folder per blob keeps two media of the same name apart; a name that is no file name
    // falls back to the blob's own.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) name = file_id;
    // A blob `ab12` recorded as `IMG.jpg` ends up at `ab12/IMG.jpg` below the output folder.
    const fs::path folder = out_dir / file_id;
    if (auto made = platform::make_private_dir(folder); !made) return error::fail(io_error(made.error().message));
    const fs::path dest = folder / name;

    std::expected<void, sys::OsError> copied;
    // A stale copy (or a planted link) goes first; the copy then makes a fresh file.
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
      copied = std::unexpected(sys::OsError::posix(errno));
    } else {
      copied = ops.copy_file(blob, dest);
    }
    if (!copied) {
      // A partly written copy is of no use to anyone.
      std::error_code ignored;
      fs::remove(dest, ignored);
      // A full disk ends the whole step, since the copies that follow would hit the same limit.
      // Other errors cost only this item, which stays without a `staged_path`.
      if (copied.error().is_storage_full())
        return error::fail(error::AppError::io("staging WhatsApp media", copied.error()));
      log::warn(kWaParserLog,
                fmt::format("Failed to copy WA media {}: {}", text::to_valid_utf8(name), copied.error().text));
      continue;
    }
    // Set only after the copy succeeded, so a path set here names a complete file.
    item.staged_path = dest.native();
  }
  return {};
}

namespace {

// A backup's blob is read in place through its checked descriptor (its log replayed when it has
// frames); any other file is a copy, opened by name so that SQLite replays the log beside it.
db::SqlResult<db::Connection> open_chat_store(std::string_view path) {
  // A slash in the relative part means that the file sits in a subfolder of the backup, as its
  // blobs do.
  if (backup::split_backup_path(fs::path(path)).relative.find('/') != std::string::npos) {
    return backup::open_backup_db(fs::path(path));
  }
  return db::Connection::open(path, db::kReadOnly);
}

}  // namespace

error::Result<std::optional<std::int64_t>> apple_secs_for_pk(std::string_view chat_store_path, std::int64_t pk) {
  // Keys below 1 are answered with no value before the store is opened.
  if (pk < 1) return std::optional<std::int64_t>{};
  auto conn = open_chat_store(chat_store_path);
  if (!conn) return error::fail(conn.error().app("apple_secs_for_pk open"));
  std::optional<std::int64_t> secs;
  // Only a failure to open the store is an error. A failed query, a missing row and a NULL date
  // all end as no value, and the caller cannot tell them apart. The cast cuts off fractions of a
  // second.
  if (auto st = conn->prepare("SELECT CAST(ZMESSAGEDATE AS INTEGER) FROM ZWAMESSAGE WHERE Z_PK = ?1 LIMIT 1");
      st && st->bind(1, pk)) {
    if (auto more = st->step(); more && *more) {
      if (auto v = st->row().get<std::optional<std::int64_t>>(0)) secs = *v;
    }
  }
  if (!secs) {
    log::info(kWaParserDiag, "apple_secs_for_pk: row missing or NULL date — caller falls back to full-archive backfill",
              {{"pk", pk}});
  }
  return secs;
}

error::Result<std::optional<std::string>> stanza_id_for_pk(std::string_view chat_store_path, std::int64_t pk) {
  auto conn = open_chat_store(chat_store_path);
  if (!conn) return error::fail(conn.error().app("stanza_id_for_pk open"));
  std::optional<std::string> id;
  // As with the date lookup, a failed query, a missing row and an empty id all give no value; only
  // opening the store can return an error.
  if (auto st = conn->prepare("SELECT ZSTANZAID FROM ZWAMESSAGE WHERE Z_PK = ?1"); st && st->bind(1, pk)) {
    if (auto more = st->step(); more && *more) {
      if (auto v = db::text_lenient(st->row(), 0); v && *v && !(*v)->empty()) id = std::move(**v);
    }
  }
  return id;
}

error::Result<std::vector<std::string>> jids_up_to_pk(std::string_view chat_store_path, std::int64_t pk) {
  auto conn = open_chat_store(chat_store_path);
  if (!conn) return error::fail(conn.error().app("jids_up_to_pk open"));
  // EXISTS stops at the first match and lists a session once, however many messages it has. With
  // pk = 100, a chat with messages 90 and 140 is included, while one that begins at 101 is not.
  auto st = conn->prepare(
      "SELECT s.ZCONTACTJID FROM ZWACHATSESSION s WHERE s.ZSESSIONTYPE IN (0, 1) AND s.ZCONTACTJID IS NOT NULL "
      "AND s.ZCONTACTJID != '' AND EXISTS (SELECT 1 FROM ZWAMESSAGE m WHERE m.ZCHATSESSION = s.Z_PK AND m.Z_PK <= ?1)");
  if (!st) return error::fail(st.error().app("jids_up_to_pk"));
  if (auto b = st->bind(1, pk); !b) return error::fail(b.error().app("jids_up_to_pk"));
  std::vector<std::string> jids;
  for (;;) {
    auto more = st->step();
    if (!more) return error::fail(more.error().app("jids_up_to_pk"));
    if (!*more) break;
    auto jid = st->row().get<std::string>(0);
    // One unreadable row fails the whole call, so the caller does not get a shortened list that
    // looks complete.
    if (!jid) return error::fail(jid.error().app("jids_up_to_pk"));
    jids.push_back(std::move(*jid));
  }
  return jids;
}

error::Result<WaParseResult> parse(std::string_view backup_dir, std::string_view chat_store_path,
                                   std::int64_t anchor_z_pk, std::optional<std::int64_t> upper_z_pk,
                                   std::optional<time::SystemTime> min_date, std::optional<std::int64_t> max_apple_secs,
                                   const std::optional<std::vector<std::string>>& selected_jids) {
  auto conn = open_chat_store(chat_store_path);
  if (!conn) return error::fail(conn.error().app("Cannot open ChatStorage.sqlite"));
  // Has to come before the first query, since all the reads below use this connection and expect a
  // store that has been fitted.
  if (auto fitted = fit_wa_store(*conn, chat_store_path); !fitted) return error::fail(std::move(fitted.error()));

  WaWindow window;
  window.anchor_z_pk = anchor_z_pk;
  if (min_date) window.min_apple_secs = backup::utc_to_apple_time(*min_date, backup::SmsSchema::Legacy);
  // An absent limit becomes 0, which the window clause reads as no limit, so passing 0 and passing
  // nothing have the same effect.
  window.upper_z_pk = upper_z_pk.value_or(0);
  window.max_apple_secs = max_apple_secs.value_or(0);

  WaParseResult out;
  auto sessions = wa_extract_sessions(*conn);
  if (!sessions) return error::fail(std::move(sessions.error()));
  out.sessions = std::move(*sessions);
  auto names = wa_extract_push_names(*conn);
  if (!names) return error::fail(std::move(names.error()));
  out.push_names = std::move(*names);
  auto members = wa_extract_group_members(*conn);
  if (!members) return error::fail(std::move(members.error()));
  out.group_members = std::move(*members);

  // Has to run before the messages are read because its result sizes their array. It counts all
  // messages above the anchor, before the type gate and the chat filter, so it is usually more
  // than what is kept.
  const std::size_t stored_messages = wa_diagnostics(*conn, anchor_z_pk);

  auto messages = extract_messages(*conn, window, selected_jids, stored_messages, &out.messages_unreadable);
  if (!messages) return error::fail(std::move(messages.error()));
  out.messages = std::move(*messages);
  auto media = extract_media_items(*conn, window, selected_jids);
  if (!media) return error::fail(std::move(media.error()));
  out.media_items = std::move(*media);

  const auto start = platform::env().clock().now_mono();
  const fs::path backup(backup_dir);
  // Fills `blob_path` in the items read above. Media that cannot be found does not fail the parse,
  // but a manifest that is needed and cannot be opened does.
  if (auto resolved = resolve_media(backup / "Manifest.db", backup, out.media_items); !resolved) {
    return error::fail(std::move(resolved.error()));
  }
  log::info(kWaParserLog, "[PERF] WA parse: resolve_media",
            {{"messages", out.messages.size()},
             {"media_items", out.media_items.size()},
             {"ms", time::millis_since(start, platform::env().clock())}});
  return out;
}

}  // namespace wa_parser

bool is_participant_jid(std::string_view text) {
  std::string_view user = text::trim(text);
  user = user.substr(0, user.find('@'));
  if (!user.empty() && user.front() == '+') user.remove_prefix(1);
  if (user.empty()) return false;
  for (const char c : user) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string extension_clauses(std::span<const std::string_view> extensions) {
  // For `jpg` and `png` the result is two LIKE tests joined by OR. The callers add the
  // parentheses, which they need because AND binds tighter than OR. They also pass lists that are
  // not empty, as an empty one would leave `()` in the SQL.
  std::string out;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) out += " OR ";
    out += "LOWER(mi.ZMEDIALOCALPATH) LIKE '%.";
    out += extensions[i];
    out += '\'';
  }
  return out;
}

std::string audio_media_clause() {
  // Both conditions are needed: a message of type 3 passes this clause only if its recorded path
  // also ends in one of the audio extensions.
  return "(m.ZMESSAGETYPE = 3 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" + extension_clauses(kWaAudioExtensions) + "))";
}

std::string document_image_clause() {
  // Lets a type 8 message through when its file is an image by extension; on other files this
  // clause does not match.
  return "(m.ZMESSAGETYPE = 8 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" + extension_clauses(kWaImageExtensions) + "))";
}

std::string not_video_clause() {
  // The NULL test is essential: LIKE on a NULL path gives NULL, NOT leaves it NULL, and WHERE then
  // rejects the row. Without it, text messages with no media would vanish from the read.
  return "(mi.ZMEDIALOCALPATH IS NULL OR NOT (" + extension_clauses(kWaVideoExtensions) + "))";
}

std::string message_type_gate(std::string_view type_term) {
  // `type_term` replaces only the column in the IN test; the other two clauses keep naming
  // `m.ZMESSAGETYPE`. The outer parentheses let callers join the gate to further conditions with
  // AND.
  return fmt::format("({} IN ({}) OR {} OR {})", type_term, kWaMessageTypes, audio_media_clause(),
                     document_image_clause());
}

}  // namespace qm::whatsapp
