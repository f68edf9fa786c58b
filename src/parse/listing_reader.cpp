/*
 * Ties SQLite's progress callback to a cancellation token, binds the two window parameters and
 * turns stored dates into text.
 */
#include "parse/listing_reader.h"

#include <sqlite3.h>

#include "parse/transformer.h"

namespace qm::parse {

namespace {

int listing_progress_check(void* token) {
  // A nonzero return makes SQLite interrupt the running statement.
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

std::optional<std::string> listing_date_text(std::int64_t value, SmsSchema schema) {
  // Integer division: a Modern value of 999,999,999 becomes 0 and counts as no date. The
  // conversion below still takes the raw value, with its schema.
  const std::int64_t secs = schema == SmsSchema::Modern ? value / 1'000'000'000 : value;
  if (secs == 0) return std::nullopt;
  auto utc = apple_time_to_utc_checked(value, schema);
  if (!utc) return std::nullopt;
  return transformer::format_timestamp(*utc);
}

}  // namespace qm::parse
