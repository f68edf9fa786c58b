/*
 * Turns a file path into a percent-encoded SQLite file: URI, and opens a database by passing the
 * plain path on to open_backup_db.
 */
#include "parse/immutable_db.h"

#include "parse/backup_file.h"

namespace qm::parse {

namespace {

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '~';
}

}  // namespace

std::string immutable_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  uri.reserve(path.size() + 20);
  for (const char ch : path) {
    // Unsigned, so bytes from 0x80 up give hex indexes 0 to 15; a space (0x20) becomes %20.
    const auto c = static_cast<unsigned char>(ch);
    if (keeps(c)) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?immutable=1";
  return uri;
}

db::SqlResult<db::Connection> open_immutable_db(const std::filesystem::path& path) { return open_backup_db(path); }

}  // namespace qm::parse
