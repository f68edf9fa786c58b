/*
 * Locates and prepares files for the upload tests and builds conversations padded to an exact
 * size. Output databases live under the binary's folder, while fixtures are found from this source
 * file's own path.
 */
#include "upload_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "imessage/upload_records.h"

namespace qm::test::upload {

namespace fs = std::filesystem;

namespace {

// Prefers a non-empty QM_BINARY_DIR, then the folder of the running executable through Linux's
// /proc, then the current directory.
fs::path binary_dir() {
  if (const char* dir = std::getenv("QM_BINARY_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}


}  // namespace

fs::path out_dir() {
  const fs::path dir = binary_dir() / "tests" / "upload" / "out";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path fresh_out_db(std::string_view name) {
  const fs::path p = out_dir() / std::string(name);
  std::error_code ec;
  // SQLite keeps these side files next to the database; a stale one could be taken as belonging to
  // the new file of the same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
  return p;
}

fs::path fixture_path(std::string_view relative) {
  // Two parents up from tests/support/ is tests/, so moving this file to another depth breaks the
  // lookup.
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / std::string(relative);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The failure is non-fatal, and an unreadable file yields an empty string.
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

imessage::UploadConversation conversation_of_size(std::size_t size, std::size_t messages, std::string chat_id,
                                                  std::int64_t first_id) {
  imessage::UploadConversation c;
  c.chat_id = std::move(chat_id);
  c.chat_type = "individual";
  for (std::size_t i = 0; i < messages; ++i) {
    imessage::UploadMessage m;
    m.message_id = first_id + static_cast<std::int64_t>(i);
    m.sender = "s";
    m.timestamp = "t";  // not a date-time: written unchanged in every zone
    c.messages.push_back(std::move(m));
  }
  // Measured while `name` is still empty. Each 'n' needs no JSON escaping and adds one byte, so a
  // base of 120 and a size of 200 need 80 of them. Any field changed after this would spoil the
  // total.
  const std::size_t base = qm::imessage::conversation_size(c);
  if (size < base) {
    ADD_FAILURE() << "conversation_of_size: " << size << " is below the minimum " << base;
    return c;
  }
  c.name.assign(size - base, 'n');
  return c;
}

}  // namespace qm::test::upload
