#pragma once
// What the two chat listings share in reading a chat database: cancellation from inside SQLite, the
// window parameters, the grouped reads that drop bad rows with a line each, and the activity date text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "log/log.h"
#include "parse/apple_time.h"
#include "runtime/cancellation_token.h"

namespace qm::parse {

// Virtual-machine steps between two looks at the cancellation token.
inline constexpr int kListingProgressSteps = 10'000;

// The running statement of `conn` fails with an interrupt once `token` is cancelled. `token` must
// outlive the connection's statements.
void interrupt_on_cancel(db::Connection& conn, const runtime::CancellationToken& token);

// ?1 = start, ?2 = end.
db::SqlResult<void> bind_listing_window(db::Statement& st, std::int64_t start, std::int64_t end);

// A stored date as the listings show it: "YYYY-MM-DDThh:mm:ss+00:00", nothing for 0 (after the
// nanosecond division) or a date outside the calendar.
std::optional<std::string> listing_date_text(std::int64_t value, SmsSchema schema);

// Steps `st` to its end, calling `map_row(row)` (an error text, or nothing) for each row. A row that
// does not map, or a failing step (which ends the read), is WARN `row_warn` on `parse` with `error` and
// `dropped_so_far`; when any were dropped, WARN `total_warn` on `total_target` with `dropped_rows`.
template <class F>
void read_listing_rows(db::Statement& st, std::string_view row_warn, std::string_view total_target,
                       std::string_view total_warn, F&& map_row) {
  std::int64_t dropped = 0;
  for (;;) {
    auto more = st.step();
    if (!more) {
      ++dropped;
      log::warn("parse", row_warn, {{"error", more.error().text}, {"dropped_so_far", dropped}});
      break;
    }
    if (!*more) break;
    if (std::optional<std::string> err = map_row(st.row())) {
      ++dropped;
      log::warn("parse", row_warn, {{"error", *err}, {"dropped_so_far", dropped}});
    }
  }
  if (dropped > 0) log::warn(total_target, total_warn, {{"dropped_rows", dropped}});
}

}  // namespace qm::parse
