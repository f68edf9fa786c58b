#pragma once
// Helpers of the upload tests: the kept-database folder, fixture files, raw SQL on a database file,
// conversations of an exact written size and the shared scoped TZ.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parse/transformer.h"
#include "support/scoped_tz.h"

namespace qm::test::upload {

// <build tree>/tests/upload/out, created. Databases a reviewer may open with sqlite3 live here.
std::filesystem::path out_dir();
// `out_dir() / name` with any earlier copy (and its -wal/-shm/-journal files) removed. Each test uses
// its own name, so parallel test processes never touch each other's files.
std::filesystem::path fresh_out_db(std::string_view name);

// tests/fixtures/<relative>.
std::filesystem::path fixture_path(std::string_view relative);
std::string read_file(const std::filesystem::path& path);

// Raw SQL on a database file through a connection of its own; failures fail the current test.
void exec_sql(const std::filesystem::path& db, std::string_view sql);
std::int64_t query_int(const std::filesystem::path& db, std::string_view sql);
std::optional<std::string> query_text(const std::filesystem::path& db, std::string_view sql);
// "name TYPE" per column (with NOT NULL / defaults as pragma_table_info reports them), in order.
std::vector<std::string> column_names(const std::filesystem::path& db, std::string_view table);

// A conversation whose written JSON is exactly `size` bytes, holding `messages` short messages (ids
// from `first_id`). Fails the test when `size` is below the smallest such conversation.
parse::UploadConversation conversation_of_size(std::size_t size, std::size_t messages = 0, std::string chat_id = "c",
                                               std::int64_t first_id = 1);

using test::ScopedTz;

}  // namespace qm::test::upload
