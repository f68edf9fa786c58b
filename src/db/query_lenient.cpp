/*
 * Keeps the logging of the lenient row readers out of their templates: a debug line for a dropped
 * row, a warning for the totals.
 */
#include "db/query_lenient.h"

#include "log/log.h"

namespace qm::db::detail {

void log_row_dropped(std::string_view context, std::string_view error) {
  log::debug("row_drop", "row dropped", {{"context", context}, {"error", error}});
}

void log_rows_dropped(std::string_view context, std::size_t dropped, std::size_t kept) {
  log::warn("row_drop", "rows dropped due to row-level mapping errors",
            {{"context", context}, {"dropped", dropped}, {"kept", kept}});
}

}  // namespace qm::db::detail
