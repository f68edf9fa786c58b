#pragma once
// Per chat of a Modern message database, the row id of the newest not-yet-uploaded message that a sync
// would really upload: one with text content, or one with an allow-listed attachment that is there
// (in the backup's manifest with its blob on disk; for the Mac source any allow-listed attachment).
//
// Runs on the caller's thread and connection; `qm_uploaded` must be staged on it.

#include <cstdint>
#include <map>
#include <string_view>

#include "db/connection.h"
#include "error/app_error.h"

namespace qm::browse {

// Ids bound per attachment statement.
inline constexpr std::size_t kUploadableIdChunk = 500;

// Chat row id -> message row id; chats without an uploadable message are absent. `source` is the
// backup folder or "mac://messages". Fails when a statement cannot be prepared or bound, or the
// manifest lookup fails; unreadable rows are skipped and logged.
error::Result<std::map<std::int64_t, std::int64_t>> uploadable_max_rowids(db::Connection& conn,
                                                                          std::string_view source);

// Empty, or only Unicode white space and U+FFFC (the attachment placeholder).
bool is_blank_message_text(std::string_view text);

}  // namespace qm::browse
