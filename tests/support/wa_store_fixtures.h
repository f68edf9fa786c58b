#pragma once
// Cache-database fixtures of the WhatsApp stores, written with raw SQL.

#include <filesystem>

namespace qm::test {

// Five `wa_failed_media` rows m0, m1, m2, m3, m5 with those retry counts; file paths "/retry/{id}";
// m0 and m1 in chat "a@g.us", the others in "b@g.us". The table must exist.
void seed_wa_failed_rows(const std::filesystem::path& db);

// A `wa_checkpoint` of the four original columns (plus `run_start_anchor` when asked) with row 1.
void make_legacy_wa_checkpoint(const std::filesystem::path& db, bool with_anchor);

}  // namespace qm::test
