/*
 * Joins the chat sessions of a WhatsApp store with their counts, dates and group members, in
 * memory rather than in one statement. The sessions are read first and fix the order of the
 * result; counts and members are gathered in maps keyed by the session's Z_PK, and a last pass
 * folds them into summaries. Names must be read after the sessions, whose partner names they
 * reuse, and before the members, who are named from them. In names-only mode one light activity
 * query takes the place of both count statements and also decides which chats are listed.
 */
#include "browse/whatsapp_chat_list.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "backup/apple_time.h"
#include "backup/contact_resolver.h"
#include "backup/immutable_db.h"
#include "browse/listing_reader.h"
#include "db/connection.h"
#include "db/lenient_read.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/white_space.h"
#include "time/clock.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_store_shape.h"
#include "whatsapp/wa_transformer.h"

namespace qm::browse {

namespace {

constexpr std::string_view kWaListTarget = "parse::whatsapp_chat_list";

// A one-to-one chat has type 0 and a group type 1; the sessions query lets no other type through.
// `pk` is the key that counts, activity and members are joined on.
struct WalSession {
  std::int64_t pk = 0;
  std::int32_t type = 0;
  std::string jid;
  // May be absent or present but empty, so users test for both.
  std::optional<std::string> partner_name;
};

// An absent date stays absent instead of turning into the epoch. The value is in whole Apple
// seconds, which is why it is formatted under the Legacy schema.
std::optional<std::string> wal_apple_seconds_text(std::optional<std::int64_t> apple_seconds) {
  if (!apple_seconds) return std::nullopt;
  return listing_date_text(*apple_seconds, backup::SmsSchema::Legacy);
}

bool wal_blank(std::string_view s) { return text::trim(s).empty(); }

// Shared by both count statements, so that messages and media pass the same gate. Each statement
// joins its tables under the aliases m, s and mi; keep them the same in both.
std::string wal_media_filter() {
  return whatsapp::message_type_gate() + " AND " + whatsapp::not_video_clause();
}

}  // namespace

// The window (?1 from, ?2 to, 0 for open) sits in the FILTER clauses and not in WHERE, so min_d
// and max_d span the whole chat while cnt and win_min_d keep to the window. A chat with nothing in
// the window still yields a row, with cnt 0. Media without text or title passes WHERE and moves
// the dates but is not counted. The upper bound compares the truncated date: with ?2 = 700, a
// message at 700.6 is still inside. Undated messages pass both bounds.
std::string whatsapp_message_count_sql() {
  return "SELECT m.ZCHATSESSION, COUNT(*) FILTER (WHERE (?1 = 0 OR m.ZMESSAGEDATE IS NULL OR m.ZMESSAGEDATE >= ?1) "
         "AND (?2 = 0 OR m.ZMESSAGEDATE IS NULL OR CAST(m.ZMESSAGEDATE AS INTEGER) <= ?2) AND ((m.ZTEXT IS NOT NULL "
         "AND trim(m.ZTEXT) != '') OR (mi.ZTITLE IS NOT NULL AND trim(mi.ZTITLE) != ''))) AS cnt, "
         "MIN(CAST(m.ZMESSAGEDATE AS INTEGER)) AS min_d, MAX(CAST(m.ZMESSAGEDATE AS INTEGER)) AS max_d, "
         "MIN(CAST(m.ZMESSAGEDATE AS INTEGER)) FILTER (WHERE (?1 = 0 OR m.ZMESSAGEDATE IS NULL OR m.ZMESSAGEDATE >= "
         "?1) AND (?2 = 0 OR m.ZMESSAGEDATE IS NULL OR CAST(m.ZMESSAGEDATE AS INTEGER) <= ?2)) AS win_min_d FROM "
         "ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION LEFT JOIN ZWAMEDIAITEM mi ON mi.Z_PK = "
         "m.ZMEDIAITEM WHERE " +
         wal_media_filter() +
         " AND ((m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR m.ZMEDIAITEM IS NOT NULL) AND s.ZSESSIONTYPE IN (0, "
         "1) GROUP BY m.ZCHATSESSION";
}

// DISTINCT counts a media item once per chat even when several messages point to it. Here the
// window is in WHERE, so a chat without media inside it gives no row at all. Only a non-empty
// local path is asked for, not that the file exists.
std::string whatsapp_media_count_sql() {
  return "SELECT m.ZCHATSESSION, COUNT(DISTINCT mi.Z_PK) AS cnt FROM ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON "
         "s.Z_PK = m.ZCHATSESSION INNER JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE " +
         wal_media_filter() +
         " AND s.ZSESSIONTYPE IN (0, 1) AND (?1 = 0 OR m.ZMESSAGEDATE IS NULL OR m.ZMESSAGEDATE >= ?1) AND (?2 = 0 OR "
         "m.ZMESSAGEDATE IS NULL OR CAST(m.ZMESSAGEDATE AS INTEGER) <= ?2) AND mi.ZMEDIALOCALPATH IS NOT NULL AND "
         "mi.ZMEDIALOCALPATH != '' GROUP BY m.ZCHATSESSION";
}

namespace {

// The order by Z_PK carries through to the final list. A failed read ends the listing, while a row
// that cannot be mapped is dropped and logged.
error::Result<std::vector<WalSession>> wal_read_sessions(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT s.Z_PK, s.ZSESSIONTYPE, s.ZCONTACTJID, s.ZPARTNERNAME FROM ZWACHATSESSION s WHERE s.ZSESSIONTYPE IN "
      "(0, 1) AND s.ZCONTACTJID IS NOT NULL AND s.ZCONTACTJID != '' ORDER BY s.Z_PK ASC");
  if (!st) return error::fail(st.error().app("list_whatsapp_chats: sessions prepare"));
  std::vector<WalSession> sessions;
  auto read = read_listing_chat_rows(
      *st, FirstStepFailure::FailsRead, "list_whatsapp_chats: session row dropped (mapping error)", "wa_diag",
      "list_whatsapp_chats: session rows dropped due to row-level mapping errors",
      [&](const db::Row& r) -> std::optional<std::string> {
        // The partner name is read apart from the mapped columns, so a session without one is
        // kept. Returning text reports the row as dropped; returning nothing accepts it.
        auto c = r.columns<std::int64_t, std::optional<std::int32_t>, std::string>();
        if (!c) return c.error().text;
        auto& [pk, type, jid] = *c;
        sessions.push_back({pk, type.value_or(0), std::move(jid), db::text_or_absent(r, 3)});
        return std::nullopt;
      });
  if (!read) return error::fail(read.error().app("list_whatsapp_chats: sessions query"));
  return sessions;
}

// Both maps are keyed by the session's Z_PK. A missing key means no count was read for that chat,
// and the summary then keeps its defaults.
struct WalCountsByChat {
  std::unordered_map<std::int64_t, ListingCounts> messages;
  std::unordered_map<std::int64_t, std::int64_t> media;
};

// Binds the same window to both statements. Failing to prepare or bind either one fails the
// listing; a row that cannot be mapped costs only that chat's count.
error::Result<void> wal_read_counts(db::Connection& conn, std::int64_t wa_from, std::int64_t wa_to,
                                    WalCountsByChat& out) {
  auto st = conn.prepare(whatsapp_message_count_sql());
  if (!st) return error::fail(st.error().app("list_whatsapp_chats: msg counts prepare"));
  if (auto b = bind_listing_window(*st, wa_from, wa_to); !b)
    return error::fail(b.error().app("list_whatsapp_chats: msg counts query"));
  read_listing_rows(*st, "list_whatsapp_chats: message count row dropped", "wa_diag",
                    "list_whatsapp_chats: message count rows dropped",
                    [&](const db::Row& r) -> std::optional<std::string> {
                      // The types follow the column order of the count statement: chat, cnt,
                      // min_d, max_d, win_min_d. The dates are optional because MIN and MAX give
                      // NULL when every date is NULL, and win_min_d also when no message falls in
                      // the window.
                      auto c = r.columns<std::int64_t, std::int64_t, std::optional<std::int64_t>,
                                         std::optional<std::int64_t>, std::optional<std::int64_t>>();
                      if (!c) return c.error().text;
                      const auto& [pk, cnt, first, last, window_first] = *c;
                      out.messages[pk] = {cnt, first, last, window_first};
                      return std::nullopt;
                    });

  auto ms = conn.prepare(whatsapp_media_count_sql());
  if (!ms) return error::fail(ms.error().app("list_whatsapp_chats: media counts prepare"));
  if (auto b = bind_listing_window(*ms, wa_from, wa_to); !b) {
    return error::fail(b.error().app("list_whatsapp_chats: media counts query"));
  }
  read_listing_rows(*ms, "list_whatsapp_chats: media count row dropped", "wa_diag",
                    "list_whatsapp_chats: media count rows dropped",
                    [&](const db::Row& r) -> std::optional<std::string> {
                      auto c = r.columns<std::int64_t, std::int64_t>();
                      if (!c) return c.error().text;
                      out.media[std::get<0>(*c)] = std::get<1>(*c);
                      return std::nullopt;
                    });
  return {};
}

// What names a group member: the "@lid" identities linked to their phone-number JID (best effort), the
// partner names of one-to-one sessions and the push names the store keeps.
struct WalNames {
  // All three maps are keyed by JID. The value here is itself a JID, which serves as a second key
  // into `push`.
  std::unordered_map<std::string, std::string> linked;
  std::unordered_map<std::string, std::string> partner;
  std::unordered_map<std::string, std::string> push;
};

// Returns no error: a statement that cannot be prepared or stepped leaves its map empty or partly
// filled, and members then fall back to other names or to their own JID.
WalNames wal_read_names(db::Connection& conn, const std::vector<WalSession>& sessions) {
  WalNames names;
  if (auto st = conn.prepare("SELECT ZCONTACTJID, ZCONTACTIDENTIFIER FROM ZWACHATSESSION WHERE ZCONTACTJID LIKE "
                             "'%@lid' AND ZCONTACTIDENTIFIER LIKE ?1")) {
    if (st->bind(1, std::string("%") + std::string(whatsapp::kPhoneJidSuffix))) {
      for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        auto c = st->row().columns<std::string, std::string>();
        // LIKE ignores case; the suffix must match as stored.
        if (c && std::get<1>(*c).ends_with(whatsapp::kPhoneJidSuffix)) {
          names.linked[std::move(std::get<0>(*c))] = std::move(std::get<1>(*c));
        }
      }
    }
  }
  // Groups are left out because their partner name titles the chat, not a person. If two sessions
  // share a JID, the one with the higher Z_PK wins.
  for (const auto& s : sessions) {
    if (s.type == 0 && s.partner_name && !wal_blank(*s.partner_name)) names.partner[s.jid] = *s.partner_name;
  }
  if (auto st =
          conn.prepare("SELECT ZJID, ZPUSHNAME FROM ZWAPROFILEPUSHNAME WHERE ZJID IS NOT NULL AND ZPUSHNAME IS NOT "
                       "NULL")) {
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      auto c = st->row().columns<std::string, std::string>();
      if (!c) {
        log::debug("parse", "list_whatsapp_chats: push-name row dropped", {{"error", c.error().text}});
        continue;
      }
      // Blank push names are kept out here, since the member lookup takes whatever it finds in
      // this map without testing it again.
      if (!wal_blank(std::get<1>(*c))) names.push[std::move(std::get<0>(*c))] = std::move(std::get<1>(*c));
    }
  }
  return names;
}

std::optional<std::string> wal_found(const std::unordered_map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it != map.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

// A member's shown name and identifier (the linked phone-number JID where there is one).
ChatMember wal_member(const WalNames& names, const std::string& member_jid,
                      const std::optional<std::string>& contact_name, const std::optional<std::string>& first_name) {
  const std::optional<std::string> resolved = wal_found(names.linked, member_jid);
  const std::optional<std::string> partner = wal_found(names.partner, member_jid);
  // True when the partner name is just the linked phone number written out: "+1 555-0100" and a
  // JID starting with 15550100 both reduce to 15550100. Such a name gives way to a push name. The
  // test for empty digits keeps a name without digits from counting as a number.
  bool bare_number = false;
  if (resolved && partner) {
    const std::string digits = backup::digits_only(*partner);
    bare_number = !digits.empty() && digits == backup::digits_only(*resolved);
  }
  std::optional<std::string> name;
  // The first match wins: contact name, first name, partner name, push name under the member's own
  // JID, then push name under the linked JID.
  if (contact_name && whatsapp::is_usable_contact_name(*contact_name)) {
    name = contact_name;
  } else if (first_name && whatsapp::is_usable_contact_name(*first_name)) {
    name = first_name;
  } else if (partner && !bare_number && whatsapp::is_usable_contact_name(*partner)) {
    name = partner;
  } else if (auto p = names.push.find(member_jid); p != names.push.end()) {
    name = p->second;
  } else if (auto q = resolved ? names.push.find(*resolved) : names.push.end(); q != names.push.end()) {
    name = q->second;
  } else {
    // Last resort: a partner name passed over above, as a bare number or as unusable, is still
    // better than none. It may also be absent.
    name = partner;
  }
  return {std::move(name), resolved ? *resolved : member_jid};
}

using WalMembers = std::unordered_map<std::int64_t, std::vector<ChatMember>>;

// A NULL ZISACTIVE counts as active, so only members explicitly marked inactive are left out. Each
// chat's members keep their Z_PK order.
error::Result<WalMembers> wal_read_members(db::Connection& conn, const WalNames& names) {
  auto st = conn.prepare(
      "SELECT ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME FROM ZWAGROUPMEMBER WHERE ZCHATSESSION IS NOT NULL "
      "AND ZMEMBERJID IS NOT NULL AND COALESCE(ZISACTIVE, 1) != 0\nORDER BY Z_PK ASC");
  if (!st) return error::fail(st.error().app("list_whatsapp_chats: members prepare"));
  WalMembers members;
  std::int64_t dropped = 0;
  std::int64_t skipped = 0;
  bool first_step = true;
  for (;;) {
    auto more = st->step();
    // A query that fails on its very first step has given nothing, so the listing fails. A later
    // failure ends the loop but keeps the members already read, and adds one to `dropped` however
    // many rows were left.
    if (!more && first_step) return error::fail(more.error().app("list_whatsapp_chats: members query"));
    first_step = false;
    if (!more) {
      ++dropped;
      log::warn("parse", "list_whatsapp_chats: group member row dropped",
                {{"error", more.error().text}, {"dropped_so_far", dropped}});
      break;
    }
    if (!*more) break;
    const db::Row row = st->row();
    auto c = row.columns<std::int64_t, std::string>();
    if (!c) {
      ++dropped;
      log::warn("parse", "list_whatsapp_chats: group member row dropped",
                {{"error", c.error().text}, {"dropped_so_far", dropped}});
      continue;
    }
    auto& [session, member_jid] = *c;
    const auto contact_name = db::text_or_absent(row, 2);
    const auto first_name = db::text_or_absent(row, 3);
    ChatMember member = wal_member(names, member_jid, contact_name, first_name);
    // Tests the identifier after linking, so a member with a linked phone number is judged by that
    // JID and not by the stored one.
    if (whatsapp::is_participant_jid(member.identifier)) {
      members[session].push_back(std::move(member));
    } else {
      ++skipped;
      log::debug("wa_diag", "list_whatsapp_chats: group member skipped — ZMEMBERJID is not a JID",
                 {{"session", session}, {"identifier", member.identifier}});
    }
  }
  if (dropped > 0) log::warn("wa_diag", "list_whatsapp_chats: group member rows dropped", {{"dropped_rows", dropped}});
  if (skipped > 0) {
    log::info("wa_diag", "list_whatsapp_chats: group member rows skipped — ZMEMBERJID not a participant JID",
              {{"skipped_non_jid", skipped}});
  }
  return members;
}

// A non-null `act` means names-only: just the last activity is set, and counts and other dates
// keep their defaults. Members are moved out of the map, so call this once per session.
ChatSummary wal_summary(const WalSession& s, const ListingActivity* act, const WalCountsByChat& counts,
                        WalMembers& members) {
  ChatSummary row;
  row.chat_id = s.jid;
  row.identifier = s.jid;
  // Without a partner name the part of the JID before '@' is shown; a JID with no '@' is shown
  // whole, as substr then runs to the end.
  row.display_name = s.partner_name && !s.partner_name->empty() ? *s.partner_name : s.jid.substr(0, s.jid.find('@'));
  row.is_group = s.type == 1;
  if (act) {
    // The newest date of the whole chat, which may lie after the window.
    row.last_activity = wal_apple_seconds_text(act->newest);
  } else {
    if (auto c = counts.messages.find(s.pk); c != counts.messages.end()) {
      row.message_count = c->second.count;
      row.first_activity = wal_apple_seconds_text(c->second.first);
      row.last_activity = wal_apple_seconds_text(c->second.last);
      row.window_first_activity = wal_apple_seconds_text(c->second.window_first);
    }
    if (auto m = counts.media.find(s.pk); m != counts.media.end()) row.media_count = m->second;
  }
  if (row.is_group) {
    if (auto m = members.find(s.pk); m != members.end()) row.members = std::move(m->second);
  }
  return row;
}

}  // namespace

error::Result<std::vector<ChatSummary>> list_whatsapp_chats(const std::filesystem::path& store, std::int64_t wa_from,
                                                            std::int64_t wa_to, const runtime::CancellationToken& token,
                                                            bool names_only) {
  const auto start = platform::env().clock().now_mono();
  auto opened = backup::open_immutable_db(store);
  if (!opened) return error::fail(opened.error().app("list_whatsapp_chats: cannot open ChatStorage.sqlite"));
  db::Connection& conn = *opened;
  // Must succeed before any of the statements below is prepared on the store.
  if (auto fitted = whatsapp::fit_wa_store(conn, store.native()); !fitted)
    return error::fail(std::move(fitted.error()));
  // Set up before the reads, so that a cancel can reach the queries that follow.
  interrupt_on_cancel(conn, token);

  auto sessions = wal_read_sessions(conn);
  if (!sessions) return error::fail(std::move(sessions.error()));

  // Doubles as the mode switch below. If the activity read yields nothing, a names-only call goes
  // on with the full counts and lists every session.
  std::optional<ListingActivityByChat> activity;
  if (names_only) {
    activity = read_listing_activity(
        conn,
        "SELECT ZCHATSESSION, MAX(CAST(ZMESSAGEDATE AS INTEGER)), COUNT(*) FILTER (WHERE (?1 = 0 OR ZMESSAGEDATE IS "
        "NULL OR ZMESSAGEDATE >= ?1) AND (?2 = 0 OR ZMESSAGEDATE IS NULL OR CAST(ZMESSAGEDATE AS INTEGER) <= ?2)) "
        "FROM ZWAMESSAGE WHERE ZCHATSESSION IS NOT NULL GROUP BY ZCHATSESSION",
        wa_from, wa_to, "list_whatsapp_chats", kWaListTarget);
  }

  WalCountsByChat counts;
  if (!activity) {
    if (auto r = wal_read_counts(conn, wa_from, wa_to, counts); !r) return error::fail(std::move(r.error()));
  }
  const WalNames names = wal_read_names(conn, *sessions);
  auto members = wal_read_members(conn, names);
  if (!members) return error::fail(std::move(members.error()));

  // Rows in session order.
  std::vector<ChatSummary> out;
  for (const auto& s : *sessions) {
    const ListingActivity* act = nullptr;
    if (activity) {
      const auto found = activity->find(s.pk);
      // Drops chats without a message in the window. With a window of 100 to 200, a chat with
      // dates 50 and 250 has count 0 and is left out; one with 150 and 250 is listed, with 250 as
      // its last activity.
      if (found == activity->end() || found->second.count <= 0) continue;
      act = &found->second;
    }
    out.push_back(wal_summary(s, act, counts, *members));
  }

  // `names_only` logs the path actually taken, not the argument, so a fallback to full counts
  // shows as false.
  log::info("wa_diag", "list_whatsapp_chats: enumerated chats",
            {{"names_only", activity.has_value()},
             {"chat_count", out.size()},
             {"total_ms", time::millis_since(start, platform::env().clock())}});
  return out;
}

}  // namespace qm::browse
