/*
 * Counts messages and media attachments by running one message statement and one media statement,
 * first with zero bounds for the totals and then with the caller's anchor and floor for the new
 * figures. The schema probe decides which table and column names are used, while the parameter
 * order stays the same for both layouts. With a backup folder the media statement becomes a
 * listing whose file names are mapped to backup paths, looked up in the manifest and then checked
 * on disk. Answers about paths collect in an AttachmentPresence map that both passes share.
 */
#include "browse/imessage_row_counts.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "backup/backup_file.h"
#include "backup/immutable_db.h"
#include "backup/manifest.h"
#include "browse/media_allowlist.h"
#include "imessage/sms_store_shape.h"
#include "log/log.h"

namespace qm::browse {

namespace {

constexpr std::string_view kRowCountsTarget = "parse::imessage_row_counts";

// Text counts only if something is left after removing U+FFFC (65532), the placeholder for an
// inline attachment, and outer spaces. A photo sent alone, with text of just that character, fails
// the first branch, and its join row fails the second, so it is left to the media count. A row
// with only attributedBody counts when no attachment is joined to it. With ?2 = 0 rows without a
// date pass; with a real floor they drop out, since NULL >= ?2 is not true.
constexpr std::string_view kIrcModernMessageCount =
    "SELECT COUNT(*) FROM message m WHERE m.ROWID > ?1 AND (?2 = 0 OR m.date >= ?2) AND COALESCE(m.item_type, 0) = 0 "
    "AND COALESCE(m.associated_message_type, 0) = 0 AND ( (m.text IS NOT NULL AND trim(replace(m.text, char(65532), "
    "'')) != '') OR ( m.attributedBody IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM message_attachment_join maj WHERE "
    "maj.message_id = m.ROWID ) ) )";
// Keeps the same conditions and parameter order as the Modern statement. The callers bind one
// array to whichever was chosen, so a change to one belongs in the other too.
constexpr std::string_view kIrcLegacyMessageCount =
    "SELECT COUNT(*) FROM ZMESSAGE m WHERE m.ZROWID > ?1 AND (?2 = 0 OR m.ZDATE >= ?2) AND COALESCE(m.ZITEMTYPE, 0) = "
    "0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND ( (m.ZTEXT IS NOT NULL AND trim(replace(m.ZTEXT, "
    "char(65532), '')) != '') OR ( m.ZATTRIBUTEDBODY IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM "
    "ZMESSAGEATTACHMENTJOIN maj WHERE maj.ZMESSAGE = m.ZROWID ) ) )";

// SQLite numbers parameters from 1, so params[0] goes to ?1. The first failed bind ends the loop
// and is returned.
db::SqlResult<void> irc_bind_all(db::Statement& st, std::span<const std::int64_t> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = st.bind(static_cast<int>(i + 1), params[i]); !b) return b;
  }
  return {};
}

// The leading reset lets one prepared statement run again with other bounds, as
// count_imessage_rows does for total and new. COUNT without GROUP BY yields exactly one row, so a
// missing row is treated as failure and not as zero.
std::optional<std::int64_t> irc_single_count(db::Statement& st, std::span<const std::int64_t> params) {
  st.reset();
  if (!irc_bind_all(st, params)) return std::nullopt;
  auto more = st.step();
  if (!more || !*more) return std::nullopt;
  auto n = st.row().get<std::int64_t>(0);
  st.reset();
  if (!n) return std::nullopt;
  return *n;
}

// Counts list entries and not distinct paths: two attachments that share one present file add 2.
// Only paths without an entry in `presence` cost a manifest lookup and a disk check.
std::optional<std::int64_t> irc_count_present(const std::vector<std::string>& paths,
                                              const std::filesystem::path& backup, AttachmentPresence& presence) {
  std::vector<std::string> unknown;
  for (const auto& p : paths) {
    // try_emplace reports an insertion only the first time, so a path that occurs twice is queued
    // once. The false entry stands as the answer unless the file is found below.
    if (presence.try_emplace(p, false).second) unknown.push_back(p);
  }
  if (!unknown.empty()) {
    auto ids = backup::manifest::lookup_attachment_file_ids(backup.string() + "/Manifest.db", unknown);
    if (!ids) {
      // The placeholders must go when the lookup fails; left in, a later count sharing the map
      // would take them as proof that the files are absent.
      for (const auto& p : unknown) presence.erase(p);
      return std::nullopt;
    }
    backup::BackupFileLooks blobs(backup);
    // manifest::blob_path's location below the folder, written into one buffer: a valid identifier is
    // 40 hex digits.
    std::string blob;
    for (const auto& p : unknown) {
      const auto it = ids->find(p);
      // A path unknown to the manifest, or with a malformed identifier, keeps its false entry. The
      // check also comes before the identifier is used to build a path.
      if (it == ids->end() || !backup::manifest::is_valid_file_id(it->second)) continue;
      // The first two digits name the subfolder: an identifier starting "3d0d" gives "3d/3d0d...".
      blob.assign(it->second, 0, 2).append(1, '/').append(it->second);
      presence[p] = blobs.stat_file(blob).has_value();
    }
  }
  std::int64_t count = 0;
  // at() finds an entry for each path, because the first loop inserted those that were not known
  // already.
  for (const auto& p : paths) count += presence.at(p) ? 1 : 0;
  return count;
}

}  // namespace

std::optional<backup::SmsSchema> probe_sms_schema(db::Connection& conn, bool log_dropped_rows) {
  auto probe = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('message','ZMESSAGE') ORDER BY name");
  if (!probe) return std::nullopt;
  bool modern = false;
  bool legacy = false;
  for (;;) {
    auto more = probe->step();
    if (!more) {
      if (log_dropped_rows) {
        log::debug(kRowCountsTarget, "iMessage schema probe: sqlite_master name row dropped",
                   {{"error", more.error().text}});
      }
      // A failed step ends the probe, but a table name read before it still decides the schema.
      break;
    }
    if (!*more) break;
    auto name = probe->row().get<std::string>(0);
    if (!name) {
      if (log_dropped_rows) {
        log::debug(kRowCountsTarget, "iMessage schema probe: sqlite_master name row dropped",
                   {{"error", name.error().text}});
      }
      continue;
    }
    modern = modern || *name == "message";
    legacy = legacy || *name == "ZMESSAGE";
  }
  if (modern) return backup::SmsSchema::Modern;
  if (legacy) return backup::SmsSchema::Legacy;
  return std::nullopt;
}

std::string_view imessage_message_count_sql(backup::SmsSchema schema) {
  return schema == backup::SmsSchema::Modern ? kIrcModernMessageCount : kIrcLegacyMessageCount;
}

// One attachment can be joined to several messages, hence the DISTINCT on its row id. The text up
// to the closing bracket of COUNT(...) is matched literally by count_imessage_attachments;
// rewording it here without changing the match there makes that function fall back to counting
// without file checks.
std::string imessage_media_count_sql(backup::SmsSchema schema) {
  if (schema == backup::SmsSchema::Modern) {
    return "SELECT COUNT(DISTINCT a.ROWID) FROM attachment a INNER JOIN message_attachment_join maj ON a.ROWID = "
           "maj.attachment_id INNER JOIN message m ON maj.message_id = m.ROWID WHERE m.ROWID > ?1 AND (?2 = 0 OR "
           "m.date >= ?2) AND COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0 AND ( " +
           media_allowlist_terms("a.mime_type", "a.filename") + " )";
  }
  return "SELECT COUNT(DISTINCT ZATTACHMENT.ZROWID) FROM ZATTACHMENT INNER JOIN ZMESSAGEATTACHMENTJOIN ON "
         "ZATTACHMENT.ZROWID = ZMESSAGEATTACHMENTJOIN.ZATTACHMENT INNER JOIN ZMESSAGE m ON "
         "ZMESSAGEATTACHMENTJOIN.ZMESSAGE = m.ZROWID WHERE m.ZROWID > ?1 AND (?2 = 0 OR m.ZDATE >= ?2) AND "
         "COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND ( " +
         media_allowlist_terms("ZATTACHMENT.ZMIMETYPE", "ZATTACHMENT.ZFILENAME") + " )";
}

// The map lasts for this call only, so nothing learnt here reaches a later count.
std::optional<std::int64_t> count_imessage_attachments(db::Connection& conn, std::string_view statement,
                                                       std::span<const std::int64_t> params,
                                                       const std::optional<std::filesystem::path>& backup) {
  AttachmentPresence presence;
  return count_imessage_attachments(conn, statement, params, backup, presence);
}

std::optional<std::int64_t> count_imessage_attachments(db::Connection& conn, std::string_view statement,
                                                       std::span<const std::int64_t> params,
                                                       const std::optional<std::filesystem::path>& backup,
                                                       AttachmentPresence& presence) {
  const auto plain = [&]() -> std::optional<std::int64_t> {
    auto st = conn.prepare(statement);
    // SQLite reads an unbound parameter as NULL and raises no error, so a wrong parameter count is
    // refused here before it can give a misleading number.
    if (!st || st->parameter_count() != static_cast<int>(params.size())) return std::nullopt;
    return irc_single_count(*st, params);
  };
  if (!backup) return plain();

  std::string listing(statement);
  const auto swap_head = [&listing](std::string_view from, std::string_view to) {
    if (const auto at = listing.find(from); at != std::string::npos) listing.replace(at, from.size(), to);
  };
  // The row id stays in the listing so that DISTINCT keeps attachments apart: ids 7 and 9 with the
  // same filename remain two rows, as in the COUNT form.
  swap_head("SELECT COUNT(DISTINCT a.ROWID)", "SELECT DISTINCT a.ROWID, a.filename");
  swap_head("SELECT COUNT(DISTINCT ZATTACHMENT.ZROWID)", "SELECT DISTINCT ZATTACHMENT.ZROWID, ZATTACHMENT.ZFILENAME");
  // Unchanged text means neither head was found. The statement then has no filename column to
  // read, so only the plain count is possible.
  if (listing == statement) {
    log::warn(kRowCountsTarget, "attachment count query has an unexpected shape — counting without file resolution");
    return plain();
  }

  auto st = conn.prepare(listing);
  if (!st || st->parameter_count() != static_cast<int>(params.size()) || !irc_bind_all(*st, params)) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  std::int64_t dropped = 0;
  for (;;) {
    auto more = st->step();
    if (!more) {
      ++dropped;
      log::debug(kRowCountsTarget, "attachment count: row dropped", {{"error", more.error().text}});
      // The paths gathered so far are still counted, and the warning after the loop reports the
      // drop.
      break;
    }
    if (!*more) break;
    auto name = st->row().get<std::optional<std::string>>(1);
    if (!name) {
      ++dropped;
      log::debug(kRowCountsTarget, "attachment count: row dropped", {{"error", name.error().text}});
      continue;
    }
    // An attachment with a NULL filename has no file to look for and is left out here, although
    // the plain count includes it.
    if (*name) paths.push_back(backup::manifest::attachment_relative_path(**name));
  }
  if (dropped > 0) {
    log::warn(kRowCountsTarget, "attachment count: rows dropped due to mapping errors", {{"dropped", dropped}});
  }
  // Nothing to look up, so the manifest is not opened.
  if (paths.empty()) return 0;
  return irc_count_present(paths, *backup, presence);
}

// Looser than the message count: it accepts blank or placeholder-only text and ignores
// attachments, so its figure can be higher for the same bounds.
void log_imessage_visible_subset(db::Connection& conn, backup::SmsSchema schema, std::int64_t anchor,
                                 std::int64_t floor) {
  const bool modern = schema == backup::SmsSchema::Modern;
  const std::int64_t params[] = {anchor, floor};
  if (auto st = conn.prepare(
          modern
              ? "SELECT COUNT(*) FROM message WHERE ROWID > ?1 AND (?2 = 0 OR date >= ?2) AND (text IS NOT NULL OR "
                "attributedBody IS NOT NULL) AND COALESCE(item_type, 0) = 0 AND COALESCE(associated_message_type, 0) "
                "= 0"
              : "SELECT COUNT(*) FROM ZMESSAGE WHERE ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2) AND (ZTEXT IS NOT NULL "
                "OR ZATTRIBUTEDBODY IS NOT NULL) AND COALESCE(ZITEMTYPE, 0) = 0 AND COALESCE(ZASSOCIATEDMESSAGETYPE, "
                "0) = 0")) {
    if (auto n = irc_single_count(*st, params)) {
      log::info("im_diag",
                modern ? "iMessage 'real visible' subset (non-empty content, item_type=0, associated_message_type=0)"
                       : "iMessage 'real visible' subset (Legacy schema)",
                {{"visible_count", *n}});
    }
  }
  auto st = conn.prepare(
      modern
          ? "SELECT COALESCE(item_type, 0) AS it, COALESCE(associated_message_type, 0) AS amt, CASE WHEN text IS NOT "
            "NULL OR attributedBody IS NOT NULL THEN 1 ELSE 0 END AS has_content, COALESCE(is_from_me, 0) AS ifm, "
            "COUNT(*) AS cnt FROM message WHERE ROWID > ?1 AND (?2 = 0 OR date >= ?2) GROUP BY it, amt, "
            "has_content, ifm ORDER BY cnt DESC"
          : "SELECT COALESCE(ZITEMTYPE, 0) AS it, COALESCE(ZASSOCIATEDMESSAGETYPE, 0) AS amt, CASE WHEN ZTEXT IS "
            "NOT NULL OR ZATTRIBUTEDBODY IS NOT NULL THEN 1 ELSE 0 END AS has_content, COALESCE(ZISFROMME, 0) AS "
            "ifm, COUNT(*) AS cnt FROM ZMESSAGE WHERE ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2) GROUP BY it, amt, "
            "has_content, ifm ORDER BY cnt DESC");
  if (!st || !irc_bind_all(*st, params)) return;
  struct BreakdownRow {
    std::int32_t item_type, associated, has_content, from_me;
    std::int64_t count;
  };
  // Rows are held back until the listing has ended, so an error midway leaves no partial breakdown
  // in the log.
  std::vector<BreakdownRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return;  // a statement that cannot run writes nothing
    if (!*more) break;
    auto c = st->row().columns<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int64_t>();
    if (!c) continue;
    const auto& [it, amt, hc, ifm, cnt] = *c;
    rows.push_back({it, amt, hc, ifm, cnt});
  }
  for (const auto& r : rows) {
    log::info("im_diag",
              modern ? "iMessage breakdown row (item_type / associated_message_type / has_content / is_from_me)"
                     : "iMessage breakdown row (Legacy schema)",
              {{"item_type", r.item_type},
               {"associated_message_type", r.associated},
               {"has_content", r.has_content},
               {"is_from_me", r.from_me},
               {"count", r.count}});
  }
}

std::optional<ImessageRowCounts> count_imessage_rows(const std::filesystem::path& db, std::int64_t anchor,
                                                     std::int64_t floor_s, std::int64_t floor_ns,
                                                     const std::optional<std::filesystem::path>& backup) {
  AttachmentPresence presence;
  return count_imessage_rows(db, anchor, floor_s, floor_ns, backup, presence);
}

// The totals pass runs first and fills `presence` for the pass over new rows. A failed media count
// is given as 0 beside the message figures, while a failed message count ends the call without a
// result.
std::optional<ImessageRowCounts> count_imessage_rows(const std::filesystem::path& db, std::int64_t anchor,
                                                     std::int64_t floor_s, std::int64_t floor_ns,
                                                     const std::optional<std::filesystem::path>& backup,
                                                     AttachmentPresence& presence, std::string* unreadable) {
  // Returns the empty result itself, so a failing step can record its reason and leave in one
  // statement.
  const auto refuse = [&](const error::AppError& error) -> std::optional<ImessageRowCounts> {
    if (unreadable != nullptr) *unreadable = imessage::message_db_unreadable(error);
    return std::nullopt;
  };
  auto conn = backup::open_immutable_db(db);
  if (!conn) return refuse(imessage::message_db_open_failed(conn.error()));
  const auto schema = probe_sms_schema(*conn, true);
  // Without a message table of either layout the fit says why.
  if (auto fitted = imessage::fit_message_db(*conn, schema.value_or(backup::SmsSchema::Modern), db.native());
      !fitted || !schema) {
    // With a good fit this point is reached only because the probe found no table, hence the fixed
    // sentence; otherwise the fit's own error is passed on.
    return refuse(fitted ? error::AppError::parse("sms.db: no known message table found") : fitted.error());
  }
  const bool modern = *schema == backup::SmsSchema::Modern;
  // Modern dates are compared in nanoseconds and Legacy dates in seconds, so a floor of 600 s must
  // arrive as 600000000000 for Modern.
  const std::int64_t floor = modern ? floor_ns : floor_s;
  auto messages = conn->prepare(imessage_message_count_sql(*schema));
  if (!messages) {
    log::warn(kRowCountsTarget, "iMessage count: statement cannot run", {{"error", messages.error().text}});
    return refuse(messages.error().app("count_imessage_rows prepare"));
  }
  const std::string media = imessage_media_count_sql(*schema);

  ImessageRowCounts out;
  // Zero as anchor admits each positive row id, and zero as floor switches the date test off.
  const std::int64_t totals[] = {0, 0};
  const auto total = irc_single_count(*messages, totals);
  if (!total) return refuse(error::AppError::parse("count_imessage_rows: the message count did not run"));
  out.messages_total = *total;
  out.attachments_total = count_imessage_attachments(*conn, media, totals, backup, presence).value_or(0);
  // Without bounds the second pass would repeat the first, so its figures are copied.
  if (anchor == 0 && floor == 0) {
    out.messages_new = out.messages_total;
    out.attachments_new = out.attachments_total;
  } else {
    const std::int64_t bounds[] = {anchor, floor};
    const auto fresh = irc_single_count(*messages, bounds);
    if (!fresh) return std::nullopt;
    out.messages_new = *fresh;
    // These rows are a subset of the totals, so once the first pass has succeeded their paths are
    // already in `presence`.
    out.attachments_new = count_imessage_attachments(*conn, media, bounds, backup, presence).value_or(0);
  }
  // The extra table scans run only when debug is enabled for this file's target, even though their
  // lines go out at info level.
  if (log::enabled(log::Level::debug, kRowCountsTarget)) log_imessage_visible_subset(*conn, *schema, anchor, floor);
  log::info("im_diag",
            "iMessage source-page COUNT — messages (text content) and media (attachment files) reported separately",
            {{"schema", modern ? "modern" : "legacy"},
             {"last_imsg_id", anchor},
             {"effective_anchor", anchor},
             {"apple_floor", floor},
             {"messages_total", out.messages_total},
             {"attachments_total", out.attachments_total},
             {"messages_new", out.messages_new},
             {"attachments_new", out.attachments_new},
             {"total_count", out.messages_total},
             {"new_count", out.messages_new}});
  return out;
}

}  // namespace qm::browse
