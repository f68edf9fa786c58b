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

#include "imessage/transformer.h"
#include "support/scoped_tz.h"
#include "support/sql_helpers.h"

namespace qm::test::upload {

// <build tree>/tests/upload/out, created. Databases a reviewer may open with sqlite3 live here.
std::filesystem::path out_dir();
// `out_dir() / name` with any earlier copy (and its -wal/-shm/-journal files) removed. Each test uses
// its own name, so parallel test processes never touch each other's files.
std::filesystem::path fresh_out_db(std::string_view name);

// tests/fixtures/<relative>.
std::filesystem::path fixture_path(std::string_view relative);
std::string read_file(const std::filesystem::path& path);

// Raw SQL on a database file (tests/support/sql_helpers.h).
using test::column_names;
using test::exec_sql;
using test::query_int;
using test::query_text;

// A conversation whose written JSON is exactly `size` bytes, holding `messages` short messages (ids
// from `first_id`). Fails the test when `size` is below the smallest such conversation.
imessage::UploadConversation conversation_of_size(std::size_t size, std::size_t messages = 0, std::string chat_id = "c",
                                                  std::int64_t first_id = 1);

using test::ScopedTz;

}  // namespace qm::test::upload
