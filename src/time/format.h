#pragma once
// Human-facing date and time texts. Local times use the process's time zone as the C library knows it
// (`TZ`); after changing `TZ`, call tzset() for it to take effect. Thread-safe (localtime_r/gmtime_r).

#include <chrono>
#include <string>

#include "time/clock.h"

namespace qm::time {

// "YYYY-MM-DD HH:MM:SS.mmm +hh:mm" in local time with the offset in effect at `t`; milliseconds cut.
std::string format_local(SystemTime t);

// The local zone's offset from UTC in effect at `t` (east positive).
std::chrono::seconds local_offset(SystemTime t);

// "YYYY-MM-DD" of `t` in UTC.
std::string utc_date(SystemTime t);

// `t` in UTC (whole seconds) through strftime's `pattern`, e.g. "%Y-%m-%dT%H:%M:%S".
std::string format_utc(SystemTime t, const char* strftime_pattern);

}  // namespace qm::time
