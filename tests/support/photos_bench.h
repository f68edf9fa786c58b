#pragma once
// Shared pieces of the photo library benchmarks: the generated backup they reuse, and the plain
// sqlite3 C-API runs they are measured against (every row stepped, every column read).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// Prints "<program>: <what>" on standard error and exits 1.
[[noreturn]] void bench_die(std::string_view program, const std::string& what);

// `given`, else "gallery_backup_<assets>" beside the running program, made by the sibling
// gen_photos_backup when it has no Manifest.db yet.
std::filesystem::path photos_bench_backup(std::optional<std::filesystem::path> given, std::int64_t assets);

// The same from the command line: "--backup=DIR" or "--assets=N" (default 10^5) are taken out, the other
// arguments (the program first) are left in `rest` for Google Benchmark.
std::filesystem::path photos_bench_backup(int argc, char** argv, std::vector<char*>& rest);

// The backup's Photos.sqlite blob, opened read-only in place (immutable); exits when there is none.
sqlite3* open_bench_library(const std::filesystem::path& backup);
// The backup's Manifest.db, read-only.
sqlite3* open_bench_manifest(const std::filesystem::path& backup);

// Steps every row of `st` reading every column; returns the rows.
std::int64_t drain_rows(sqlite3_stmt* st);
std::int64_t run_plain_sql(sqlite3* db, std::string_view sql);
// "CameraRollDomain" lookups of `paths`, 500 per statement, as the reader's batched lookup makes them.
void plain_manifest_lookup(sqlite3* manifest, const std::vector<std::string>& paths);

// The statements of the library model's photos and collections on a library with every optional column.
const std::vector<std::string_view>& library_model_statements();

}  // namespace qm::test
