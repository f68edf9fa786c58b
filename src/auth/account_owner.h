#pragma once
// Whose local sync state the cache database holds: a one-row table `account_owner(user_id TEXT NOT
// NULL)`. The profile fetch reports the signed-in user's id here; when it differs from the recorded
// one, the user-scoped tables (user_scoped_state.h) are emptied before the new owner is recorded, then
// the folders of copies their failed rows point at (retry media, gallery cache) and the photo tiles,
// with WARN `lifecycle` "local sync state belonged to another account — cleared" carrying `tables`
// ("name=rows,..." of the tables that existed) and `rows` (their total).
// The first owner is recorded without clearing anything.
//
// The check, the clearing and the new owner are one immediate transaction, so concurrent fetches
// clear at most once; on any database error nothing is cleared and the recorded owner stays.
// Removing the copies follows the commit; a copy that cannot be removed is logged and left.
//
// Thread-safety: may be called from any thread; blocks on the database and the file system.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user_scoped_state.h"
#include "error/app_error.h"

namespace qm::auth::account_owner {

inline constexpr std::string_view kTable = "account_owner";

struct Outcome {
  bool recorded_first = false;  // no owner was recorded before
  bool cleared = false;         // another owner was recorded: the local state was emptied
  std::vector<user_scoped_state::ClearedTable> tables;
  std::int64_t rows = 0;
};

// Against the cache database (`db::cache_db_path`), the retry-media folder, `db::gallery_cache_dir` and
// `db::photo_tiles_dir`.
error::Result<Outcome> reconcile(std::string_view user_id);

// The same against the database file `db_path`, emptying the folders `copy_dirs` when it clears.
error::Result<Outcome> reconcile(const std::string& db_path, std::string_view user_id,
                                 std::span<const std::filesystem::path> copy_dirs);

}  // namespace qm::auth::account_owner
