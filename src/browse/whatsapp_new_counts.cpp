#include "browse/whatsapp_new_counts.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "backup/immutable_db.h"
#include "browse/wa_counts.h"
#include "db/query_lenient.h"
#include "sync/run_utilities.h"
#include "text/white_space.h"
#include "whatsapp/wa_store_shape.h"

namespace qm::browse {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kWncAppleEpochUnix = 978'307'200;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range a cursor instant can take.
constexpr std::int64_t kWncEarliestUnix = -62'135'596'800;
constexpr std::int64_t kWncLatestUnix = 253'402'300'799;

// What the count keeps of a gated row whose media test passed; the store's rows are streamed once.
struct WncRow {
  std::int64_t date;        // Apple seconds, when `has_date`
  std::int32_t cursor_key;  // the row's chat among the cursors, -1 for none
  bool has_date;
  bool has_content;
  bool has_media;
};

struct WncJidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The cursors as chats of the runs' rule, keyed by their position; the JIDs are looked up by view.
struct WncCursors {
  std::vector<whatsapp::WaSession> chats;
  std::unordered_map<std::string, std::int32_t, WncJidHash, std::equal_to<>> key_of;
  std::unordered_map<std::string, time::WideInstant> utc;
};

WncCursors wnc_cursors(const std::unordered_map<std::string, std::int64_t>& cursors) {
  WncCursors out;
  for (const auto& [jid, apple] : cursors) {
    if (apple > kWncLatestUnix - kWncAppleEpochUnix || apple < kWncEarliestUnix - kWncAppleEpochUnix) continue;
    const auto key = static_cast<std::int32_t>(out.chats.size());
    whatsapp::WaSession chat;
    chat.z_pk = key;
    chat.contact_jid = jid;
    out.chats.push_back(std::move(chat));
    out.key_of.emplace(jid, key);
    out.utc.emplace(jid, time::WideInstant{std::chrono::sys_seconds{std::chrono::seconds{apple + kWncAppleEpochUnix}}});
  }
  return out;
}

// Through the runs' own rule, each JID standing in as a chat of its own: the cursor of each key in
// Apple seconds, 0 for a chat the rule gives none.
std::vector<std::int64_t> wnc_adjust_cursors(const WncCursors& cursors, const sync::WaMessageTimes& times) {
  std::vector<std::int64_t> out(cursors.chats.size(), 0);
  for (const auto& [jid, floor] : sync::wa_forward_floors(cursors.chats, cursors.utc, times)) {
    if (const auto it = cursors.key_of.find(jid); it != cursors.key_of.end()) {
      out[static_cast<std::size_t>(it->second)] = floor.seconds.time_since_epoch().count() - kWncAppleEpochUnix;
    }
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
  commands::WaMediaPresence media(backup, ops);
  return count_whatsapp_new_by_chat(store, cursors, floor, media);
}

std::optional<WhatsappNewCounts> count_whatsapp_new_by_chat(const fs::path& store,
                                                           const std::unordered_map<std::string, std::int64_t>& cursors,
                                                           std::int64_t floor, commands::WaMediaPresence& media) {
  auto conn = backup::open_immutable_db(store);
  if (!conn || !whatsapp::fit_wa_store(*conn, store.native())) return std::nullopt;
  auto st = conn->prepare(commands::wa_gated_rows_sql(true));
  if (!st) return std::nullopt;
  const WncCursors keyed = wnc_cursors(cursors);
  sync::WaMessageTimes times;
  std::vector<WncRow> rows;
  db::for_each_lenient(
      *st,
      [](const db::Row& r) {
        return r.columns<std::int64_t, std::optional<std::int64_t>, std::optional<std::int32_t>,
                         std::optional<std::string_view>, std::optional<std::string_view>,
                         std::optional<std::string_view>>();
      },
      [&](const auto& row) {
        const auto& [pk, date, type, local_path, content, jid] = row;
        std::int32_t key = -1;
        if (jid) {
          if (const auto it = keyed.key_of.find(*jid); it != keyed.key_of.end()) key = it->second;
        }
        // Every row of a chat with a cursor tells the rule which reading of the cursor meets a message.
        if (date && key >= 0) times.emplace(key, *date + kWncAppleEpochUnix);
        if (local_path) {
          if (!media.present(*local_path)) return;
        } else if (type.value_or(0) != 0) {
          return;
        }
        rows.push_back(WncRow{date.value_or(0), key, date.has_value(), content && !text::trim(*content).empty(),
                              local_path.has_value()});
      },
      "count_whatsapp_new_by_chat");
  const auto adjusted = wnc_adjust_cursors(keyed, times);

  WhatsappNewCounts out;
  for (const WncRow& r : rows) {
    if (floor != 0 && r.has_date && r.date < floor) continue;
    const std::int64_t cursor = r.cursor_key >= 0 ? adjusted[static_cast<std::size_t>(r.cursor_key)] : 0;
    if (r.has_date && r.date <= cursor) continue;
    if (r.has_content) ++out.messages;
    if (r.has_media) {
      ++out.media;
      if (r.has_date) out.media_dates.push_back(r.date + kWncAppleEpochUnix);
    }
  }
  return out;
}

}  // namespace qm::browse
