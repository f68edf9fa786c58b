/*
 * Counts the messages and media files in a WhatsApp store that are newer than per-chat cursors.
 * The gated rows are read once into memory and passed over twice: first to adjust the cursors
 * through orchestrator::wa_forward_floors, then to count against the adjusted values. Store dates
 * and cursors are seconds since 2001, while that rule and the returned media dates use Unix time.
 * No result at all means the store could not be opened or the query prepared.
 */
#include "parse/whatsapp_new_counts.h"

#include <chrono>
#include <tuple>

#include "db/query_lenient.h"
#include "orchestrator/run_utilities.h"
#include "parse/commands/wa_counts.h"
#include "parse/immutable_db.h"
#include "text/white_space.h"

namespace qm::parse {

namespace {

namespace fs = std::filesystem;

// Seconds from 1970-01-01 to 2001-01-01 UTC; added to go from store time to Unix time, subtracted
// to go back.
constexpr std::int64_t kWncAppleEpochUnix = 978'307'200;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range a cursor instant can take.
constexpr std::int64_t kWncEarliestUnix = -62'135'596'800;
constexpr std::int64_t kWncLatestUnix = 253'402'300'799;

using WncRow = std::tuple<std::int64_t, std::optional<std::int64_t>, std::optional<std::int32_t>,
                          std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;

// Through the runs' own rule, each JID standing in as a chat of its own.
std::unordered_map<std::string, std::int64_t> wnc_adjust_cursors(
    const std::unordered_map<std::string, std::int64_t>& cursors, const std::vector<WncRow>& rows) {
  std::vector<whatsapp::WaSession> chats;
  std::unordered_map<std::string, std::int64_t> key_of;
  std::unordered_map<std::string, time::WideInstant> utc;
  for (const auto& [jid, apple] : cursors) {
    // The offset is taken from the limits, not added to the cursor, so an extreme cursor cannot
    // overflow. A cursor outside the range gets no chat here.
    if (apple > kWncLatestUnix - kWncAppleEpochUnix || apple < kWncEarliestUnix - kWncAppleEpochUnix) continue;
    // The chat's index serves as its key: 0 for the first, 1 for the second.
    const auto key = static_cast<std::int64_t>(chats.size());
    whatsapp::WaSession chat;
    chat.z_pk = key;
    chat.contact_jid = jid;
    chats.push_back(std::move(chat));
    key_of.emplace(jid, key);
    utc.emplace(jid, time::WideInstant{std::chrono::sys_seconds{std::chrono::seconds{apple + kWncAppleEpochUnix}}});
  }
  orchestrator::WaMessageTimes times;
  for (const auto& row : rows) {
    const auto& date = std::get<1>(row);
    const auto& jid = std::get<5>(row);
    if (!date || !jid) continue;
    if (const auto it = key_of.find(*jid); it != key_of.end()) times.emplace(it->second, *date + kWncAppleEpochUnix);
  }
  std::unordered_map<std::string, std::int64_t> out;
  for (const auto& [jid, floor] : orchestrator::wa_forward_floors(chats, utc, times)) {
    out.emplace(jid, floor.seconds.time_since_epoch().count() - kWncAppleEpochUnix);
  }
  return out;
}

}  // namespace

std::optional<WhatsappNewCounts> count_whatsapp_new_by_chat(const fs::path& store, const fs::path& backup,
                                                           const std::unordered_map<std::string, std::int64_t>& cursors,
                                                           std::int64_t floor) {
  return count_whatsapp_new_by_chat(store, backup, cursors, floor, whatsapp::default_wa_file_ops());
}

std::optional<WhatsappNewCounts> count_whatsapp_new_by_chat(const fs::path& store, const fs::path& backup,
                                                           const std::unordered_map<std::string, std::int64_t>& cursors,
                                                           std::int64_t floor, const whatsapp::WaFileOps& ops) {
  auto conn = open_immutable_db(store);
  if (!conn) return std::nullopt;
  commands::WaMediaPresence media(backup, ops);
  auto st = conn->prepare(commands::wa_gated_rows_sql(true));
  if (!st) return std::nullopt;
  // Kept as a vector because the cursor adjustment needs all rows before the first one can be
  // counted.
  const std::vector<WncRow> rows = db::query_lenient(
      *st,
      [](const db::Row& r) {
        return r.columns<std::int64_t, std::optional<std::int64_t>, std::optional<std::int32_t>,
                         std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>();
      },
      "count_whatsapp_new_by_chat");
  const auto adjusted = wnc_adjust_cursors(cursors, rows);

  WhatsappNewCounts out;
  for (const auto& [pk, date, type, local_path, content, jid] : rows) {
    const bool has_content = content && !text::trim(*content).empty();
    // A row with a media path counts only if its file is present. Without a path, only type 0 or
    // NULL goes on.
    if (local_path) {
      if (!media.present(*local_path)) continue;
    } else if (type.value_or(0) != 0) {
      continue;
    }
    // A floor of 0 means none. Undated rows pass both this test and the cursor test.
    if (floor != 0 && date && *date < floor) continue;
    std::int64_t cursor = 0;
    if (jid) {
      if (const auto it = adjusted.find(*jid); it != adjusted.end()) cursor = it->second;
    }
    // Strictly newer: with cursor 500, a row at 500 is old and one at 501 is new.
    if (date && *date <= cursor) continue;
    if (has_content) ++out.messages;
    if (local_path) {
      ++out.media;
      // An undated file is counted but adds no date, so media_dates can be shorter than the media
      // count.
      if (date) out.media_dates.push_back(*date + kWncAppleEpochUnix);
    }
  }
  return out;
}

}  // namespace qm::parse
