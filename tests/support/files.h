#pragma once
// Whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::test {

// Writes `content` to `path` (replacing it), making the parent folders first.
void write_file(const std::filesystem::path& path, std::string_view content);

// The file's bytes; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace qm::test
