#pragma once
// Raw SQL on a database file for tests, through a connection of its own per call; failures fail the
// current test.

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

}  // namespace qm::test
