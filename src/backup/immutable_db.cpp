/*
 * Builds the immutable URI as text, and opens databases by passing the plain path to the backup
 * opener.
 */
#include "backup/immutable_db.h"

#include "backup/backup_file.h"
#include "db/descriptor_db.h"

namespace qm::backup {

std::string immutable_uri(std::string_view path) { return "file:" + db::uri_path_text(path) + "?immutable=1"; }

db::SqlResult<db::Connection> open_immutable_db(const std::filesystem::path& path) { return open_backup_db(path); }

}  // namespace qm::backup
