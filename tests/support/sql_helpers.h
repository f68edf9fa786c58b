#pragma once
// Raw SQL on a database file for tests, through a connection of its own per call; failures fail the
// current test.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

void exec_sql(const std::filesystem::path& db, std::string_view sql);
std::int64_t query_int(const std::filesystem::path& db, std::string_view sql);
// The first column of the first row; nothing without a row (or for NULL).
std::optional<std::string> query_text(const std::filesystem::path& db, std::string_view sql);
// "name TYPE" per column (with NOT NULL / defaults as pragma_table_info reports them), in order.
std::vector<std::string> column_names(const std::filesystem::path& db, std::string_view table);

// Overwrites the leaf pages of `table`'s b-tree after its first `keep_leaves` (in key order) with bytes
// that are no SQLite page: the header and schema stay sound, so the file opens and a read of the table
// returns the rows of the kept leaves before its step fails (SQLITE_CORRUPT). Returns how many pages
// were overwritten (0 fails the current test: the table was too small to span more leaves).
std::size_t damage_table_pages(const std::filesystem::path& db, std::string_view table, std::size_t keep_leaves);

}  // namespace qm::test
