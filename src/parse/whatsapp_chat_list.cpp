/*
 * Lists the chats of a WhatsApp store, one summary per session of type 0 or 1, in key order.
 * Sessions are read first; later queries fill maps keyed by session key or JID, and the last loop
 * joins them to the sessions. Linked identities, partner names and push names have to be gathered
 * before the member pass, which picks each member's name from them. A names-only call swaps the
 * two count queries for one activity query, and falls back to the counts when that query cannot be
 * prepared or bound.
 */
#include "parse/whatsapp_chat_list.h"

#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "db/connection.h"
#include "db/query_lenient.h"
#include "log/log.h"
#include "parse/apple_time.h"
#include "parse/contact_resolver.h"
#include "parse/immutable_db.h"
#include "parse/listing_reader.h"
#include "text/white_space.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_transformer.h"

namespace qm::parse {

namespace {

constexpr std::string_view kWaListTarget = "parse::whatsapp_chat_list";

// One chat row as read. The key joins it to the activity, count, media and member maps; the JID
// becomes both chat_id and identifier of the summary.
struct WalSession {
  std::int64_t pk = 0;
  std::int32_t type = 0;
  std::string jid;
  std::optional<std::string> partner_name;
};

// One row of the message count query. count and window_first respect the requested window, while
// first and last span the chat's whole gated history.
struct WalCounts {
  std::int64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::optional<std::int64_t> window_first;
};

// One row of the names-only query: last covers all dated messages of the chat, count just those in
// the window, and count decides whether the chat is listed.
struct WalActivity {
  std::optional<std::int64_t> last;
  std::int64_t count = 0;
};

// Legacy makes listing_date_text read the value as whole seconds, with no nanosecond division. A
// missing value and 0 both give nothing.
std::optional<std::string> wal_apple_seconds_text(std::optional<std::int64_t> apple_seconds) {
  if (!apple_seconds) return std::nullopt;
  return listing_date_text(*apple_seconds, SmsSchema::Legacy);
}

bool wal_blank(std::string_view s) { return text::trim(s).empty(); }

// Spliced into both count queries, so messages and media are counted under the same type and video
// conditions.
std::string wal_media_filter() {
  return whatsapp::message_type_gate() + " AND " + whatsapp::not_video_clause();
}

}  // namespace

// A bound of 0 leaves that side of the window open, and an undated message falls in every window.
// The upper bound compares the truncated date: with end 100, a message at 100.7 is cast to 100 and
// still counts. Only cnt asks for non-blank text or a media title; the outer WHERE also admits
// untitled media, so a chat of bare photos gets cnt 0 but still has its dates.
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

// DISTINCT counts a media item once even when several messages point to it. Items without a local
// path are left out, and the window works as in the message count query.
std::string whatsapp_media_count_sql() {
  return "SELECT m.ZCHATSESSION, COUNT(DISTINCT mi.Z_PK) AS cnt FROM ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON "
         "s.Z_PK = m.ZCHATSESSION INNER JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE " +
         wal_media_filter() +
         " AND s.ZSESSIONTYPE IN (0, 1) AND (?1 = 0 OR m.ZMESSAGEDATE IS NULL OR m.ZMESSAGEDATE >= ?1) AND (?2 = 0 OR "
         "m.ZMESSAGEDATE IS NULL OR CAST(m.ZMESSAGEDATE AS INTEGER) <= ?2) AND mi.ZMEDIALOCALPATH IS NOT NULL AND "
         "mi.ZMEDIALOCALPATH != '' GROUP BY m.ZCHATSESSION";
}

// Failing to open the store, or to prepare the session, count or member queries, fails the whole
// listing. Linked identities and push names are optional, and a row that cannot be mapped costs
// only that row.
Result<std::vector<ChatSummary>> list_whatsapp_chats(const std::filesystem::path& store, std::int64_t wa_from,
                                                     std::int64_t wa_to, const runtime::CancellationToken& token,
                                                     bool names_only) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = open_immutable_db(store);
  if (!opened) return fail(opened.error().app("list_whatsapp_chats: cannot open ChatStorage.sqlite"));
  db::Connection& conn = *opened;
  // Set on the connection before the first prepare, so it covers all the statements below.
  interrupt_on_cancel(conn, token);

  // 4. Sessions.
  std::vector<WalSession> sessions;
  {
    auto st = conn.prepare(
        "SELECT s.Z_PK, s.ZSESSIONTYPE, s.ZCONTACTJID, s.ZPARTNERNAME FROM ZWACHATSESSION s WHERE s.ZSESSIONTYPE IN "
        "(0, 1) AND s.ZCONTACTJID IS NOT NULL AND s.ZCONTACTJID != '' ORDER BY s.Z_PK ASC");
    if (!st) return fail(st.error().app("list_whatsapp_chats: sessions prepare"));
    std::int64_t dropped = 0;
    for (;;) {
      auto more = st->step();
      // An error counts as a failed query only while nothing has been read. After a kept or
      // dropped row, the same error ends the loop and keeps the sessions so far.
      if (!more && sessions.empty() && dropped == 0)
        return fail(more.error().app("list_whatsapp_chats: sessions query"));
      std::string error;
      if (!more) {
        error = more.error().text;
      } else if (!*more) {
        break;
      } else {
        auto c =
            st->row().columns<std::int64_t, std::optional<std::int32_t>, std::string, std::optional<std::string>>();
        if (c) {
          auto& [pk, type, jid, partner] = *c;
          sessions.push_back({pk, type.value_or(0), std::move(jid), std::move(partner)});
          continue;
        }
        error = c.error().text;
      }
      // Reached by a failed step and by a row that does not map. Only the failed step leaves the
      // loop, since the statement can still advance past a bad row.
      ++dropped;
      log::warn("parse", "list_whatsapp_chats: session row dropped (mapping error)",
                {{"error", error}, {"dropped_so_far", dropped}});
      if (!more) break;
    }
    if (dropped > 0) {
      log::warn("wa_diag", "list_whatsapp_chats: session rows dropped due to row-level mapping errors",
                {{"dropped_rows", dropped}, {"kept_rows", sessions.size()}});
    }
  }

  // 5. Names-only activity.
  std::unordered_map<std::int64_t, WalActivity> activity;
  // Records that the activity query was really usable, not just asked for. Every later choice
  // between the two modes tests this flag, so a fallback behaves as a full listing throughout.
  bool activity_pass = false;
  if (names_only) {
    // No type or video filter here, unlike the count queries: any message in the window is enough
    // to keep its chat. MAX ignores the window, so last may lie outside it.
    auto st = conn.prepare(
        "SELECT ZCHATSESSION, MAX(CAST(ZMESSAGEDATE AS INTEGER)), COUNT(*) FILTER (WHERE (?1 = 0 OR ZMESSAGEDATE IS "
        "NULL OR ZMESSAGEDATE >= ?1) AND (?2 = 0 OR ZMESSAGEDATE IS NULL OR CAST(ZMESSAGEDATE AS INTEGER) <= ?2)) "
        "FROM ZWAMESSAGE WHERE ZCHATSESSION IS NOT NULL GROUP BY ZCHATSESSION");
    // Folds a prepare error and a bind error into one result, so both take the same fallback.
    db::SqlResult<void> bound = st ? bind_listing_window(*st, wa_from, wa_to) : std::unexpected(st.error());
    if (!bound) {
      log::warn(kWaListTarget, "list_whatsapp_chats: stage-1 activity query failed — full listing",
                {{"error", bound.error().text}});
    } else {
      activity_pass = true;
      for (const auto& [pk, last, count] : db::query_lenient(
               *st,
               [](const db::Row& r) { return r.columns<std::int64_t, std::optional<std::int64_t>, std::int64_t>(); },
               "list_whatsapp_chats: stage-1 activity")) {
        activity[pk] = {last, count};
      }
    }
  }

  // 7-8. Counts.
  std::unordered_map<std::int64_t, WalCounts> counts;
  std::unordered_map<std::int64_t, std::int64_t> media;
  // Runs for a full listing and as the fallback of a names-only one. From here on a prepare or
  // bind failure is returned, as there is nothing further to fall back to.
  if (!activity_pass) {
    auto st = conn.prepare(whatsapp_message_count_sql());
    if (!st) return fail(st.error().app("list_whatsapp_chats: msg counts prepare"));
    if (auto b = bind_listing_window(*st, wa_from, wa_to); !b)
      return fail(b.error().app("list_whatsapp_chats: msg counts query"));
    read_listing_rows(*st, "list_whatsapp_chats: message count row dropped", "wa_diag",
                      "list_whatsapp_chats: message count rows dropped",
                      [&](const db::Row& r) -> std::optional<std::string> {
                        auto c = r.columns<std::int64_t, std::int64_t, std::optional<std::int64_t>,
                                           std::optional<std::int64_t>, std::optional<std::int64_t>>();
                        if (!c) return c.error().text;
                        const auto& [pk, cnt, first, last, window_first] = *c;
                        // The query groups by session, so each key arrives once and nothing is
                        // overwritten. Sessions without a gated message have no entry.
                        counts[pk] = {cnt, first, last, window_first};
                        return std::nullopt;
                      });

    auto ms = conn.prepare(whatsapp_media_count_sql());
    if (!ms) return fail(ms.error().app("list_whatsapp_chats: media counts prepare"));
    if (auto b = bind_listing_window(*ms, wa_from, wa_to); !b) {
      return fail(b.error().app("list_whatsapp_chats: media counts query"));
    }
    read_listing_rows(*ms, "list_whatsapp_chats: media count row dropped", "wa_diag",
                      "list_whatsapp_chats: media count rows dropped",
                      [&](const db::Row& r) -> std::optional<std::string> {
                        auto c = r.columns<std::int64_t, std::int64_t>();
                        if (!c) return c.error().text;
                        media[std::get<0>(*c)] = std::get<1>(*c);
                        return std::nullopt;
                      });
  }

  // 9. "@lid" identities linked to their phone-number JID; best effort.
  std::unordered_map<std::string, std::string> linked;
  // If this query fails, the map stays empty or partial, and members without a link keep the JID
  // they are stored under.
  if (auto st = conn.prepare("SELECT ZCONTACTJID, ZCONTACTIDENTIFIER FROM ZWACHATSESSION WHERE ZCONTACTJID LIKE "
                             "'%@lid' AND ZCONTACTIDENTIFIER LIKE ?1")) {
    if (st->bind(1, std::string("%") + std::string(whatsapp::kPhoneJidSuffix))) {
      for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        auto c = st->row().columns<std::string, std::string>();
        // LIKE ignores case; the suffix must match as stored.
        if (c && std::get<1>(*c).ends_with(whatsapp::kPhoneJidSuffix)) {
          // When an identity occurs in several sessions, the last row read wins.
          linked[std::move(std::get<0>(*c))] = std::move(std::get<1>(*c));
        }
      }
    }
  }

  // 10-11. Names the store keeps.
  std::unordered_map<std::string, std::string> partner_names;
  for (const auto& s : sessions) {
    // Type 1 sessions are left out because their partner name serves as the title of a group, not
    // as the name of a person. With two sessions for one JID, the later key wins.
    if (s.type == 0 && s.partner_name && !wal_blank(*s.partner_name)) partner_names[s.jid] = *s.partner_name;
  }
  std::unordered_map<std::string, std::string> push_names;
  // A store where this query cannot be prepared simply yields no push names.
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
      // Blank names are dropped here, so the member pass can use any hit without testing it again.
      if (!wal_blank(std::get<1>(*c))) push_names[std::move(std::get<0>(*c))] = std::move(std::get<1>(*c));
    }
  }

  // 12. Group members.
  std::unordered_map<std::int64_t, std::vector<ChatMember>> members;
  {
    // A NULL ZISACTIVE counts as active; only an explicit 0 removes a member. The key order
    // becomes the order of members within each chat.
    auto st = conn.prepare(
        "SELECT ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME FROM ZWAGROUPMEMBER WHERE ZCHATSESSION IS NOT NULL "
        "AND ZMEMBERJID IS NOT NULL AND COALESCE(ZISACTIVE, 1) != 0\nORDER BY Z_PK ASC");
    if (!st) return fail(st.error().app("list_whatsapp_chats: members prepare"));
    std::int64_t dropped = 0;
    std::int64_t skipped = 0;
    bool first_step = true;
    for (;;) {
      auto more = st->step();
      // Only a failure on the very first step fails the listing. An empty member table passes,
      // because its first step succeeds and reports no row.
      if (!more && first_step) return fail(more.error().app("list_whatsapp_chats: members query"));
      first_step = false;
      if (!more) {
        ++dropped;
        log::warn("parse", "list_whatsapp_chats: group member row dropped",
                  {{"error", more.error().text}, {"dropped_so_far", dropped}});
        break;
      }
      if (!*more) break;
      auto c = st->row().columns<std::int64_t, std::string, std::optional<std::string>, std::optional<std::string>>();
      if (!c) {
        ++dropped;
        log::warn("parse", "list_whatsapp_chats: group member row dropped",
                  {{"error", c.error().text}, {"dropped_so_far", dropped}});
        continue;
      }
      auto& [session, member_jid, contact_name, first_name] = *c;
      // Gives the phone-number JID behind the member's stored JID, if a session linked the two.
      const auto link = linked.find(member_jid);
      const std::optional<std::string> resolved =
          link != linked.end() ? std::optional<std::string>(link->second) : std::nullopt;
      // Looked up by the stored JID, not the linked one, so it finds a name only when the member
      // also has a type 0 session under that same JID.
      const auto partner_it = partner_names.find(member_jid);
      const std::optional<std::string> partner =
          partner_it != partner_names.end() ? std::optional<std::string>(partner_it->second) : std::nullopt;
      // True when the partner name holds the same digits as the linked JID, meaning it is just the
      // phone number written out. Without a link there is nothing to compare with, and the partner
      // name stands.
      bool bare_number = false;
      if (resolved && partner) {
        const std::string digits = digits_only(*partner);
        bare_number = !digits.empty() && digits == digits_only(*resolved);
      }
      // The first match wins: contact name, first name, partner name unless it is the bare number,
      // push name under the stored JID, push name under the linked JID. The final branch takes the
      // partner name even as a bare number, or leaves the name unset when there is none.
      std::optional<std::string> name;
      if (contact_name && whatsapp::is_usable_contact_name(*contact_name)) {
        name = contact_name;
      } else if (first_name && whatsapp::is_usable_contact_name(*first_name)) {
        name = first_name;
      } else if (partner && !bare_number && whatsapp::is_usable_contact_name(*partner)) {
        name = partner;
      } else if (auto p = push_names.find(member_jid); p != push_names.end()) {
        name = p->second;
      } else if (auto q = resolved ? push_names.find(*resolved) : push_names.end(); q != push_names.end()) {
        name = q->second;
      } else {
        name = partner;
      }
      // The linked phone-number JID replaces the stored one wherever it is known, so the check
      // below tests the identifier that callers will see.
      std::string identifier = resolved ? *resolved : member_jid;
      if (whatsapp::is_participant_jid(identifier)) {
        members[session].push_back({std::move(name), std::move(identifier)});
      } else {
        // Counted apart from dropped: the row was read correctly but does not name a participant,
        // so it is reported at info level instead of as a warning.
        ++skipped;
        log::debug("wa_diag", "list_whatsapp_chats: group member skipped — ZMEMBERJID is not a JID",
                   {{"session", session}, {"identifier", identifier}});
      }
    }
    if (dropped > 0)
      log::warn("wa_diag", "list_whatsapp_chats: group member rows dropped", {{"dropped_rows", dropped}});
    if (skipped > 0) {
      log::info("wa_diag", "list_whatsapp_chats: group member rows skipped — ZMEMBERJID not a participant JID",
                {{"skipped_non_jid", skipped}});
    }
  }

  // 13. Rows in session order.
  std::vector<ChatSummary> out;
  for (auto& s : sessions) {
    const auto act = activity.find(s.pk);
    // A names-only listing leaves out chats with no message in the window. With start 100 and end
    // 0, a chat last used at 90 has count 0 and is skipped. The full listing keeps every session,
    // even one without counts.
    if (activity_pass && (act == activity.end() || act->second.count <= 0)) continue;
    ChatSummary row;
    row.chat_id = s.jid;
    row.identifier = s.jid;
    row.display_name = s.partner_name && !s.partner_name->empty() ? *s.partner_name : s.jid.substr(0, s.jid.find('@'));
    row.is_group = s.type == 1;
    if (activity_pass) {
      // The names-only pass sets no other activity field; counts, media and first dates keep their
      // defaults.
      row.last_activity = wal_apple_seconds_text(act->second.last);
    } else {
      if (auto c = counts.find(s.pk); c != counts.end()) {
        row.message_count = c->second.count;
        row.first_activity = wal_apple_seconds_text(c->second.first);
        row.last_activity = wal_apple_seconds_text(c->second.last);
        row.window_first_activity = wal_apple_seconds_text(c->second.window_first);
      }
      if (auto m = media.find(s.pk); m != media.end()) row.media_count = m->second;
    }
    if (row.is_group) {
      // The list can be moved out because Z_PK is the primary key, so no other session asks for
      // the same entry.
      if (auto m = members.find(s.pk); m != members.end()) row.members = std::move(m->second);
    }
    out.push_back(std::move(row));
  }

  log::info(
      "wa_diag", "list_whatsapp_chats: enumerated chats",
      {{"names_only", activity_pass},
       {"chat_count", out.size()},
       {"total_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()}});
  return out;
}

}  // namespace qm::parse
