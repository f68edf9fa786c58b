/*
 * Counts a WhatsApp store's messages and media, in total and as new, keeping only rows whose media
 * file really exists in the backup. The manifest is read once into a map from path to file id, and
 * each media path is then resolved through it and remembered. The counting overloads narrow down
 * to one that opens the store, settles the anchor row and streams the gated rows through a single
 * tally. A store that cannot be opened, fitted or queried gives no counts, while an unreadable
 * manifest gives counts without media.
 */
#include "browse/wa_counts.h"

#include <string>
#include <tuple>
#include <unordered_map>

#include "backup/immutable_db.h"
#include "backup/manifest.h"
#include "db/query_lenient.h"
#include "log/log.h"
#include "text/white_space.h"
#include "whatsapp/wa_store_shape.h"

namespace qm::browse::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWaCountsDiag = "wa_diag";

// The service's last known row is trusted only when the store reaches that far: a restored backup
// of another device numbers its rows afresh, and the service absorbs the overlap.
std::int64_t effective_forward_anchor(db::Connection& conn, std::int64_t server_last_wa_pk) {
  // No checkpoint means that every row key above 0 lies beyond the anchor, and the store need not
  // be asked.
  if (server_last_wa_pk <= 0) return 0;
  // COALESCE turns the NULL that MAX gives for an empty table into 0, which is then below any
  // positive checkpoint.
  auto st = conn.prepare("SELECT COALESCE(MAX(Z_PK), 0) FROM ZWAMESSAGE");
  db::SqlResult<std::int64_t> local_max = st ? db::SqlResult<std::int64_t>(0) : std::unexpected(st.error());
  if (st) {
    auto more = st->step();
    if (!more) {
      local_max = std::unexpected(more.error());
    } else if (!*more) {
      local_max = std::unexpected(db::SqlError{SQLITE_ERROR, "no row"});
    } else {
      local_max = st->row().get<std::int64_t>(0);
    }
  }
  // Falling back to 0 can overstate the new rows but does not hide any.
  if (!local_max) {
    log::warn(kWaCountsDiag, "WhatsApp count: effective_forward_anchor failed; falling back to anchor=0",
              {{"error", local_max.error().app("wa anchor MAX query").display()},
               {"raw_anchor", server_last_wa_pk},
               {"log.module", "parse::commands"}});
    return 0;
  }
  // With a checkpoint of 500, a local maximum of 300 gives anchor 0, while a maximum of 800 keeps
  // 500. Without this, no row of the smaller store would pass as new.
  if (*local_max < server_last_wa_pk) {
    log::warn(kWaCountsDiag,
              "WhatsApp forward sync: server checkpoint exceeds local max — likely a cross-device backup restore. "
              "Clamping anchor to 0; server-side upsert absorbs the overlap.",
              {{"server_last_known_pk", server_last_wa_pk},
               {"local_max_z_pk", *local_max},
               {"log.module", "whatsapp::wa_parser"}});
    return 0;
  }
  return server_last_wa_pk;
}

}  // namespace

// The contact id is appended last, so the first five columns keep their positions with or without
// it. In SQLite, CROSS JOIN fixes messages as the outer table, and the unary plus keeps an index
// on the type column from being used. The LEFT JOIN keeps text messages that have no media item.
// Text of nothing but spaces becomes NULL and gives way to the media title.
std::string wa_gated_rows_sql(bool with_jid) {
  return std::string("SELECT m.Z_PK, CAST(m.ZMESSAGEDATE AS INTEGER), m.ZMESSAGETYPE, mi.ZMEDIALOCALPATH, "
                     "COALESCE(NULLIF(trim(m.ZTEXT), ''), mi.ZTITLE)") +
         (with_jid ? ", s.ZCONTACTJID" : "") +
         " FROM ZWAMESSAGE m CROSS JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION LEFT JOIN ZWAMEDIAITEM mi ON "
         "mi.Z_PK = m.ZMEDIAITEM WHERE " +
         whatsapp::message_type_gate("+m.ZMESSAGETYPE") + " AND " + whatsapp::not_video_clause() +
         " AND ((m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR m.ZMEDIAITEM IS NOT NULL) AND s.ZSESSIONTYPE IN (0, "
         "1) AND s.ZCONTACTJID IS NOT NULL AND s.ZCONTACTJID != ''";
}

// When the manifest cannot be opened or queried, the map comes back empty, so each media path then
// counts as absent and its row is left out of the figures.
backup::manifest::FileIdMap wa_media_file_map(const fs::path& backup_dir) {
  backup::manifest::FileIdMap map;
  auto conn = backup::manifest::open_manifest_db(backup_dir / "Manifest.db");
  if (!conn) return map;
  auto st = conn->prepare("SELECT relativePath, fileID FROM Files WHERE domain = ?1");
  if (!st || !st->bind(1, whatsapp::kWaMediaDomain)) return map;
  for (auto& [path, id] : db::query_lenient(
           *st, [](const db::Row& r) { return r.columns<std::string, std::string>(); },
           "wa count: manifest file map")) {
    // If a path occurs twice, the later row wins.
    map.insert_or_assign(std::move(path), std::move(id));
  }
  return map;
}

// The parameter is moved from, so the later members are built from backup_dir_. Members are
// initialised in the order of their declaration, so it has to be declared before looks_ and
// files_.
WaMediaPresence::WaMediaPresence(fs::path backup_dir, const whatsapp::WaFileOps& ops)
    : backup_dir_(std::move(backup_dir)), ops_(ops), looks_(backup_dir_), files_(wa_media_file_map(backup_dir_)) {}

bool WaMediaPresence::present(std::string_view local_path) {
  // Absence is remembered as well as presence, so a file that appears later is not noticed by the
  // same object.
  if (auto it = cache_.find(local_path); it != cache_.end()) return it->second;
  bool ok = false;
  std::string key(whatsapp::kWaMediaPrefix);
  key += local_path;
  const auto found = files_.find(key);
  if (found != files_.end() && backup::manifest::is_valid_file_id(found->second)) {
    const auto size = ops_.file_size(looks_, backup::manifest::blob_relative_path(found->second));
    // A file that is missing or has zero bytes counts as absent.
    ok = size && *size != 0;
  }
  cache_.emplace(local_path, ok);
  return ok;
}

std::optional<WaRowCounts> count_whatsapp_rows(const fs::path& chat_store_path, const fs::path& backup_dir,
                                               std::int64_t server_last_wa_pk, std::int64_t apple_secs_floor,
                                               bool floor_applies_to_totals) {
  return count_whatsapp_rows(chat_store_path, backup_dir, server_last_wa_pk, apple_secs_floor,
                             floor_applies_to_totals, whatsapp::default_wa_file_ops());
}

std::optional<WaRowCounts> count_whatsapp_rows(const fs::path& chat_store_path, const fs::path& backup_dir,
                                               std::int64_t server_last_wa_pk, std::int64_t apple_secs_floor,
                                               bool floor_applies_to_totals, const whatsapp::WaFileOps& ops) {
  // The presence object lives for this one call; a caller with several counts over one backup can
  // pass its own and reuse the map and the remembered answers.
  WaMediaPresence media(backup_dir, ops);
  return count_whatsapp_rows(chat_store_path, server_last_wa_pk, apple_secs_floor, floor_applies_to_totals, media);
}

std::optional<WaRowCounts> count_whatsapp_rows(const fs::path& chat_store_path, std::int64_t server_last_wa_pk,
                                               std::int64_t apple_secs_floor, bool floor_applies_to_totals,
                                               WaMediaPresence& media, std::string* unreadable) {
  // Every early exit goes through here, so the reason is written whenever the caller passed a
  // place for it. On success that string is left untouched.
  const auto refuse = [&](const error::AppError& error) -> std::optional<WaRowCounts> {
    if (unreadable != nullptr) *unreadable = whatsapp::wa_store_unreadable(error);
    return std::nullopt;
  };
  auto conn = backup::open_immutable_db(chat_store_path);
  if (!conn) return refuse(whatsapp::wa_store_open_failed(conn.error()));
  // The store has to fit before any statement runs on it, the anchor query included.
  if (auto fitted = whatsapp::fit_wa_store(*conn, chat_store_path.native()); !fitted) return refuse(fitted.error());
  const std::string sql = wa_gated_rows_sql(false);
  const std::int64_t anchor = effective_forward_anchor(*conn, server_last_wa_pk);

  auto st = conn->prepare(sql);
  if (!st) {
    log::warn(kWaCountsDiag, "WhatsApp count: statement cannot run", {{"error", st.error().text}});
    return refuse(st.error().app("count_whatsapp_rows prepare"));
  }
  WaRowCounts counts;
  // Streamed: a store's rows are never all held at once.
  db::for_each_lenient(
      *st,
      [](const db::Row& r) {
        // The text columns are views into SQLite's current row, valid only until the next step, so
        // they must be used up within the callback.
        return r.columns<std::int64_t, std::optional<std::int64_t>, std::optional<std::int32_t>,
                         std::optional<std::string_view>, std::optional<std::string_view>>();
      },
      [&](const auto& row) {
        const auto& [z_pk, date, type, local_path, content] = row;
        // SQL trim strips only spaces by default, so the content is trimmed again here before it
        // counts as text.
        const bool has_text = content && !text::trim(*content).empty();
        bool has_media = false;
        if (local_path) {
          // A row whose media file is absent is left out entirely, even when it has a caption.
          if (!media.present(*local_path)) return;
          // Text and media are tallied separately: a captioned item with its file present adds to
          // both.
          has_media = true;
        } else if (type.value_or(0) != 0) {
          return;
        }
        // A floor of 0 means no floor, and a row without a date is never below it.
        const bool below_floor = apple_secs_floor != 0 && date && *date < apple_secs_floor;
        if (!(floor_applies_to_totals && below_floor)) {
          counts.total_count += has_text ? 1 : 0;
          counts.total_media += has_media ? 1 : 0;
        }
        // New rows must pass both tests, whatever the totals do. With anchor 100 and floor 5,000,
        // row 150 dated 4,000 is not new, yet it still enters the totals unless the floor applies
        // to them; dated 6,000 it counts in both.
        if (z_pk > anchor && !below_floor) {
          counts.new_count += has_text ? 1 : 0;
          counts.new_media += has_media ? 1 : 0;
        }
      },
      "count_whatsapp_rows");
  log::info(kWaCountsDiag,
            "WhatsApp source-page COUNT — resolution-aware (text + media whose blob resolves); matches the sync gate",
            {{"server_last_wa_pk", server_last_wa_pk},
             {"effective_anchor", anchor},
             {"apple_secs_floor", apple_secs_floor},
             {"total_count", counts.total_count},
             {"new_count", counts.new_count},
             {"total_media", counts.total_media},
             {"new_media", counts.new_media},
             {"manifest_wa_files", media.manifest_files()},
             {"log.module", "parse::commands"}});
  return counts;
}

}  // namespace qm::browse::commands
