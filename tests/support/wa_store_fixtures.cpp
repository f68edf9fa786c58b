/*
 * Fills cache databases for WhatsApp store tests with plain SQL, so a test can begin from known
 * rows or an older table shape.
 */
#include "support/wa_store_fixtures.h"

#include <fmt/format.h>

#include "support/sql_helpers.h"

namespace qm::test {

void seed_wa_failed_rows(const std::filesystem::path& db) {
  for (const int count : {0, 1, 2, 3, 5}) {
    exec_sql(db, fmt::format("INSERT INTO wa_failed_media (message_id, chat_jid, file_path, filename, retry_count, "
                             "error_message) VALUES ('m{0}', '{1}', '/retry/m{0}', 'f{0}.jpg', {0}, 'e{0}')",
                             count, count < 2 ? "a@g.us" : "b@g.us"));
  }
}

void make_legacy_wa_checkpoint(const std::filesystem::path& db, bool with_anchor) {
  exec_sql(db,
           "CREATE TABLE wa_checkpoint (id INTEGER PRIMARY KEY CHECK (id = 1), last_known_pk INTEGER NOT NULL DEFAULT "
           "0, first_known_pk INTEGER NOT NULL DEFAULT 0, updated_at_utc TEXT NOT NULL DEFAULT (datetime('now')))");
  if (with_anchor) exec_sql(db, "ALTER TABLE wa_checkpoint ADD COLUMN run_start_anchor INTEGER NOT NULL DEFAULT 0");
  exec_sql(db, "INSERT INTO wa_checkpoint (id) VALUES (1)");
}

}  // namespace qm::test
