#pragma once
// What the two chat listings share in reading a chat database: cancellation from inside SQLite, the
// window parameters, the chat rows they start from, the names-only activity pass, the grouped reads that
// drop bad rows with a line each, and the activity date text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backup/apple_time.h"
#include "db/connection.h"
#include "log/log.h"
#include "runtime/cancellation_token.h"

namespace qm::browse {

// One chat's messages: how many fall in the window, the first and last date of all, the window's first.
struct ListingCounts {
  std::int64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::optional<std::int64_t> window_first;
};

// One chat's names-only figures: its newest date and how many messages fall in the window.
struct ListingActivity {
  std::optional<std::int64_t> newest;
  std::int64_t count = 0;
};
using ListingActivityByChat = std::unordered_map<std::int64_t, ListingActivity>;

// Virtual-machine steps between two looks at the cancellation token.
inline constexpr int kListingProgressSteps = 10'000;

// The running statement of `conn` fails with an interrupt once `token` is cancelled. `token` must
// outlive the connection's statements.
void interrupt_on_cancel(db::Connection& conn, const runtime::CancellationToken& token);

// ?1 = start, ?2 = end.
db::SqlResult<void> bind_listing_window(db::Statement& st, std::int64_t start, std::int64_t end);

// A stored date as the listings show it: "YYYY-MM-DDThh:mm:ss+00:00", nothing for 0 (after the
// nanosecond division) or a date outside the calendar.
std::optional<std::string> listing_date_text(std::int64_t value, backup::SmsSchema schema);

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

// The names-only pass of `listing` (the function name the lines carry): `sql` gives (chat, newest date,
// count in window) with ?1 = start and ?2 = end. Nothing when the query cannot run (WARN "<listing>:
// stage-1 activity query failed — full listing" on `target`): the caller then lists in full.
std::optional<ListingActivityByChat> read_listing_activity(db::Connection& conn, std::string_view sql,
                                                           std::int64_t start, std::int64_t end,
                                                           std::string_view listing, std::string_view target);

// How the chat rows' read takes a step that fails before any row came.
enum class FirstStepFailure { DropsRow, FailsRead };

// Steps `st` over the chat rows a listing starts from, calling `map_row(row)` (an error text, or nothing
// when the row was kept) for each. A row that does not map, or a failing step (which ends the read), is
// WARN `row_warn` on `parse` with `error` and `dropped_so_far`; when any were dropped, WARN `total_warn`
// on `total_target` with `dropped_rows` and `kept_rows`. With FailsRead, a step failing before any row
// ends the read with its error instead, unlogged.
template <class F>
db::SqlResult<void> read_listing_chat_rows(db::Statement& st, FirstStepFailure first_failure, std::string_view row_warn,
                                           std::string_view total_target, std::string_view total_warn, F&& map_row) {
  std::int64_t dropped = 0;
  std::int64_t kept = 0;
  for (;;) {
    auto more = st.step();
    if (!more && first_failure == FirstStepFailure::FailsRead && kept == 0 && dropped == 0) {
      return std::unexpected(more.error());
    }
    std::string error;
    if (!more) {
      error = more.error().text;
    } else if (!*more) {
      break;
    } else if (std::optional<std::string> err = map_row(st.row())) {
      error = std::move(*err);
    } else {
      ++kept;
      continue;
    }
    ++dropped;
    log::warn("parse", row_warn, {{"error", error}, {"dropped_so_far", dropped}});
    if (!more) break;  // a failed step ends the query
  }
  if (dropped > 0) log::warn(total_target, total_warn, {{"dropped_rows", dropped}, {"kept_rows", kept}});
  return {};
}

}  // namespace qm::browse
