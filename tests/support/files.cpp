/*
 * Writes and reads whole files through binary streams, so bytes pass unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace qm::test {

void write_file(const std::filesystem::path& path, std::string_view content) {
  // A bare name such as "a.txt" has no parent path and so no folder to make.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qm::test
