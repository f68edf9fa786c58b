/*
 * Lets a cancelled token stop a running SQLite query, and turns a per-chat window query into a map
 * of figures. The activity read prepares the statement, binds the window and then collects the
 * rows; a failure in the first two steps gives no map at all, which differs from an empty one. The
 * date helper works on its own.
 */
#include "browse/listing_reader.h"

#include <sqlite3.h>

#include "db/query_lenient.h"
#include "imessage/transformer.h"

namespace qm::browse {

namespace {

// A nonzero return makes SQLite abort the running statement with SQLITE_INTERRUPT.
int listing_progress_check(void* token) {
  return static_cast<const runtime::CancellationToken*>(token)->cancelled() ? 1 : 0;
}

}  // namespace

void interrupt_on_cancel(db::Connection& conn, const runtime::CancellationToken& token) {
  ::sqlite3_progress_handler(conn.handle(), kListingProgressSteps, listing_progress_check,
                             const_cast<runtime::CancellationToken*>(&token));
}

db::SqlResult<void> bind_listing_window(db::Statement& st, std::int64_t start, std::int64_t end) {
  if (auto b = st.bind(1, start); !b) return b;
  return st.bind(2, end);
}

std::optional<std::string> listing_date_text(std::int64_t value, backup::SmsSchema schema) {
  // Modern values count nanoseconds and the division truncates toward zero, so 999,999,999 becomes
  // 0 and gives no date.
  const std::int64_t secs = schema == backup::SmsSchema::Modern ? value / 1'000'000'000 : value;
  if (secs == 0) return std::nullopt;
  auto utc = backup::apple_time_to_utc_checked(value, schema);
  if (!utc) return std::nullopt;
  return imessage::transformer::format_timestamp(*utc);
}

std::optional<ListingActivityByChat> read_listing_activity(db::Connection& conn, std::string_view sql,
                                                           std::int64_t start, std::int64_t end,
                                                           std::string_view listing, std::string_view target) {
  auto st = conn.prepare(sql);
  db::SqlResult<void> bound = st ? bind_listing_window(*st, start, end) : std::unexpected(st.error());
  if (!bound) {
    log::warn(target, std::string(listing) + ": stage-1 activity query failed — full listing",
              {{"error", bound.error().text}});
    return std::nullopt;
  }
  ListingActivityByChat activity;
  const auto rows = db::query_lenient(
      *st, [](const db::Row& r) { return r.columns<std::int64_t, std::optional<std::int64_t>, std::int64_t>(); },
      std::string(listing) + ": stage-1 activity");
  // A chat that comes twice keeps the figures of its last row.
  for (const auto& [chat, newest, count] : rows) activity[chat] = {newest, count};
  return activity;
}

}  // namespace qm::browse
