#include "imessage/sms_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "db/group_counts.h"
#include "db/lenient_read.h"
#include "db/query_lenient.h"
#include "imessage/attributed_body.h"
#include "imessage/sms_statements.h"
#include "imessage/sms_store_shape.h"
#include "log/log.h"
#include "platform/huge_pages.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::imessage::sms_parser {
namespace {

constexpr std::string_view kSmsParserLog = "parse::sms_parser";
constexpr std::string_view kParse = "parse";
constexpr std::string_view kDiag = "im_diag";
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;  // 0x8001
constexpr std::int64_t kChatParamBase = 6;                             // ?1..?5 are the window

using namespace statements;

std::string message_statement(backup::SmsSchema schema, std::size_t chat_count) {
  const MessageSql& q = schema == backup::SmsSchema::Modern ? kModernMessages : kLegacyMessages;
  std::string sql;
  sql.reserve(q.select.size() + q.from.size() + q.joins.size() + q.where.size() + q.chat_head.size() +
              q.tail.size() + chat_count * 6 + 8);
  sql.append(q.select).append(q.from).append(q.joins).append(q.where);
  if (chat_count > 0) {
    sql.append(q.chat_head);
    for (std::size_t i = 0; i < chat_count; ++i) {
      if (i > 0) sql += ", ";
      sql += fmt::format("?{}", kChatParamBase + static_cast<std::int64_t>(i));
    }
    sql += ") )";
  }
  sql.append(q.tail);
  return sql;
}

std::string alone_statement(backup::SmsSchema schema) {
  const MessageSql& q = schema == backup::SmsSchema::Modern ? kModernMessages : kLegacyMessages;
  std::string sql;
  sql.reserve(q.alone.size() + q.from.size() + q.where.size() + q.alone_tail.size());
  sql.append(q.alone).append(q.from).append(q.where).append(q.alone_tail);
  return sql;
}

// ---- the lenient row loop

// Log texts of one step.
struct StepTexts {
  std::string_view extractor;
  std::string_view row_dropped;    // DEBUG per mapping error
  std::string_view empty_dropped;  // DEBUG per empty-content drop (messages only)
};

constexpr StepTexts kHandleTexts{"extract_handles", "iMessage handles: row dropped (mapping error)", {}};
constexpr StepTexts kChatTexts{"extract_chats", "iMessage chats: row dropped (mapping error)", {}};
constexpr StepTexts kMessageTexts{
    "extract_messages", "iMessage messages: row dropped (mapping error)",
    "iMessage messages: empty-content row dropped (text='' or attributedBody decoded to nothing, no "
    "attachments)"};
constexpr StepTexts kFilteredTexts{
    "run_filtered_message_chunk", "iMessage messages (filtered): row dropped (mapping error)",
    "iMessage messages (filtered): empty-content row dropped (text='' or attributedBody decoded to "
    "nothing, no attachments)"};

// Log lines of a message read, written at once or held back until `release`: when the read counts
// the breakdown's visible rows itself, its own lines wait for the breakdown's, which a read that
// counted first would have written before them.
class HeldLines {
 public:
  explicit HeldLines(bool hold) : hold_(hold) {}

  void write(log::Level level, std::string_view target, std::string_view message, log::Fields fields) {
    if (!hold_) {
      log::write(level, target, message, fields);
    } else if (log::enabled(level, target)) {
      held_.push_back({level, target, message, std::vector<log::Field>(fields)});
    }
  }

  void release() {
    for (const Held& h : held_) log::write_fields(h.level, h.target, h.message, h.fields);
    held_.clear();
    hold_ = false;
  }

 private:
  struct Held {
    log::Level level;
    std::string_view target, message;  // constants
    std::vector<log::Field> fields;
  };
  bool hold_;
  std::vector<Held> held_;
};

struct LoopCounts {
  std::size_t dropped = 0;
  std::optional<db::SqlError> step_error;  // the rows ended with an error, not at their end
};

// Maps every row of `st` with `map` (Row -> SqlResult<T>) and hands each record to `keep`. A row that
// does not map is counted and logged; a failing step ends the rows and is kept for the caller, since
// the rows after it were never seen.
// `stop()`, asked after each row, ends the rows early.
template <class Map, class Keep, class Stop = bool (*)()>
LoopCounts lenient_rows(db::Statement& st, const StepTexts& texts, HeldLines& lines, Map&& map, Keep&& keep,
                        Stop&& stop = [] { return false; }) {
  LoopCounts counts;
  auto drop = [&](std::string_view error) {
    ++counts.dropped;
    lines.write(log::Level::debug, kParse, texts.row_dropped,
                {{"extractor", texts.extractor},
                 {"dropped_so_far", counts.dropped},
                 {"error_code", error::codes::parse_row_drop},
                 {"error", error}});
  };
  for (;;) {
    auto more = st.step();
    if (!more) {
      counts.step_error = std::move(more.error());
      st.reset();
      break;
    }
    if (!*more) break;
    auto record = map(st.row());
    if (record) {
      keep(std::move(*record));
    } else {
      drop(record.error().text);
    }
    if (stop()) break;
  }
  return counts;
}

db::SqlResult<void> bind_window(db::Statement& st, const SmsWindow& w) {
  const std::int64_t values[] = {w.after_rowid, w.from_date, w.upper_rowid, w.after_date, w.upper_date};
  for (int i = 0; i < 5; ++i) {
    if (auto b = st.bind(i + 1, values[i]); !b) return b;
  }
  return {};
}

// ---- the breakdown diagnostic

struct BreakdownGroup {
  std::int32_t item_type, associated_type, has_content, is_from_me;
  std::int64_t count;
};

// A breakdown statement: `grouped` counts by SQLite's grouping; `keys` yields the same rows' keys, to
// count them in one scan instead; `by_count` orders the groups by count, largest first, as `grouped` does.
struct BreakdownSql {
  std::string grouped, keys;
  bool by_count;
};

BreakdownSql breakdown_sql(backup::SmsSchema schema, BreakdownRows rows) {
  const BreakdownParts& parts = schema == backup::SmsSchema::Modern ? kModernBreakdown : kLegacyBreakdown;
  return {breakdown_statement(parts, rows, true), breakdown_statement(parts, rows, false), rows == BreakdownRows::all};
}

// The groups of `sql.keys` counted in one scan, in `sql.grouped`'s order. Nothing when a key is not an
// integer or the scan fails.
std::optional<std::vector<BreakdownGroup>> counted_breakdown(db::Connection& conn, const BreakdownSql& sql,
                                                             std::int64_t after_rowid, std::int64_t from_date) {
  auto st = conn.prepare(sql.keys);
  if (!st || !st->bind(1, after_rowid) || !st->bind(2, from_date)) return std::nullopt;
  const auto counts = db::integer_group_counts<4>(*st, 0);
  if (!counts) return std::nullopt;
  const auto fits = [](std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
  };
  std::vector<BreakdownGroup> groups;
  groups.reserve(counts->size());
  for (const auto& [key, count] : *counts) {
    if (!std::all_of(key.begin(), key.end(), fits)) continue;  // the grouped rows do not map it either
    groups.push_back({static_cast<std::int32_t>(key[0]), static_cast<std::int32_t>(key[1]),
                      static_cast<std::int32_t>(key[2]), static_cast<std::int32_t>(key[3]), count});
  }
  // SQLite's sort by count keeps ties in the grouping's key order.
  if (sql.by_count) {
    std::stable_sort(groups.begin(), groups.end(),
                     [](const BreakdownGroup& a, const BreakdownGroup& b) { return a.count > b.count; });
  }
  return groups;
}

// The groups of the breakdown statement `sql` in its order; rows that do not map are skipped. Nothing
// when it cannot be prepared or bound, or (`whole`) when its rows end with an error.
std::optional<std::vector<BreakdownGroup>> breakdown_groups(db::Connection& conn, const BreakdownSql& sql,
                                                            std::int64_t after_rowid, std::int64_t from_date,
                                                            bool whole) {
  if (auto counted = counted_breakdown(conn, sql, after_rowid, from_date)) return counted;
  auto st = conn.prepare(sql.grouped);
  if (!st) return std::nullopt;
  if (!st->bind(1, after_rowid) || !st->bind(2, from_date)) return std::nullopt;
  std::vector<BreakdownGroup> groups;
  for (;;) {
    auto more = st->step();
    if (!more && whole) return std::nullopt;
    if (!more || !*more) break;
    auto cols = st->row().columns<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int64_t>();
    if (!cols) continue;
    const auto& [item, assoc, content, mine, count] = *cols;
    groups.push_back({item, assoc, content, mine, count});
  }
  return groups;
}

// Writes the breakdown's INFO lines; returns the visible row count.
std::size_t log_breakdown(backup::SmsSchema schema, const std::vector<BreakdownGroup>& groups) {
  const std::string_view schema_text = schema == backup::SmsSchema::Modern ? "modern" : "legacy";
  std::int64_t total = 0;
  std::int64_t visible = 0;
  for (const BreakdownGroup& g : groups) {
    total += g.count;
    if (g.item_type == 0 && g.associated_type == 0 && g.has_content == 1) visible += g.count;
  }
  log::info(kDiag,
            "iMessage parser breakdown — visible_subset = item_type=0 + associated_message_type=0 + has_content "
            "(matches what the iPhone Messages app shows)",
            {{"schema", schema_text}, {"parser_total", total}, {"parser_visible_subset", visible}});
  for (const BreakdownGroup& g : groups) {
    log::info(kDiag, "iMessage parser breakdown row",
              {{"stage", "parser"},
               {"schema", schema_text},
               {"item_type", g.item_type},
               {"associated_message_type", g.associated_type},
               {"has_content", g.has_content},
               {"is_from_me", g.is_from_me},
               {"count", g.count}});
  }
  return visible > 0 ? static_cast<std::size_t>(visible) : 0;
}

// The breakdown by its own statement; returns the visible row count.
std::size_t run_breakdown(db::Connection& conn, backup::SmsSchema schema, std::int64_t after_rowid,
                          std::int64_t from_date) {
  auto groups = breakdown_groups(conn, breakdown_sql(schema, BreakdownRows::all), after_rowid, from_date, false);
  return groups ? log_breakdown(schema, *groups) : 0;
}

// SQLite's affinity rule for a declared column type: whether it is INTEGER or NUMERIC.
bool converts_to_integer(std::string declared) {
  for (char& c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (declared.find("INT") != std::string::npos) return true;
  if (declared.empty()) return false;
  for (std::string_view other : {"CHAR", "CLOB", "TEXT", "BLOB", "REAL", "FLOA", "DOUB"}) {
    if (declared.find(other) != std::string::npos) return false;
  }
  return true;
}

// Whether the breakdown's key columns store every integral value as an INTEGER. Then the visible rows
// (item and associated type NULL or 0) all fall in the groups (0, 0, 1, is_from_me), and a stored
// is_from_me that is not NULL or INTEGER never equals one and forms groups of its own that do not map.
bool breakdown_keys_are_integers(db::Connection& conn, backup::SmsSchema schema) {
  const bool modern = schema == backup::SmsSchema::Modern;
  auto st = conn.prepare(modern ? kModernColumnTypes : kLegacyColumnTypes);
  if (!st) return false;
  const std::array<std::string_view, 3> keys =
      modern ? std::array<std::string_view, 3>{"item_type", "associated_message_type", "is_from_me"}
             : std::array<std::string_view, 3>{"ZITEMTYPE", "ZASSOCIATEDMESSAGETYPE", "ZISFROMME"};
  std::size_t integer_keys = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    auto cols = st->row().columns<std::string, std::optional<std::string>>();
    if (!cols) return false;
    const auto& [name, type] = *cols;
    const auto same = [&](std::string_view key) {
      return std::equal(name.begin(), name.end(), key.begin(), key.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
      });
    };
    if (std::any_of(keys.begin(), keys.end(), same)) {
      if (!converts_to_integer(type.value_or(""))) return false;
      ++integer_keys;
    }
  }
  return integer_keys == keys.size();
}

// The visible rows a message read steps through, by stored is_from_me as the breakdown groups them.
class VisibleTally {
 public:
  // A row whose is_from_me is stored as `type`, with `v` its value when that is an INTEGER.
  void add(int type, std::int64_t v) {
    if (type == SQLITE_NULL) {
      ++by_flag_[0];
    } else if (type == SQLITE_INTEGER) {
      if (v == 0 || v == 1) {
        ++by_flag_[static_cast<std::size_t>(v)];
      } else {
        ++others_[v];
      }
    }
    // Other storage types form groups whose keys do not map: the breakdown skips them.
  }

  // The breakdown's groups: `rest` (ascending by key) with the visible ones put in key order, then
  // ordered by count, largest first, ties in key order as SQLite's sort leaves them.
  std::vector<BreakdownGroup> groups(std::vector<BreakdownGroup> rest) const {
    std::map<std::int64_t, std::int64_t> visible = others_;
    for (std::size_t flag : {0u, 1u}) {
      if (by_flag_[flag] > 0) visible[static_cast<std::int64_t>(flag)] = by_flag_[flag];
    }
    const auto key = [](const BreakdownGroup& g) {
      return std::tuple(g.item_type, g.associated_type, g.has_content, g.is_from_me);
    };
    for (const auto& [flag, count] : visible) {
      if (flag < std::numeric_limits<std::int32_t>::min() || flag > std::numeric_limits<std::int32_t>::max()) {
        continue;  // out of the key's range: the breakdown does not map it either
      }
      const BreakdownGroup g{0, 0, 1, static_cast<std::int32_t>(flag), count};
      const auto at = std::upper_bound(rest.begin(), rest.end(), g, [&](const BreakdownGroup& a, const BreakdownGroup& b) {
        return key(a) < key(b);
      });
      rest.insert(at, g);
    }
    std::stable_sort(rest.begin(), rest.end(),
                     [](const BreakdownGroup& a, const BreakdownGroup& b) { return a.count > b.count; });
    return rest;
  }

 private:
  std::array<std::int64_t, 2> by_flag_{};
  std::map<std::int64_t, std::int64_t> others_;
};

// The breakdown counts the rows above ?1 from ?2. When no other bound narrows the plain read, the
// visible ones among them are exactly the rows the read steps through, so only the others need a scan
// (and a sort) of their own, which spares a second sorting pass over every message. Nothing when the
// shortcut does not hold or its scan fails: the breakdown's own statement then runs.
std::optional<std::vector<BreakdownGroup>> breakdown_rest(db::Connection& conn, backup::SmsSchema schema,
                                                          const SmsWindow& w) {
  if (w.upper_rowid != 0 || w.after_date != 0 || w.upper_date != 0) return std::nullopt;
  if (!breakdown_keys_are_integers(conn, schema)) return std::nullopt;
  return breakdown_groups(conn, breakdown_sql(schema, BreakdownRows::rest), w.after_rowid, w.from_date, true);
}

// An upper bound of the visible rows: all rows but the others in the window.
std::size_t visible_bound(db::Connection& conn, backup::SmsSchema schema, const std::vector<BreakdownGroup>& rest) {
  auto st = conn.prepare(schema == backup::SmsSchema::Modern ? kModernMessageCount : kLegacyMessageCount);
  if (!st) return 0;
  auto more = st->step();
  if (!more || !*more) return 0;
  auto all = st->row().get<std::int64_t>(0);
  if (!all) return 0;
  std::int64_t bound = *all;
  for (const BreakdownGroup& g : rest) bound -= g.count;
  return bound > 0 ? static_cast<std::size_t>(bound) : 0;
}

// Reserving for the visible rows spares a million-row read its reallocations; the cap keeps a bogus
// count from reserving more than a phone's history could hold.
constexpr std::size_t kMaxReserve = std::size_t{1} << 24;

// ---- rows

db::SqlResult<SmsHandle> map_handle(const db::Row& row) {
  auto rowid = row.get<std::int64_t>(0);
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  auto id = db::text_lenient(row, 1);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::unexpected(row.get<std::string>(1).error());
  return SmsHandle{*rowid, std::move(**id)};
}

db::SqlResult<SmsChat> map_chat(const db::Row& row) {
  auto cols = row.columns<std::int64_t, std::string>();
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto style = row.get<std::optional<std::int32_t>>(3);
  if (!style) return std::unexpected(std::move(style.error()));
  auto handle_ids = row.get<std::optional<std::string>>(4);
  if (!handle_ids) return std::unexpected(std::move(handle_ids.error()));
  auto& [rowid, identifier] = *cols;
  SmsChat chat;
  chat.rowid = rowid;
  chat.chat_identifier = std::move(identifier);
  // A name that cannot be read is no reason to lose the chat: it reads as absent.
  chat.display_name = db::text_or_absent(row, 2);
  chat.style = style->value_or(0);
  if (*handle_ids) chat.handle_ids = parse_i64_list_item(**handle_ids);
  return chat;
}

// Whether `text` keeps something after trimming white space. Any ASCII byte other than the ASCII
// white space settles it at once; only texts without one need the full Unicode trim.
bool has_visible_content(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0d)) return true;
  }
  return !text::trim(text).empty();
}

// The texts of one read, copied into blocks that grow from 64 KiB to 32 MiB and are advised into huge
// pages; each text keeps its block alive. A text too large for a sixteenth of a block gets its own.
class SmsTextBlocks {
 public:
  MessageText keep(std::string_view text) {
    if (text.size() > kLargestBlock / 16) return MessageText(text);
    if (capacity_ - used_ < text.size()) next_block();
    char* at = block_.get() + used_;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return MessageText(block_, std::string_view(at, text.size()));
  }

 private:
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
  static constexpr std::size_t kLargestBlock = std::size_t{32} << 20;

  void next_block() {
    capacity_ = capacity_ == 0 ? kFirstBlock : std::min(capacity_ * 2, kLargestBlock);
    // A block of a huge page or more starts on a huge-page boundary, so the advice covers all of it.
    const std::align_val_t align{capacity_ >= platform::kHugePageBytes ? platform::kHugePageBytes
                                                                       : __STDCPP_DEFAULT_NEW_ALIGNMENT__};
    char* at = static_cast<char*>(::operator new(capacity_, align));
    block_ = std::shared_ptr<char[]>(at, [align](char* p) { ::operator delete(p, align); });
    platform::advise_huge_pages(at, capacity_);
    used_ = 0;
  }

  std::shared_ptr<char[]> block_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// A text column where SQLite keeps it when it is valid UTF-8 TEXT; otherwise its lenient form, held in
// `spill` until the record copies it.
db::SqlResult<std::optional<std::string_view>> text_column(const db::Row& row, int index, std::string& spill) {
  if (auto strict = row.get<std::optional<std::string_view>>(index)) return *strict;
  auto lenient = db::text_lenient(row, index);
  if (!lenient) return std::unexpected(std::move(lenient.error()));
  if (!*lenient) return std::optional<std::string_view>{};
  spill = std::move(**lenient);
  return std::optional<std::string_view>{spill};
}

// The current message row's columns, each looked up in the statement once: SQLite's column calls
// each take the statement's value again and check for a failed allocation, which asked type and
// value separately cost more than stepping the row. Values of the common storage types are read
// here; anything else goes to the strict and lenient getters, so what a row maps to and its
// errors stay theirs.
class MessageColumns {
 public:
  static constexpr int kColumns = 10;
  static constexpr int kFromMeColumn = 5;

  // Without `joined`, the chat and attachment columns (7 and 8) are left unread: the join scans give them.
  MessageColumns(sqlite3_stmt* h, bool joined) {
    const int count = std::min(sqlite3_column_count(h), kColumns);
    for (int i = 0; i < count; ++i) {
      if (!joined && (i == 7 || i == 8)) continue;
      values_[i] = sqlite3_column_value(h, i);
      types_[i] = sqlite3_value_type(values_[i]);
    }
  }

  int type(int i) const { return types_[i]; }
  // The value of a column whose type is SQLITE_INTEGER.
  std::int64_t int_value(int i) const { return sqlite3_value_int64(values_[i]); }

  db::SqlResult<std::int64_t> integer(const db::Row& row, int i) const {
    if (types_[i] == SQLITE_INTEGER) return sqlite3_value_int64(values_[i]);
    return row.get<std::int64_t>(i);
  }

  db::SqlResult<std::optional<std::int64_t>> integer_lenient(const db::Row& row, int i,
                                                             db::Fraction fraction = db::Fraction::refuse) const {
    if (types_[i] == SQLITE_INTEGER) return std::optional<std::int64_t>{sqlite3_value_int64(values_[i])};
    if (types_[i] == SQLITE_NULL) return std::optional<std::int64_t>{};
    return db::integer_lenient(row, i, fraction);
  }

  // As `text_column`.
  db::SqlResult<std::optional<std::string_view>> text(const db::Row& row, int i, std::string& spill) const {
    if (types_[i] == SQLITE_NULL) return std::optional<std::string_view>{};
    if (types_[i] == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(values_[i]));
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(values_[i]));
      const std::string_view value = p == nullptr ? std::string_view() : std::string_view(p, n);
      if (text::is_valid_utf8(value)) return std::optional<std::string_view>{value};
    }
    return text_column(row, i, spill);
  }

  std::span<const std::uint8_t> blob(int i) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(values_[i]));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values_[i]));
    return {bytes, bytes == nullptr ? 0 : size};
  }

 private:
  std::array<sqlite3_value*, kColumns> values_{};
  std::array<int, kColumns> types_{};  // 0: not in the row
};

// One join table's rows in message order, stepped beside the messages.
class JoinScan {
 public:
  explicit JoinScan(db::Statement st) : st_(std::move(st)) {}

  // Calls `each(row)` for every row of `message`, after skipping those of lower ids. False when the
  // rows end in an error or a message id is not an INTEGER (kept in `step_error` / `unmergeable`).
  template <class Each>
  bool rows_of(std::int64_t message, Each&& each) {
    for (;;) {
      if (!held_ && !next()) return !failed();
      if (message_ > message) return true;
      if (message_ == message) each(st_.row());
      held_ = false;
    }
  }

  bool failed() const { return step_error.has_value() || unmergeable; }

  std::optional<db::SqlError> step_error;
  bool unmergeable = false;

 private:
  bool next() {
    if (done_) return false;
    auto more = st_.step();
    if (!more) {
      step_error = std::move(more.error());
    } else if (*more && sqlite3_column_type(st_.handle(), 0) != SQLITE_INTEGER) {
      // The join compares by value across storage types; a merge by integer order cannot.
      unmergeable = true;
    } else if (*more) {
      message_ = sqlite3_column_int64(st_.handle(), 0);
      held_ = true;
      return true;
    }
    done_ = true;
    return false;
  }

  db::Statement st_;
  std::int64_t message_ = 0;
  bool held_ = false;
  bool done_ = false;
};

// The chat and attachment joins of the plain read, as separate scans merged by message id. Each join
// row is visited once, where the joined statement looked every message up in both indexes.
class MessageJoins {
 public:
  static std::optional<MessageJoins> open(db::Connection& conn, backup::SmsSchema schema, std::int64_t after_rowid) {
    const MessageSql& q = schema == backup::SmsSchema::Modern ? kModernMessages : kLegacyMessages;
    auto chats = conn.prepare(q.chat_rows);
    auto attachments = conn.prepare(q.attachment_rows);
    // Stand-in views have no ROWID to order by: the joined statement reads those.
    if (!chats || !attachments || !chats->bind(1, after_rowid) || !attachments->bind(1, after_rowid)) {
      return std::nullopt;
    }
    return MessageJoins(std::move(*chats), std::move(*attachments));
  }

  // What the joined statement's columns 7 and 8 held for `message`: the chat of its first chat row
  // (SQLite takes the group's bare column there) and the attachment ids as GROUP_CONCAT listed them, once per chat
  // row. False when a scan failed.
  bool values_of(std::int64_t message, db::SqlResult<std::optional<std::int64_t>>& chat_id,
                 std::vector<std::int64_t>& attachment_ids) {
    std::size_t chat_rows = 0;
    chat_id = std::optional<std::int64_t>{};
    if (!chats_.rows_of(message, [&](const db::Row& row) {
          if (chat_rows++ == 0) chat_id = db::integer_lenient(row, 1);
        })) {
      return false;
    }
    if (!attachments_.rows_of(message, [&](const db::Row& row) {
          sqlite3_stmt* h = row.handle();
          const int type = sqlite3_column_type(h, 1);
          if (type == SQLITE_INTEGER) {
            attachment_ids.push_back(sqlite3_column_int64(h, 1));
          } else if (type != SQLITE_NULL) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(h, 1));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(h, 1));
            for (const std::int64_t id : parse_i64_list_item(std::string_view(text == nullptr ? "" : text, size))) {
              attachment_ids.push_back(id);
            }
          }
        })) {
      return false;
    }
    const std::size_t once = attachment_ids.size();
    for (std::size_t i = 1; i < chat_rows; ++i) {
      for (std::size_t j = 0; j < once; ++j) attachment_ids.push_back(attachment_ids[j]);
    }
    return true;
  }

  bool failed() const { return chats_.failed() || attachments_.failed(); }
  bool unmergeable() const { return chats_.unmergeable || attachments_.unmergeable; }
  std::optional<db::SqlError> step_error() const {
    return chats_.step_error ? chats_.step_error : attachments_.step_error;
  }

 private:
  MessageJoins(db::Statement chats, db::Statement attachments)
      : chats_(std::move(chats)), attachments_(std::move(attachments)) {}

  JoinScan chats_;
  JoinScan attachments_;
};

// Maps the current row of `st` (its columns looked up in `cols`) into `m` (a fresh record). True: keep it;
// false: an empty-content drop.
// Texts are checked where SQLite keeps them and copied only into the record.
// With `joins`, the chat and attachment ids come from them instead of the row.
db::SqlResult<bool> map_message(const db::Statement& st, const MessageColumns& cols, backup::SmsSchema schema,
                                const StepTexts& texts, HeldLines& lines, SmsTextBlocks& blocks, MessageJoins* joins,
                                SmsMessage& m) {
  const db::Row row = st.row();
  auto rowid = cols.integer(row, 0);
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  // Core Data writes some dates as REAL with sub-second digits.
  auto date = cols.integer_lenient(row, 1, db::Fraction::drop);
  if (!date) return std::unexpected(std::move(date.error()));
  std::string text_spill, subject_spill, ids_spill, guid_spill;
  auto text = cols.text(row, 2, text_spill);
  if (!text) return std::unexpected(std::move(text.error()));
  // The body is decoded in place and only when the text does not decide the content; its type is
  // still checked on every row so a malformed row maps the same whatever its text.
  const int body_type = cols.type(3);
  if (body_type != SQLITE_NULL && body_type != SQLITE_BLOB) {
    auto bad = row.get<std::optional<std::vector<std::uint8_t>>>(3);
    return std::unexpected(bad ? db::SqlError{SQLITE_MISMATCH, "column 3: expected BLOB", true}
                               : std::move(bad.error()));
  }
  auto subject = cols.text(row, 4, subject_spill);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto from_me = cols.integer_lenient(row, 5);
  if (!from_me) return std::unexpected(std::move(from_me.error()));
  // A flag far outside what any version writes says the row is not what it claims to be.
  if (*from_me && (**from_me < std::numeric_limits<std::int32_t>::min() ||
                   **from_me > std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(db::SqlError{
        SQLITE_RANGE, fmt::format("column 5 (`{}`): integer {} out of range for a signed 32-bit integer",
                                    row.column_name(5), **from_me),
        true});
  }
  auto handle_id = cols.integer_lenient(row, 6);
  if (!handle_id) return std::unexpected(std::move(handle_id.error()));
  db::SqlResult<std::optional<std::int64_t>> chat_id = std::optional<std::int64_t>{};
  db::SqlResult<std::optional<std::string_view>> attachment_ids = std::optional<std::string_view>{};
  if (joins != nullptr) {
    // A failed scan ends the read (the caller asks the joins); this row's values are not known.
    if (!joins->values_of(*rowid, chat_id, m.attachment_ids)) return false;
    if (!chat_id) return std::unexpected(std::move(chat_id.error()));
  } else {
    chat_id = cols.integer_lenient(row, 7);
    if (!chat_id) return std::unexpected(std::move(chat_id.error()));
    attachment_ids = cols.text(row, 8, ids_spill);
    if (!attachment_ids) return std::unexpected(std::move(attachment_ids.error()));
  }
  auto guid = cols.text(row, 9, guid_spill);
  if (!guid) return std::unexpected(std::move(guid.error()));

  m.rowid = *rowid;
  const std::int64_t stored = date->value_or(0);
  if (auto utc = backup::apple_time_to_utc_checked(stored, schema)) {
    m.date = *utc;
  } else {
    lines.write(log::Level::warn, kParse, "iMessage messages: stored date out of range; using the current time",
                {{"message_id", m.rowid}});
    m.date = backup::apple_time_to_utc(stored, schema);
  }

  if (*text && !(*text)->empty()) {
    m.content.emplace(blocks.keep(**text));
  } else {
    if (body_type == SQLITE_BLOB) {
      if (auto decoded = attributed_body::decode(cols.blob(3))) {
        m.content.emplace(blocks.keep(*decoded));
      }
    }
    if (!m.content && *subject) m.content.emplace(blocks.keep(**subject));
  }
  m.is_from_me = from_me->value_or(0) != 0;
  m.handle_id = handle_id->value_or(0);
  m.chat_id = *chat_id;
  if (*attachment_ids) m.attachment_ids = parse_i64_list_item(**attachment_ids);
  if (*guid) m.guid.emplace(blocks.keep(**guid));

  if (!(m.content && has_visible_content(*m.content)) && m.attachment_ids.empty()) {
    lines.write(log::Level::debug, kParse, texts.empty_dropped, {{"message_id", m.rowid}});
    return false;
  }
  return true;
}

struct ChunkCounts {
  std::size_t dropped = 0;
  std::size_t empty = 0;
  std::optional<db::SqlError> step_error;
  bool unmergeable = false;  // the joins' rows cannot be merged: read again with the joined statement
};

// Runs a prepared, bound message statement, building each record at the end of `out`. `accept` may
// still refuse a kept record (the selected-chat read refuses row ids it has). `tally`, when given,
// counts every row stepped through for the breakdown; `joins`, when given, supply the joined columns.
template <class Accept>
ChunkCounts read_messages(db::Statement& st, backup::SmsSchema schema, const StepTexts& texts, HeldLines& lines,
                          std::vector<SmsMessage>& out, VisibleTally* tally, MessageJoins* joins, Accept&& accept) {
  ChunkCounts counts;
  SmsTextBlocks blocks;
  const auto joins_failed = [joins] { return joins != nullptr && joins->failed(); };
  const LoopCounts loop = lenient_rows(
      st, texts, lines,
      [&](const db::Row&) {
        const MessageColumns cols(st.handle(), joins == nullptr);
        if (tally != nullptr) {
          const int from_me = cols.type(MessageColumns::kFromMeColumn);
          tally->add(from_me, from_me == SQLITE_INTEGER ? cols.int_value(MessageColumns::kFromMeColumn) : 0);
        }
        out.emplace_back();
        auto kept = map_message(st, cols, schema, texts, lines, blocks, joins, out.back());
        if (!kept || !*kept || !accept(out.back())) out.pop_back();
        if (kept && !*kept && !joins_failed()) ++counts.empty;
        return kept;
      },
      [](bool) {}, joins_failed);
  counts.dropped = loop.dropped;
  counts.step_error = loop.step_error;
  if (joins != nullptr && !counts.step_error) {
    counts.step_error = joins->step_error();
    counts.unmergeable = joins->unmergeable();
  }
  return counts;
}

error::Result<std::vector<SmsMessage>> extract_plain(db::Connection& conn, backup::SmsSchema schema, const SmsWindow& w,
                                                     std::size_t& unreadable) {
  auto joins = MessageJoins::open(conn, schema, w.after_rowid);
  auto st = conn.prepare(joins ? alone_statement(schema) : message_statement(schema, 0));
  if (!st) return error::fail(st.error().app("Messages prepare"));
  auto rest = breakdown_rest(conn, schema, w);
  const std::size_t visible =
      rest ? visible_bound(conn, schema, *rest) : run_breakdown(conn, schema, w.after_rowid, w.from_date);
  if (auto b = bind_window(*st, w); !b) return error::fail(b.error().app("Messages query"));

  std::vector<SmsMessage> out;
  out.reserve(std::min(visible, kMaxReserve));
  platform::advise_huge_pages(out.data(), out.capacity() * sizeof(SmsMessage));
  // A merged read may have to start again; its lines wait until it cannot.
  HeldLines lines(rest.has_value() || joins.has_value());
  VisibleTally tally;
  ChunkCounts counts = read_messages(*st, schema, kMessageTexts, lines, out, rest ? &tally : nullptr,
                                     joins ? &*joins : nullptr, [](const SmsMessage&) { return true; });
  if (counts.unmergeable) {
    log::info(kDiag, "iMessage messages: join rows with message ids that are not integers; reading them joined");
    out.clear();
    lines = HeldLines(rest.has_value());
    tally = VisibleTally();
    st = conn.prepare(message_statement(schema, 0));
    if (!st) return error::fail(st.error().app("Messages prepare"));
    if (auto b = bind_window(*st, w); !b) return error::fail(b.error().app("Messages query"));
    counts = read_messages(*st, schema, kMessageTexts, lines, out, rest ? &tally : nullptr, nullptr,
                           [](const SmsMessage&) { return true; });
  }
  if (rest) {
    // A read cut short has not seen every visible row.
    if (counts.step_error) {
      run_breakdown(conn, schema, w.after_rowid, w.from_date);
    } else {
      log_breakdown(schema, tally.groups(std::move(*rest)));
    }
  }
  lines.release();
  if (counts.step_error) return error::fail(counts.step_error->read_stopped(kMessageDatabase, "messages"));
  unreadable += counts.dropped;
  constexpr std::string_view kExtractor = "extract_messages";
  if (counts.dropped > 0) {
    const std::size_t total = counts.dropped + out.size();
    log::warn(kDiag, "iMessage messages: rows dropped — see parse-target debug lines for per-row context",
              {{"extractor", kExtractor},
               {"dropped_rows", counts.dropped},
               {"kept_rows", out.size()},
               {"total_rows", total},
               {"drop_rate_pct", static_cast<double>(counts.dropped) * 100.0 / static_cast<double>(total)}});
  }
  if (counts.empty > 0) {
    log::info(kDiag,
              "iMessage messages: empty-content rows dropped post-decode (unsend tombstones, payload-only rows, "
              "etc.)",
              {{"extractor", kExtractor}, {"empty_content_drops", counts.empty}, {"kept_rows", out.size()}});
  }
  return out;
}

error::Result<std::vector<SmsMessage>> extract_selected(db::Connection& conn, backup::SmsSchema schema,
                                                        const SmsWindow& w, const std::vector<std::string>& chat_ids,
                                                        std::size_t& unreadable) {
  constexpr std::string_view kExtractor = "extract_messages_selected";
  if (chat_ids.empty()) {
    log::info(kDiag, "iMessage: selected_chat_ids is empty — returning empty message list",
              {{"extractor", kExtractor}});
    return std::vector<SmsMessage>{};
  }
  message_breakdown(conn, schema, w.after_rowid, w.from_date);

  std::vector<SmsMessage> out;
  std::unordered_set<std::int64_t> seen;
  ChunkCounts totals;
  const std::span<const std::string> all(chat_ids);
  for (std::size_t start = 0; start < all.size(); start += kChatChunkSize) {
    const auto chunk = all.subspan(start, std::min(kChatChunkSize, all.size() - start));
    auto st = conn.prepare(message_statement(schema, chunk.size()));
    if (!st) return error::fail(st.error().app("Messages (filtered) prepare"));
    if (auto b = bind_window(*st, w); !b) return error::fail(b.error().app("Messages (filtered) query"));
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const int index = static_cast<int>(kChatParamBase + static_cast<std::int64_t>(i));
      if (auto b = st->bind(index, std::string_view(chunk[i])); !b) {
        return error::fail(b.error().app("Messages (filtered) query"));
      }
    }
    HeldLines lines(false);
    const ChunkCounts counts = read_messages(*st, schema, kFilteredTexts, lines, out, nullptr, nullptr,
                                             [&](const SmsMessage& m) { return seen.insert(m.rowid).second; });
    if (counts.step_error) return error::fail(counts.step_error->read_stopped(kMessageDatabase, "messages"));
    totals.dropped += counts.dropped;
    totals.empty += counts.empty;
  }
  std::sort(out.begin(), out.end(), [](const SmsMessage& a, const SmsMessage& b) { return a.rowid < b.rowid; });
  unreadable += totals.dropped;

  if (totals.dropped > 0) {
    log::warn(kDiag, "iMessage messages (filtered): row-level mapping errors across all chunks",
              {{"extractor", kExtractor}, {"dropped_rows", totals.dropped}, {"kept_rows", out.size()}});
  }
  if (totals.empty > 0) {
    log::info(kDiag, "iMessage messages (filtered): empty-content rows dropped post-decode",
              {{"extractor", kExtractor}, {"empty_content_drops", totals.empty}, {"kept_rows", out.size()}});
  }
  log::info(kDiag, "iMessage messages: filtered by selected_chat_ids",
            {{"extractor", kExtractor}, {"selected_chat_count", chat_ids.size()}, {"kept_rows", out.size()}});
  return out;
}

}  // namespace

std::vector<std::int64_t> parse_i64_list_item(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    std::string_view piece = text::trim(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    // from_chars takes "-" but not "+"; a "+" must be followed by a digit, so "+-1" stays refused.
    if (piece.starts_with('+') && piece.size() > 1 && piece[1] >= '0' && piece[1] <= '9') piece.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc{} && end == piece.data() + piece.size()) out.push_back(value);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

error::Result<backup::SmsSchema> detect_schema(db::Connection& conn) {
  auto st = conn.prepare(kSchemaProbe);
  if (!st) return error::fail(st.error().app("Schema detect prepare"));
  if (st->parameter_count() != 0) {
    return error::fail(error::AppError::database("Schema detect query",
                                                 fmt::format("{} parameters, expected none", st->parameter_count())));
  }
  const auto names = db::query_lenient(
      *st, [](const db::Row& r) { return r.get<std::string>(0); }, "sms_parser::detect_schema");
  const auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (has("message")) return backup::SmsSchema::Modern;
  if (has("ZMESSAGE")) return backup::SmsSchema::Legacy;
  return error::fail(error::AppError::parse("sms.db: no known message table found"));
}

error::Result<std::vector<SmsHandle>> extract_handles(db::Connection& conn, backup::SmsSchema schema) {
  auto st = conn.prepare(schema == backup::SmsSchema::Modern ? kModernHandles : kLegacyHandles);
  if (!st) return error::fail(st.error().app("Handles prepare"));
  std::vector<SmsHandle> out;
  HeldLines lines(false);
  const LoopCounts counts =
      lenient_rows(*st, kHandleTexts, lines, map_handle, [&](SmsHandle&& h) { out.push_back(std::move(h)); });
  if (counts.step_error) return error::fail(counts.step_error->read_stopped(kMessageDatabase, "handles"));
  const std::size_t dropped = counts.dropped;
  if (dropped > 0) {
    log::warn(kDiag, "iMessage handles: row-level mapping errors",
              {{"extractor", kHandleTexts.extractor}, {"dropped_rows", dropped}, {"kept_rows", out.size()}});
  }
  return out;
}

error::Result<std::vector<SmsChat>> extract_chats(db::Connection& conn, backup::SmsSchema schema) {
  auto st = conn.prepare(schema == backup::SmsSchema::Modern ? kModernChats : kLegacyChats);
  if (!st) return error::fail(st.error().app("Chats prepare"));
  std::vector<SmsChat> out;
  HeldLines lines(false);
  const LoopCounts counts =
      lenient_rows(*st, kChatTexts, lines, map_chat, [&](SmsChat&& c) { out.push_back(std::move(c)); });
  if (counts.step_error) return error::fail(counts.step_error->read_stopped(kMessageDatabase, "chats"));
  const std::size_t dropped = counts.dropped;
  if (dropped > 0) {
    log::warn(kDiag, "iMessage chats: row-level mapping errors",
              {{"extractor", kChatTexts.extractor}, {"dropped_rows", dropped}, {"kept_rows", out.size()}});
  }
  return out;
}

error::Result<std::vector<SmsMessage>> extract_messages(db::Connection& conn, backup::SmsSchema schema,
                                                        const SmsParseOptions& options, std::size_t* unreadable) {
  const SmsWindow w = window_parameters(options, schema);
  std::size_t dropped = 0;
  auto out = options.selected_chat_ids ? extract_selected(conn, schema, w, *options.selected_chat_ids, dropped)
                                       : extract_plain(conn, schema, w, dropped);
  if (out && unreadable != nullptr) *unreadable += dropped;
  return out;
}

void message_breakdown(db::Connection& conn, backup::SmsSchema schema, std::int64_t after_rowid,
                       std::int64_t from_date) {
  run_breakdown(conn, schema, after_rowid, from_date);
}

error::Result<SmsParseResult> parse(const std::optional<std::filesystem::path>& backup_folder,
                                    const std::filesystem::path& db_path, const SmsParseOptions& options) {
  auto conn = db::Connection::open(db_path.native(), kOpenFlags);
  if (!conn) return error::fail(conn.error().app("Cannot open sms.db"));
  return parse(backup_folder, *conn, db_path.native(), options);
}

error::Result<SmsParseResult> parse(const std::optional<std::filesystem::path>& backup_folder, db::Connection& conn,
                                    std::string_view name, const SmsParseOptions& options) {
  auto schema = detect_schema(conn);
  if (!schema) {
    // A schema that cannot be read at all: the fit says why in words.
    if (schema.error().kind == error::ErrorKind::Database) {
      if (auto fitted = fit_message_db(conn, backup::SmsSchema::Modern, name); !fitted) {
        return error::fail(std::move(fitted.error()));
      }
    }
    return error::fail(std::move(schema.error()));
  }
  log::info(kSmsParserLog, fmt::format("sms.db schema: {}", schema_name(*schema)));
  if (auto fitted = fit_message_db(conn, *schema, name); !fitted) return error::fail(std::move(fitted.error()));

  SmsParseResult result;
  result.schema = *schema;
  auto handles = extract_handles(conn, *schema);
  if (!handles) return error::fail(std::move(handles.error()));
  result.handles = std::move(*handles);
  auto chats = extract_chats(conn, *schema);
  if (!chats) return error::fail(std::move(chats.error()));
  result.chats = std::move(*chats);
  auto messages = extract_messages(conn, *schema, options, &result.messages_unreadable);
  if (!messages) return error::fail(std::move(messages.error()));
  result.messages = std::move(*messages);
  auto attachments = extract_attachments(conn, *schema, options);
  if (!attachments) return error::fail(std::move(attachments.error()));
  result.attachments = std::move(*attachments);

  if (options.resolve_attachments && !result.attachments.empty()) {
    error::Result<void> resolved =
        backup_folder ? resolve_attachments(*backup_folder, *backup_folder / "Manifest.db", result.attachments)
                      : resolve_mac_attachments(result.attachments);
    if (!resolved) return error::fail(std::move(resolved.error()));
  }
  return result;
}

}  // namespace qm::imessage::sms_parser
