#pragma once
// The cache database's start-time upgrade, run once per start on the setup thread before any store.
// Drops the two legacy upload de-duplication tables every time, and below schema version 6 wipes the
// gallery tables (below 5 both, at 5 only `gallery_failed_media`) and steps `user_version` to 6.
// Never fails: every problem is logged (targets `im_diag`, `wa_diag`, `gallery_diag`) and the next step
// runs, except that a failed open or version probe ends the upgrade.

#include <string_view>

namespace qm::db {

inline constexpr int kCacheSchemaVersion = 6;

void drop_legacy_upload_dedup_tables(std::string_view path);

}  // namespace qm::db
