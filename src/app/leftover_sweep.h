#pragma once
// Removes update downloads an earlier run left in the private temp folder: directories named
// product "-" version "-updater-" anything, last written more than an hour ago. Links and entries
// dated in the future are left alone. One INFO line per removed folder, one WARN per failure; a temp
// folder that cannot be listed ends the sweep silently. Meant for a detached thread; touches only the
// temp folder and the log.

#include <filesystem>
#include <string_view>

#include "time/clock.h"

namespace qm::app {

// Whether `name` has the form product, "-", a non-empty version of ASCII letters, digits, "+", "-"
// and ".", then "-updater-" and anything.
bool is_leftover_updater_name(std::string_view name, std::string_view product);

void remove_leftover_updater_downloads(std::string_view product);

// The same sweep over a given folder and instant, for a thread that must not reach back into the
// process environment, which may be replaced or gone by the time it runs.
void remove_leftover_updater_downloads(const std::filesystem::path& temp, time::SystemTime now,
                                       std::string_view product);

}  // namespace qm::app
