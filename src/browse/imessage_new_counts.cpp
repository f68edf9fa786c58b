/*
 * Counts what lies above each chat's cutoff in a backup's message store: messages, media
 * attachments, and the dates of messages with images. Each count opens its own connection, stages
 * uploaded GUIDs if asked, fits the layout and fills a temporary cutoff table before any counting
 * SQL is prepared, because that SQL joins to those tables. Chats without a cutoff count from row
 * 0. The totals are all or nothing, with a failed step giving no result, while the date list
 * returns whatever it gathered.
 */
#include "browse/imessage_new_counts.h"

#include <unordered_set>

#include "backup/immutable_db.h"
#include "browse/imessage_row_counts.h"
#include "browse/ledger_staging.h"
#include "browse/media_allowlist.h"
#include "imessage/sms_store_shape.h"
#include "log/log.h"

namespace qm::browse {

namespace {

constexpr std::string_view kNewCountsLog = "parse::imessage_new_counts";
// Seconds from the Unix epoch to 2001-01-01 UTC, where Apple time starts.
constexpr std::int64_t kNewCountsAppleEpochUnix = 978'307'200;
// The image part of the allowlist, for matching gallery photos.
constexpr std::size_t kImageMimeCount = 8;
// Both numbers have to be kept in step with the image entries of the allowlist.
constexpr std::size_t kImagePatternCount = 7;

// A message counts once if it lies above the cutoff of at least one of its chats: row 120 in chats
// with cutoffs 100 and 150 passes through the first. The per-chat breakdown rewrites this
// statement's opening words, so they cannot change alone.
constexpr std::string_view kNcModernMessages =
    "SELECT COUNT(DISTINCT m.ROWID) FROM message m CROSS JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
    "INNER JOIN chat c ON c.ROWID = cmj.chat_id LEFT JOIN qm_new_cutoffs t ON t.chat_identifier = c.chat_identifier "
    "WHERE m.ROWID > COALESCE(t.last_id, 0) AND m.guid NOT IN (SELECT guid FROM qm_uploaded) AND (?1 = 0 OR m.date "
    ">= ?1) AND COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0 AND ( (m.text IS NOT "
    "NULL AND trim(replace(m.text, char(65532), '')) != '') OR ( m.attributedBody IS NOT NULL AND NOT EXISTS ( "
    "SELECT 1 FROM message_attachment_join maj WHERE maj.message_id = m.ROWID ) ) )";
// Has no uploaded filter, so for this layout the cutoff alone decides what is new.
constexpr std::string_view kNcLegacyMessages =
    "SELECT COUNT(DISTINCT m.ZROWID) FROM ZMESSAGE m INNER JOIN ZCHATMESSAGEJOIN cmj ON cmj.ZMESSAGE = m.ZROWID "
    "INNER JOIN ZCHAT c ON c.ZROWID = cmj.ZCHAT LEFT JOIN qm_new_cutoffs t ON t.chat_identifier = c.ZCHATIDENTIFIER "
    "WHERE m.ZROWID > COALESCE(t.last_id, 0) AND (?1 = 0 OR m.ZDATE >= ?1) AND COALESCE(m.ZITEMTYPE, 0) = 0 AND "
    "COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND ( (m.ZTEXT IS NOT NULL AND trim(replace(m.ZTEXT, char(65532), "
    "'')) != '') OR ( m.ZATTRIBUTEDBODY IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM ZMESSAGEATTACHMENTJOIN maj WHERE "
    "maj.ZMESSAGE = m.ZROWID ) ) )";

// The Modern media statements share their joins and the cutoff and row-kind conditions.
constexpr std::string_view kNcModernMediaFrom =
    "FROM message_attachment_join maj CROSS JOIN message m ON maj.message_id = m.ROWID CROSS JOIN chat_message_join "
    "cmj ON cmj.message_id = m.ROWID INNER JOIN attachment a ON a.ROWID = maj.attachment_id INNER JOIN chat c ON "
    "c.ROWID = cmj.chat_id LEFT JOIN qm_new_cutoffs t ON t.chat_identifier = c.chat_identifier WHERE m.ROWID > "
    "COALESCE(t.last_id, 0) AND ";
// Leaves a parenthesis open for the allowlist's OR terms; each user has to close it, or the date
// and kind conditions would bind to the first term only.
constexpr std::string_view kNcModernMediaKind =
    "(?1 = 0 OR m.date >= ?1) AND COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0 AND ( ";

// Counts distinct attachments, so one shared by several messages or chats counts once.
std::string nc_media_count_sql(backup::SmsSchema schema) {
  if (schema == backup::SmsSchema::Modern) {
    return std::string("SELECT COUNT(DISTINCT a.ROWID) ") + std::string(kNcModernMediaFrom) +
           "m.guid NOT IN (SELECT guid FROM qm_uploaded) AND " + std::string(kNcModernMediaKind) +
           media_allowlist_terms("a.mime_type", "a.filename") + " )";
  }
  return "SELECT COUNT(DISTINCT ZATTACHMENT.ZROWID) FROM ZATTACHMENT INNER JOIN ZMESSAGEATTACHMENTJOIN ON "
         "ZATTACHMENT.ZROWID = ZMESSAGEATTACHMENTJOIN.ZATTACHMENT INNER JOIN ZMESSAGE m ON "
         "ZMESSAGEATTACHMENTJOIN.ZMESSAGE = m.ZROWID INNER JOIN ZCHATMESSAGEJOIN cmj ON cmj.ZMESSAGE = m.ZROWID INNER "
         "JOIN ZCHAT c ON c.ZROWID = cmj.ZCHAT LEFT JOIN qm_new_cutoffs t ON t.chat_identifier = c.ZCHATIDENTIFIER "
         "WHERE m.ZROWID > COALESCE(t.last_id, 0) AND (?1 = 0 OR m.ZDATE >= ?1) AND COALESCE(m.ZITEMTYPE, 0) = 0 AND "
         "COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND ( " +
         media_allowlist_terms("ZATTACHMENT.ZMIMETYPE", "ZATTACHMENT.ZFILENAME") + " )";
}

// The Modern form leaves out the uploaded filter, so dates of uploaded messages are included too,
// and the statement runs on a connection without a staged ledger.
std::string nc_media_dates_sql(backup::SmsSchema schema) {
  if (schema == backup::SmsSchema::Modern) {
    return std::string("SELECT DISTINCT m.date ") + std::string(kNcModernMediaFrom) + std::string(kNcModernMediaKind) +
           media_allowlist_terms("a.mime_type", "a.filename", kImageMimeCount, kImagePatternCount) + " )";
  }
  return "SELECT DISTINCT m.ZDATE FROM ZATTACHMENT a INNER JOIN ZMESSAGEATTACHMENTJOIN ON a.ZROWID = "
         "ZMESSAGEATTACHMENTJOIN.ZATTACHMENT INNER JOIN ZMESSAGE m ON ZMESSAGEATTACHMENTJOIN.ZMESSAGE = m.ZROWID INNER "
         "JOIN ZCHATMESSAGEJOIN cmj ON cmj.ZMESSAGE = m.ZROWID INNER JOIN ZCHAT c ON c.ZROWID = cmj.ZCHAT LEFT JOIN "
         "qm_new_cutoffs t ON t.chat_identifier = c.ZCHATIDENTIFIER WHERE m.ZROWID > COALESCE(t.last_id, 0) AND (?1 = "
         "0 OR m.ZDATE >= ?1) AND COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND ( " +
         media_allowlist_terms("a.ZMIMETYPE", "a.ZFILENAME", kImageMimeCount, kImagePatternCount) + " )";
}

// A pair that cannot go in is left out: that chat then counts from its first message.
bool nc_fill_cutoffs(db::Connection& conn, const ImessageCutoffList& cutoffs) {
  // Plain CREATE fails if the table exists, so a connection can be filled only once.
  if (!conn.exec("CREATE TEMP TABLE qm_new_cutoffs (chat_identifier TEXT PRIMARY KEY, last_id INTEGER NOT NULL)")) {
    return false;
  }
  // When a chat occurs twice in the list, its last pair wins.
  auto insert = conn.prepare("INSERT OR REPLACE INTO qm_new_cutoffs (chat_identifier, last_id) VALUES (?1, ?2)");
  if (!insert) return false;
  for (const auto& [chat, last_id] : cutoffs) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before the binds.
    insert->reset();
    if (!insert->bind(1, chat) || !insert->bind(2, last_id)) continue;
    (void)insert->step();
  }
  return true;
}

// The bound arrives in Apple seconds, while Modern dates are nanoseconds: 10 becomes
// 10'000'000'000 there and stays 10 for Legacy.
std::int64_t nc_date_param(backup::SmsSchema schema, std::int64_t bound) {
  return schema == backup::SmsSchema::Legacy ? bound : backup::apple_seconds_to_nanos(bound);
}

struct NcOpened {
  db::Connection conn;
  backup::SmsSchema schema;
};

// A null `ledger` pointer skips staging altogether; a pointer to an empty optional still goes
// through it. Failure at any later stage gives nothing, and the connection closes with the scope.
std::optional<NcOpened> nc_open(const std::filesystem::path& db, const ImessageCutoffList& cutoffs,
                                const std::optional<imessage::GuidLedger>* ledger) {
  auto conn = backup::open_immutable_db(db);
  if (!conn) return std::nullopt;
  if (ledger) load_uploaded_guid_ledger(*conn, *ledger);
  const auto schema = probe_sms_schema(*conn, false);
  // The order matters: the schema is tested before it is dereferenced, and cutoffs are written
  // only to a store that fits.
  if (!schema || !imessage::fit_message_db(*conn, *schema, db.native()) || !nc_fill_cutoffs(*conn, cutoffs))
    return std::nullopt;
  return NcOpened{std::move(*conn), *schema};
}

// Logs the ten chats that contribute most. A message in two chats counts in both here, so these
// figures can add up to more than the total.
void nc_log_breakdown(db::Connection& conn, backup::SmsSchema schema, std::int64_t param,
                      const ImessageCutoffList& cutoffs) {
  const bool modern = schema == backup::SmsSchema::Modern;
  const std::string_view head = modern ? "SELECT COUNT(DISTINCT m.ROWID)" : "SELECT COUNT(DISTINCT m.ZROWID)";
  std::string sql(modern ? kNcModernMessages : kNcLegacyMessages);
  // The head must occur in the statement, since replace throws when find returns npos. The WHERE
  // clause is kept as it is, so the breakdown follows the same rules as the total.
  sql.replace(sql.find(head), head.size(),
              std::string("SELECT ") + (modern ? "c.chat_identifier" : "c.ZCHATIDENTIFIER") +
                  ", COALESCE(t.last_id, 0), " + (modern ? "COUNT(DISTINCT m.ROWID)" : "COUNT(DISTINCT m.ZROWID)"));
  sql += " GROUP BY 1 ORDER BY 3 DESC LIMIT 10";
  auto st = conn.prepare(sql);
  if (!st || !st->bind(1, param)) return;
  // A last_id of 0 may be a real cutoff or the default, and this set tells the two apart in the
  // log.
  std::unordered_set<std::string> with_cutoff;
  for (const auto& c : cutoffs) with_cutoff.insert(c.first);
  for (;;) {
    auto more = st->step();
    if (!more || !*more) return;
    auto row = st->row().columns<std::string, std::int64_t, std::int64_t>();
    if (!row) continue;
    const auto& [chat, last_id, count] = *row;
    log::info("sync_before", "count_new_content: per-chat iMessage breakdown",
              {{"chat_id", chat},
               {"last_id_used", last_id},
               {"contributed", count},
               {"had_server_cutoff", with_cutoff.contains(chat)}});
  }
}

}  // namespace

std::optional<ImessageNewCounts> count_imessage_new_by_chat(const std::filesystem::path& db,
                                                            const ImessageCutoffList& cutoffs, std::int64_t bound,
                                                            const std::filesystem::path& backup,
                                                            const std::optional<imessage::GuidLedger>& ledger) {
  // Lives for this call only; the other overload lets a caller supply its own.
  AttachmentPresence presence;
  return count_imessage_new_by_chat(db, cutoffs, bound, backup, ledger, presence);
}

std::optional<ImessageNewCounts> count_imessage_new_by_chat(const std::filesystem::path& db,
                                                            const ImessageCutoffList& cutoffs, std::int64_t bound,
                                                            const std::filesystem::path& backup,
                                                            const std::optional<imessage::GuidLedger>& ledger,
                                                            AttachmentPresence& presence) {
  auto opened = nc_open(db, cutoffs, &ledger);
  if (!opened) return std::nullopt;
  auto& conn = opened->conn;
  const std::int64_t param = nc_date_param(opened->schema, bound);
  auto st = conn.prepare(opened->schema == backup::SmsSchema::Modern ? kNcModernMessages : kNcLegacyMessages);
  // The date bound appears twice in the SQL as ?1 but is one parameter.
  if (!st || st->parameter_count() != 1 || !st->bind(1, param)) return std::nullopt;
  auto more = st->step();
  // COUNT without GROUP BY gives one row even for an empty store, so no row means failure, not
  // zero.
  if (!more || !*more) return std::nullopt;
  auto messages = st->row().get<std::int64_t>(0);
  if (!messages) return std::nullopt;
  const std::int64_t params[] = {param};
  const auto media = count_imessage_attachments(conn, nc_media_count_sql(opened->schema), params, backup, presence);
  if (!media) return std::nullopt;
  // The level is checked first because the breakdown runs another full query.
  if (log::enabled(log::Level::debug, kNewCountsLog)) nc_log_breakdown(conn, opened->schema, param, cutoffs);
  return ImessageNewCounts{*messages, *media};
}

// An empty list can mean no matching images or a failure; the caller gets no sign of which.
std::vector<std::int64_t> count_imessage_new_media_dates(const std::filesystem::path& db,
                                                         const ImessageCutoffList& cutoffs, std::int64_t bound) {
  std::vector<std::int64_t> out;
  auto opened = nc_open(db, cutoffs, nullptr);
  if (!opened) return out;
  const bool modern = opened->schema == backup::SmsSchema::Modern;
  auto st = opened->conn.prepare(nc_media_dates_sql(opened->schema));
  if (!st || !st->bind(1, nc_date_param(opened->schema, bound))) return out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto date = st->row().get<std::optional<std::int64_t>>(0);
    // Rows with an unreadable or NULL date are skipped.
    if (!date || !*date) continue;
    // Converts to Unix seconds: 700'000'000'000'000'000 ns becomes 700'000'000 s, then
    // 1'678'307'200. DISTINCT worked on the raw values, so two Modern dates within one second give
    // the same number twice.
    out.push_back((modern ? **date / 1'000'000'000 : **date) + kNewCountsAppleEpochUnix);
  }
  return out;
}

}  // namespace qm::browse
