/*
 * Builds chat picker rows from a message database by running grouped SQL queries and joining their
 * results in memory on the chat ROWID. One driver opens the database, probes its layout, stages
 * uploaded GUIDs, reads contacts and chats, fills the per-chat figures, then builds and merges the
 * summaries. Staging has to precede the Modern count queries, which name qm_uploaded, and the
 * uploadable ids have to follow both count passes, whose ids they replace. A names-only run on the
 * Modern layout takes activity from the join table instead, and falls back to the full listing
 * when that read gives nothing.
 */
#include "browse/imessage_chat_list.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "backup/contact_resolver.h"
#include "backup/immutable_db.h"
#include "backup/manifest.h"
#include "browse/ledger_staging.h"
#include "browse/listing_reader.h"
#include "browse/media_allowlist.h"
#include "browse/uploadable_newest.h"
#include "db/connection.h"
#include "db/lenient_read.h"
#include "imessage/attachments.h"
#include "imessage/sms_store_shape.h"
#include "imessage/transformer.h"
#include "log/log.h"
#include "platform/env.h"
#include "time/clock.h"

namespace qm::browse {

namespace {

constexpr std::string_view kChatListTarget = "parse::imessage_chat_list";
// The one style value handled as a group; any other, including the 0 that stands in for NULL, is
// handled as a one-to-one chat.
constexpr int kImlGroupStyle = 43;

// Each done() logs the time since the previous one, or since construction for the first, so a
// figure covers a single step and not the running total.
class ImlStepTimer {
 public:
  void done(std::string_view step) {
    log::info(kChatListTarget, "[PERF] list_imessage_chats step",
              {{"step", step}, {"ms", time::millis_since(last_, platform::env().clock())}});
    // Read again after the log call, so the time spent logging is charged to neither step.
    last_ = platform::env().clock().now_mono();
  }

 private:
  time::MonoTime last_ = platform::env().clock().now_mono();
};

// One chat row with its joined handles. The rowid is the key into the ImlFigures maps; the
// identifier is what rows are merged by and may occur on more than one of them.
struct ImlChatRow {
  std::int64_t rowid = 0;
  std::string identifier;
  std::string display_name;
  std::int32_t style = 0;
  // In the order GROUP_CONCAT gave them, which SQLite does not fix; empty when no handle is
  // joined.
  std::vector<std::string> handles;
};

// The per-chat figures of a full listing, by chat ROWID.
struct ImlFigures {
  // Count and earliest date inside the window, plus first and last dates over all time, in the
  // store's own date unit.
  std::unordered_map<std::int64_t, ListingCounts> messages;
  std::unordered_map<std::int64_t, std::int64_t> media;
  // Newest date among messages with a counted attachment, so unlike the message dates it is
  // limited to the window.
  std::unordered_map<std::int64_t, std::int64_t> media_last;
  // Filled by the message pass, raised by the attachment pass and, on Modern, replaced as a whole
  // when the uploadable ids can be worked out. No entry reads as 0 later.
  std::unordered_map<std::int64_t, std::int64_t> newest_id;
  std::unordered_map<std::int64_t, std::int64_t> gap_missing;
  // Shortfalls whose ledger entry has backup_seen set; those without it go to gap_missing. Mac
  // listings fill gap_missing only.
  std::unordered_map<std::int64_t, std::int64_t> gap_not_in_backup;
};

// Both ends are inclusive and 0 switches an end off. The values must be in the unit of the opened
// store: nanoseconds for Modern, seconds for Legacy.
struct ImlWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Splits the GROUP_CONCAT text at each comma and keeps empty pieces: "a,b" gives two handles, "a,"
// gives "a" and an empty one. An absent value, from a chat without handles, gives none.
std::vector<std::string> iml_split_handles(const std::optional<std::string>& joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = joined->find(',', start);
    out.emplace_back(joined->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A group shows its stored name if it has one, else up to three resolved handles. A chat of either
// kind without handles falls back to its identifier, so front() is never called on an empty list.
std::string iml_display_name(const ImlChatRow& chat, const backup::ContactResolver& contacts) {
  if (chat.style == kImlGroupStyle) {
    if (!chat.display_name.empty()) return chat.display_name;
    if (chat.handles.empty()) return chat.identifier;
    std::string out;
    const std::size_t shown = std::min<std::size_t>(chat.handles.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) out += ", ";
      out += contacts.resolve(chat.handles[i]);
    }
    // Five handles give three names followed by " +2 others"; exactly three give no suffix.
    if (chat.handles.size() > 3) out += " +" + std::to_string(chat.handles.size() - 3) + " others";
    return out;
  }
  // A one-to-one chat's stored name is not shown: the contact's is.
  if (chat.handles.empty()) return chat.identifier;
  // Only the first handle is used, even when the join returned several.
  return contacts.resolve(chat.handles.front());
}

// An absent side gives way to the other, so the result is absent only when both are.
std::optional<std::int64_t> iml_max(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Compares the dates as text. That is time order because they share one fixed-width UTC form:
// "2024-01-09..." sorts before "2024-01-10...". An absent date never replaces a present one.
void iml_keep_smaller(std::optional<std::string>& into, const std::optional<std::string>& other) {
  if (other && (!into || *other < *into)) into = other;
}
void iml_keep_larger(std::optional<std::string>& into, const std::optional<std::string>& other) {
  if (other && (!into || *other > *into)) into = other;
}

// On the backup path every failure ends in an empty resolver rather than an error, so a backup
// without a readable address book can still be listed.
backup::ContactResolver iml_contacts(const std::string& source) {
  if (source == kMacMessagesSource) return backup::contact_resolver::macos_contacts();
  const std::filesystem::path folder(source);
  // A backup stores its files under ids, so the manifest has to translate the address book's
  // domain and path first.
  auto id = backup::manifest::lookup_file_id(folder / "Manifest.db", "HomeDomain",
                                             "Library/AddressBook/AddressBook.sqlitedb");
  // Three cases end here: the lookup failed, the manifest has no such file, or the id is
  // malformed. The id becomes part of a path on the next step, so its form is checked before use.
  if (!id || !*id || !backup::manifest::is_valid_file_id(**id)) return backup::ContactResolver::empty();
  auto loaded = backup::contact_resolver::load(backup::manifest::blob_path(folder, **id).string());
  if (!loaded) return backup::ContactResolver::empty();
  return std::move(*loaded);
}

// Tells the layout by which message table exists. A failed prepare looks the same as finding
// neither table: the result is empty, and the caller then lets the fit produce the error.
std::optional<backup::SmsSchema> iml_probe_schema(db::Connection& conn) {
  bool has_message = false;
  bool has_zmessage = false;
  if (auto probe = conn.prepare(
          "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('message','ZMESSAGE') ORDER BY name")) {
    for (;;) {
      auto more = probe->step();
      if (!more) {
        log::debug("parse", "list_imessage_chats: schema probe row dropped", {{"error", more.error().text}});
        // A failed step ends the loop with whatever was found so far, while a name that cannot be
        // read costs only its own row.
        break;
      }
      if (!*more) break;
      auto name = probe->row().get<std::string>(0);
      if (!name) {
        log::debug("parse", "list_imessage_chats: schema probe row dropped", {{"error", name.error().text}});
        continue;
      }
      has_message = has_message || *name == "message";
      has_zmessage = has_zmessage || *name == "ZMESSAGE";
    }
  }
  // The Modern table wins when both are present.
  if (has_message) return backup::SmsSchema::Modern;
  if (has_zmessage) return backup::SmsSchema::Legacy;
  return std::nullopt;
}

// Reads the chats in ROWID order, which decides whose name survives when rows with one identifier
// are merged. A row that cannot be mapped is dropped and logged; a failed prepare fails the whole
// listing.
error::Result<std::vector<ImlChatRow>> iml_read_chats(db::Connection& conn, bool modern) {
  // Both statements return the same five columns in the same order, so one row mapper serves both.
  // The left joins keep chats without handles, and grouping by row id folds several handles into
  // one row.
  auto st = conn.prepare(
      modern ? "SELECT c.ROWID, c.chat_identifier, COALESCE(c.display_name, '') AS dn, COALESCE(c.style, 0) AS style, "
               "GROUP_CONCAT(h.id, ',') AS handles FROM chat c LEFT JOIN chat_handle_join chj ON chj.chat_id = "
               "c.ROWID LEFT JOIN handle h ON h.ROWID = chj.handle_id GROUP BY c.ROWID ORDER BY c.ROWID ASC"
             : "SELECT ZCHAT.ZROWID, ZCHAT.ZCHATIDENTIFIER, COALESCE(ZCHAT.ZDISPLAYNAME, '') AS dn, "
               "COALESCE(ZCHAT.ZSTYLE, 0) AS style, GROUP_CONCAT(ZHANDLE.ZUNIQUEID, ',') AS handles FROM ZCHAT LEFT "
               "JOIN ZCHATHANDLEJOIN ON ZCHATHANDLEJOIN.ZCHAT = ZCHAT.ZROWID LEFT JOIN ZHANDLE ON ZHANDLE.ZROWID = "
               "ZCHATHANDLEJOIN.ZHANDLE GROUP BY ZCHAT.ZROWID ORDER BY ZCHAT.ZROWID ASC");
  if (!st) return error::fail(st.error().app("list_imessage_chats: chats prepare"));
  // Nothing is bound here, and SQLite would run an unbound parameter as NULL, so a statement
  // reporting any is refused.
  if (st->parameter_count() != 0) {
    return error::fail(
        error::AppError::database("list_imessage_chats: chats query", "unexpected statement parameters"));
  }
  std::vector<ImlChatRow> chats;
  (void)read_listing_chat_rows(
      *st, FirstStepFailure::DropsRow, "list_imessage_chats: chat row dropped (mapping error)", "im_diag",
      "list_imessage_chats: chat rows dropped due to row-level mapping errors",
      [&](const db::Row& r) -> std::optional<std::string> {
        // The first two columns are read together; name (2), style (3) and handles (4) go by
        // index, so a change to the select list must be repeated here.
        auto handles = db::text_lenient(r, 4);
        auto cols = r.columns<std::int64_t, std::string>();
        auto style = r.get<std::int32_t>(3);
        if (!handles || !cols || !style) {
          // Returned text is the reason for dropping the row; nullopt means it was kept. With
          // several failures the first in this order is reported.
          return !handles ? handles.error().text : !cols ? cols.error().text : style.error().text;
        }
        auto& [rowid, identifier] = *cols;
        // A name that cannot be read is shown as a missing one is.
        chats.push_back({rowid, std::move(identifier), db::text_or_absent(r, 2).value_or(""), *style,
                         iml_split_handles(*handles)});
        return std::nullopt;
      });
  return chats;
}

// Fills fig.messages and gives newest_id its first values. It assigns ids outright, so it has to
// run before the attachment pass, which only raises them.
error::Result<void> iml_read_message_counts(db::Connection& conn, bool modern, ImlWindow win, ImlFigures& fig) {
  // Counts ordinary rows that have text left once the object replacement character (65532) is
  // removed, or an attributed body and no attachment. A photo sent alone has only that character
  // and an attachment, so it is not counted as a message. The window sits in FILTER clauses, not
  // in WHERE: a chat with nothing in the window still returns a row, with count 0 and its all-time
  // dates. Undated rows pass an end bound but not a start bound. CROSS JOIN holds SQLite to
  // reading message first.
  auto st = conn.prepare(
      modern
          ? "SELECT cmj.chat_id, COUNT(DISTINCT m.ROWID) FILTER (WHERE (?1 = 0 OR m.date >= ?1) AND (?2 = 0 OR m.date "
            "IS NULL OR m.date <= ?2)) AS cnt, MIN(m.date) AS min_d, MAX(m.date) AS max_d, MIN(m.date) FILTER (WHERE "
            "(?1 = 0 OR m.date >= ?1) AND (?2 = 0 OR m.date IS NULL OR m.date <= ?2)) AS win_min_d, MAX(m.ROWID) "
            "FILTER (WHERE m.guid NOT IN (SELECT guid FROM qm_uploaded)) AS max_id FROM message m CROSS JOIN "
            "chat_message_join cmj ON cmj.message_id = m.ROWID WHERE COALESCE(m.item_type, 0) = 0 AND "
            "COALESCE(m.associated_message_type, 0) = 0 AND ( (m.text IS NOT NULL AND trim(replace(m.text, "
            "char(65532), '')) != '') OR ( m.attributedBody IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM "
            "message_attachment_join maj WHERE maj.message_id = m.ROWID ) ) ) GROUP BY cmj.chat_id"
          : "SELECT cmj.ZCHAT, COUNT(DISTINCT m.ZROWID) FILTER (WHERE (?1 = 0 OR m.ZDATE >= ?1) AND (?2 = 0 OR m.ZDATE "
            "IS NULL OR m.ZDATE <= ?2)) AS cnt, MIN(m.ZDATE) AS min_d, MAX(m.ZDATE) AS max_d, MIN(m.ZDATE) FILTER "
            "(WHERE (?1 = 0 OR m.ZDATE >= ?1) AND (?2 = 0 OR m.ZDATE IS NULL OR m.ZDATE <= ?2)) AS win_min_d, "
            "MAX(m.ZROWID) AS max_id FROM ZCHATMESSAGEJOIN cmj INNER JOIN ZMESSAGE m ON m.ZROWID = cmj.ZMESSAGE WHERE "
            "COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND ( (m.ZTEXT IS NOT NULL AND "
            "trim(replace(m.ZTEXT, char(65532), '')) != '') OR ( m.ZATTRIBUTEDBODY IS NOT NULL AND NOT EXISTS ( SELECT "
            "1 FROM ZMESSAGEATTACHMENTJOIN maj WHERE maj.ZMESSAGE = m.ZROWID ) ) ) GROUP BY cmj.ZCHAT");
  if (!st) return error::fail(st.error().app("list_imessage_chats: msg counts prepare"));
  if (auto b = bind_listing_window(*st, win.start, win.end); !b) {
    return error::fail(b.error().app("list_imessage_chats: msg counts query"));
  }
  read_listing_rows(
      *st, "list_imessage_chats: message count row dropped", "im_diag",
      "list_imessage_chats: message count rows dropped", [&](const db::Row& r) -> std::optional<std::string> {
        auto c = r.columns<std::int64_t, std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>,
                           std::optional<std::int64_t>, std::optional<std::int64_t>>();
        if (!c) return c.error().text;
        const auto& [chat, count, first, last, window_first, max_id] = *c;
        fig.messages[chat] = {count, first, last, window_first};
        // On Modern the id is NULL when every counted message of the chat is already in
        // qm_uploaded, and the chat then gets no entry. The Legacy statement has no such filter
        // and gives the highest counted row.
        if (max_id) fig.newest_id[chat] = *max_id;
        return std::nullopt;
      });
  return {};
}

// Adds attachment counts and dates and raises newest_id where a media message is newer. Here the
// window is part of WHERE, so chats without media inside it return no row and keep the defaults.
error::Result<void> iml_read_attachment_counts(db::Connection& conn, backup::SmsSchema schema, ImlWindow win,
                                               ImlFigures& fig) {
  auto st = conn.prepare(imessage_attachment_count_sql(schema));
  if (!st) return error::fail(st.error().app("list_imessage_chats: att counts prepare"));
  if (auto b = bind_listing_window(*st, win.start, win.end); !b) {
    return error::fail(b.error().app("list_imessage_chats: att counts query"));
  }
  read_listing_rows(
      *st, "list_imessage_chats: attachment count row dropped", "im_diag",
      "list_imessage_chats: attachment count rows dropped", [&](const db::Row& r) -> std::optional<std::string> {
        auto c = r.columns<std::int64_t, std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>();
        if (!c) return c.error().text;
        const auto& [chat, count, last, max_id] = *c;
        fig.media[chat] = count;
        if (last) fig.media_last[chat] = *last;
        if (max_id) {
          // A chat may end in a photo without text, which the message pass leaves out: with 40
          // from there and 57 from here, 57 stays.
          auto& entry = fig.newest_id[chat];  // an absent entry counts as 0
          entry = std::max(entry, *max_id);
        }
        return std::nullopt;
      });
  return {};
}

// The newest ids as a sync would really upload next, where that can be worked out.
void iml_use_uploadable_ids(db::Connection& conn, const std::string& source, ImlFigures& fig) {
  // A failure is not fatal: the maxima of the two count passes stay in place.
  auto uploadable = uploadable_max_rowids(conn, source);
  if (!uploadable) {
    log::warn("im_diag", "list_imessage_chats: uploadable max-rowid query failed — using plain max");
    return;
  }
  // Cleared rather than merged, so a chat absent from the result loses its plain maximum and reads
  // as 0. Merging would leave ids in place that the better query did not confirm.
  fig.newest_id.clear();
  for (const auto& [chat, id] : *uploadable) fig.newest_id[chat] = id;
}

// Media still missing from earlier uploads: on a Mac, attachments absent from the home folder; in a
// backup, attachments of messages the ledger holds as incomplete.
void iml_count_missing_media(db::Connection& conn, bool mac, const std::optional<imessage::GuidLedger>& ledger,
                             ImlWindow win, ImlFigures& fig) {
  // Stays empty on a Mac, without a ledger, or when the ledger read fails; for a backup each of
  // these means no gaps are reported.
  std::unordered_map<std::string, imessage::IncompleteGuid> incomplete;
  if (!mac && ledger) {
    if (auto got = ledger->guid_ledger_incomplete()) incomplete = std::move(*got);
  }
  // A backup needs ledger entries to compare with. On a Mac the files themselves are checked, so
  // the query runs regardless.
  if (incomplete.empty() && !mac) return;
  auto st = conn.prepare(imessage_missing_media_sql());
  // Carries a prepare error over into the bind result, so one check covers both. Failure leaves
  // the gap figures at 0 and the listing goes on.
  db::SqlResult<void> bound = st ? bind_listing_window(*st, win.start, win.end) : std::unexpected(st.error());
  if (!bound) {
    log::warn(kChatListTarget, "list_imessage_chats: missing-media query failed", {{"error", bound.error().text}});
    return;
  }
  std::optional<std::filesystem::path> home;
  if (mac) home = platform::env().home_dir();
  // Keyed by chat and message GUID, so a message joined to two chats is tallied in each.
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> tally;
  for (;;) {
    auto more = st->step();
    // The end of the rows and a failed step both stop the loop; what was counted up to then is
    // kept.
    if (!more || !*more) break;
    auto c = st->row().columns<std::int64_t, std::string, std::int64_t, std::optional<std::string>>();
    if (!c) continue;
    auto& [chat, guid, attachment, filename] = *c;
    (void)attachment;
    if (mac) {
      const std::string rel = backup::manifest::attachment_relative_path(filename.value_or(""));
      // An empty relative path or an unknown home folder counts as not present, so the attachment
      // is reported missing.
      const bool present =
          !rel.empty() && home && !home->empty() && imessage::sms_parser::mac_file_inside_home(*home, rel);
      if (!present) ++fig.gap_missing[chat];
    } else if (incomplete.contains(guid)) {
      ++tally[{chat, std::move(guid)}];
    }
  }
  for (const auto& [key, n] : tally) {
    // Cannot throw, since only GUIDs found in `incomplete` were tallied.
    const auto& entry = incomplete.at(key.second);
    // Only a real shortfall is added: 3 attachments with 1 resolved add 2, while 3 of 3 add
    // nothing. Skipping those at or above n keeps the difference positive.
    if (entry.attachments_resolved >= n) continue;
    (entry.backup_seen ? fig.gap_not_in_backup : fig.gap_missing)[key.first] += n - entry.attachments_resolved;
  }
}

// Joins one chat with its figures. In a names-only run `act` is set and the figures are empty, so
// counts stay 0 and last_message_id stays absent; in a full run `act` is null.
ChatSummary iml_summary(const ImlChatRow& chat, const backup::ContactResolver& contacts, const ListingActivity* act,
                        const ImlFigures& fig, backup::SmsSchema schema, bool full, bool mac) {
  ChatSummary s;
  s.chat_id = chat.identifier;
  s.identifier = chat.identifier;
  s.display_name = iml_display_name(chat, contacts);
  s.is_group = chat.style == kImlGroupStyle;
  if (s.is_group) {
    for (const auto& h : chat.handles) {
      std::string name = contacts.resolve(h);
      // A resolver answer equal to the handle means no name was found, which the front end gets as
      // null.
      s.members.push_back({name == h ? std::nullopt : std::optional<std::string>(std::move(name)), h});
    }
  }
  // Collects the newest date from up to three sources as raw store values, and turns it into text
  // only once at the end.
  std::optional<std::int64_t> last = act ? act->newest : std::nullopt;
  if (auto m = fig.messages.find(chat.rowid); m != fig.messages.end()) {
    s.message_count = m->second.count;
    if (m->second.first) s.first_activity = listing_date_text(*m->second.first, schema);
    if (m->second.window_first) s.window_first_activity = listing_date_text(*m->second.window_first, schema);
    last = iml_max(last, m->second.last);
  }
  if (auto m = fig.media.find(chat.rowid); m != fig.media.end()) s.media_count = m->second;
  if (auto m = fig.media_last.find(chat.rowid); m != fig.media_last.end()) last = iml_max(last, m->second);
  if (last) s.last_activity = listing_date_text(*last, schema);
  if (full) {
    const auto id = fig.newest_id.find(chat.rowid);
    // Row 57 is reported as 57 from a backup and as 1'000'000'057 from a Mac. With no entry the
    // base is 0, so a full listing always sets this field.
    s.last_message_id = (id != fig.newest_id.end() ? id->second : 0) + (mac ? kMacListingIdOffset : 0);
  }
  if (auto g = fig.gap_missing.find(chat.rowid); g != fig.gap_missing.end()) s.media_missing = g->second;
  if (auto g = fig.gap_not_in_backup.find(chat.rowid); g != fig.gap_not_in_backup.end()) {
    s.media_not_in_backup = g->second;
  }
  return s;
}

// Two chat rows with one identifier list as one chat.
void iml_merge(ChatSummary& into, ChatSummary&& s) {
  // Name, identifier and group flag stay those of the row listed first; only figures, dates and
  // members are combined.
  into.message_count += s.message_count;
  into.media_count += s.media_count;
  into.media_missing += s.media_missing;
  into.media_not_in_backup += s.media_not_in_backup;
  iml_keep_smaller(into.first_activity, s.first_activity);
  iml_keep_smaller(into.window_first_activity, s.window_first_activity);
  iml_keep_larger(into.last_activity, s.last_activity);
  into.last_message_id = iml_max(into.last_message_id, s.last_message_id);
  for (auto& m : s.members) {
    // Members are matched by identifier alone, so the first entry's name is kept.
    const bool listed = std::any_of(into.members.begin(), into.members.end(),
                                    [&](const ChatMember& have) { return have.identifier == m.identifier; });
    if (!listed) into.members.push_back(std::move(m));
  }
}

}  // namespace

// Both layouts return chat, count, newest date and newest id in that order and take the window as
// ?1 and ?2, so the caller needs no branch.
std::string imessage_attachment_count_sql(backup::SmsSchema schema) {
  if (schema == backup::SmsSchema::Modern) {
    // DISTINCT counts an attachment once per chat even when several messages share it. The
    // statement prepares only on a connection that has qm_uploaded.
    return "SELECT cmj.chat_id, COUNT(DISTINCT a.ROWID) AS cnt, MAX(m.date) AS max_d, MAX(m.ROWID) FILTER (WHERE "
           "m.guid NOT IN (SELECT guid FROM qm_uploaded)) AS max_id FROM message_attachment_join maj CROSS JOIN "
           "message m ON m.ROWID = maj.message_id CROSS JOIN chat_message_join cmj ON cmj.message_id = m.ROWID INNER "
           "JOIN attachment a ON a.ROWID = maj.attachment_id WHERE COALESCE(m.item_type, 0) = 0 AND "
           "COALESCE(m.associated_message_type, 0) = 0 AND (?1 = 0 OR m.date >= ?1) AND (?2 = 0 OR m.date IS NULL OR "
           "m.date <= ?2) AND (" +
           media_allowlist_terms("a.mime_type", "a.filename") + ") GROUP BY cmj.chat_id";
  }
  // There is no uploaded filter here, so the newest id is simply the highest matching row.
  return "SELECT cmj.ZCHAT, COUNT(DISTINCT za.ZROWID) AS cnt, MAX(m.ZDATE) AS max_d, MAX(m.ZROWID) AS max_id FROM "
         "ZCHATMESSAGEJOIN cmj INNER JOIN ZMESSAGE m ON m.ZROWID = cmj.ZMESSAGE INNER JOIN ZMESSAGEATTACHMENTJOIN maj "
         "ON maj.ZMESSAGE = m.ZROWID INNER JOIN ZATTACHMENT za ON za.ZROWID = maj.ZATTACHMENT WHERE "
         "COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND (?1 = 0 OR m.ZDATE >= ?1) AND "
         "(?2 = 0 OR m.ZDATE IS NULL OR m.ZDATE <= ?2) AND (" +
         media_allowlist_terms("za.ZMIMETYPE", "za.ZFILENAME") + ") GROUP BY cmj.ZCHAT";
}

std::string imessage_missing_media_sql() {
  std::string sql = imessage_attachment_count_sql(backup::SmsSchema::Modern);
  // Must match the start of the Modern count statement exactly. The replacement below goes by
  // length and compares nothing, so a change to either text needs the same change in the other.
  const std::string_view old_select =
      "SELECT cmj.chat_id, COUNT(DISTINCT a.ROWID) AS cnt, MAX(m.date) AS max_d, MAX(m.ROWID) FILTER (WHERE m.guid "
      "NOT IN (SELECT guid FROM qm_uploaded)) AS max_id";
  // DISTINCT takes over from the grouping, giving one row per attachment. The window parameters
  // stay in the WHERE clause, so the same binding works, and the need for qm_uploaded goes away
  // with the old head.
  sql.replace(0, old_select.size(), "SELECT DISTINCT cmj.chat_id, m.guid, a.ROWID, a.filename");
  // Relies on the count statement ending in exactly this GROUP BY text.
  sql.erase(sql.size() - std::string_view(" GROUP BY cmj.chat_id").size());
  return sql;
}

error::Result<std::vector<ChatSummary>> list_imessage_chats(const std::filesystem::path& db_path,
                                                            const std::string& source, std::int64_t from_ns,
                                                            std::int64_t to_ns, std::int64_t from_secs,
                                                            std::int64_t to_secs,
                                                            const std::optional<imessage::GuidLedger>& ledger,
                                                            const runtime::CancellationToken& token, bool names_only) {
  const auto total_start = platform::env().clock().now_mono();
  ImlStepTimer steps;
  const bool mac = source == kMacMessagesSource;

  // Immutable mode tells SQLite the file cannot change, which suits a backup. The Mac's own
  // database may be written to meanwhile, so it is opened read-only with normal locking.
  auto opened = mac ? db::Connection::open(db_path.string(), db::kReadOnly) : backup::open_immutable_db(db_path);
  if (!opened) return error::fail(opened.error().app("list_imessage_chats: cannot open sms.db"));
  db::Connection& conn = *opened;
  interrupt_on_cancel(conn, token);

  const std::optional<backup::SmsSchema> probed = iml_probe_schema(conn);
  // Without a message table of either layout the fit says why: no such table, or no database at all.
  if (auto fitted = imessage::fit_message_db(conn, probed.value_or(backup::SmsSchema::Modern), db_path.native());
      !fitted) {
    log::warn(kChatListTarget, "list_imessage_chats: the message database cannot be read");
    return error::fail(std::move(fitted.error()));
  }
  // Past the fit, an unprobed store is handled as Modern, the same layout the fit was asked about.
  const backup::SmsSchema schema = probed.value_or(backup::SmsSchema::Modern);
  const bool modern = schema == backup::SmsSchema::Modern;

  // Uploaded messages, for the newest-id figures.
  load_uploaded_guid_ledger(conn, ledger);
  steps.done("open + ledger");

  const backup::ContactResolver contacts = iml_contacts(source);
  steps.done("contacts");

  // Unlike contacts, the chat rows are essential, so an error here ends the listing.
  auto chats = iml_read_chats(conn, modern);
  if (!chats) return error::fail(std::move(chats.error()));
  steps.done("chats");

  // Names only: activity from the join table alone.
  std::optional<ListingActivityByChat> activity;
  // A Legacy store gets the full listing even when only names were asked for.
  if (names_only && modern) {
    activity = read_listing_activity(
        conn,
        "SELECT chat_id, MAX(message_date), COUNT(DISTINCT message_id) FILTER (WHERE (?1 = 0 OR message_date >= ?1) "
        "AND (?2 = 0 OR message_date IS NULL OR message_date <= ?2)) FROM chat_message_join GROUP BY chat_id",
        from_ns, to_ns, "list_imessage_chats", kChatListTarget);
  }
  // Records what really ran. If the activity read gave nothing, this is false and the full passes
  // below run after all.
  const bool ran_names_only = activity.has_value();

  // Picks the bounds in the unit of the opened layout; mixing them would put the window off by a
  // factor of a billion.
  const ImlWindow win{modern ? from_ns : from_secs, modern ? to_ns : to_secs};
  ImlFigures fig;
  if (!ran_names_only) {
    if (auto r = iml_read_message_counts(conn, modern, win, fig); !r) return error::fail(std::move(r.error()));
  }
  // Steps are logged even when skipped, so names-only and full runs give the same sequence of step
  // lines.
  steps.done("message counts");
  if (!ran_names_only) {
    if (auto r = iml_read_attachment_counts(conn, schema, win, fig); !r) return error::fail(std::move(r.error()));
  }
  steps.done("attachment counts");
  // Has to come after both count passes: it discards their ids, and a later pass would mix plain
  // maxima back in.
  if (!ran_names_only && modern) iml_use_uploadable_ids(conn, source, fig);
  steps.done("uploadable max rowids (new badge)");
  if (!ran_names_only && modern) iml_count_missing_media(conn, mac, ledger, win, fig);
  steps.done("partial media");

  // Rows, merged by chat id in first-occurrence order.
  std::vector<ChatSummary> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const ImlChatRow& chat : *chats) {
    const ListingActivity* act = nullptr;
    if (activity) {
      const auto found = activity->find(chat.rowid);
      // Names-only leaves out chats without a message in the window. A full listing keeps them,
      // with counts of 0.
      if (found == activity->end() || found->second.count <= 0) continue;
      act = &found->second;
    }
    ChatSummary s = iml_summary(chat, contacts, act, fig, schema, !ran_names_only, mac);
    // emplace leaves an existing entry alone, so the index keeps pointing at the first row with
    // this identifier. The size is taken before the push_back and is therefore the new row's
    // position.
    auto [it, inserted] = index.emplace(s.chat_id, out.size());
    if (inserted) {
      out.push_back(std::move(s));
    } else {
      iml_merge(out[it->second], std::move(s));
    }
  }
  steps.done("build + merge");

  log::info("im_diag", "list_imessage_chats: enumerated chats",
            {{"schema", modern ? "modern" : "legacy"},
             {"names_only", ran_names_only},
             {"chat_count", out.size()},
             {"total_ms", time::millis_since(total_start, platform::env().clock())}});
  return out;
}

}  // namespace qm::browse
