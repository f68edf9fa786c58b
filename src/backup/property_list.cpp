/*
 * Reads property lists, XML or binary, through libplist and gives typed views of the parsed tree.
 * read_file bounds and loads a file, then hands the bytes to parse, which picks the format by the
 * leading bytes and gives the root to a PropertyList that frees it. Lookups start at root() and
 * step down with operator[] and at; a failed step gives an empty Value, on which further steps and
 * reads are absent too.
 */
#include "backup/property_list.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "backup/backup_file.h"
#include "sys/unique_fd.h"
#include "text/utf8.h"

namespace qm::backup {

namespace {

constexpr std::string_view kPlistByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBinaryPlistMagic = "bplist00";
// Property list dates count from 2001-01-01T00:00:00Z.
constexpr std::int64_t kPlistEpochUnixSeconds = 978'307'200;

// The header holds nodes as void pointers and so does not include plist.h; the cast back to
// libplist's handle is kept here.
plist_t as_node(void* node) { return static_cast<plist_t>(node); }

error::AppError too_large(const std::filesystem::path& path) {
  // Shifting by 20 turns bytes into MiB: 16 * 1024 * 1024 >> 20 prints 16.
  return error::AppError::parse(fmt::format("{} is larger than {} MiB, too large for a property list",
                                            text::to_valid_utf8(path.native()), kMaxPropertyListBytes >> 20));
}

}  // namespace

void PropertyList::Free::operator()(void* node) const {
  // Freeing the root frees the whole tree, so a Value taken from it dangles afterwards.
  if (node != nullptr) plist_free(as_node(node));
}

PropertyList::Value PropertyList::Value::operator[](std::string_view key) const {
  if (node_ == nullptr || plist_get_node_type(as_node(node_)) != PLIST_DICT) return Value(nullptr);
  // libplist takes keys as C strings: a key with a NUL in it names nothing.
  if (key.find('\0') != std::string_view::npos) return Value(nullptr);
  // The item is borrowed from the dictionary and null when the key is missing. The temporary
  // string supplies the closing NUL that a string_view may lack.
  return Value(plist_dict_get_item(as_node(node_), std::string(key).c_str()));
}

PropertyList::Value PropertyList::Value::at(std::size_t index) const {
  if (node_ == nullptr || plist_get_node_type(as_node(node_)) != PLIST_ARRAY) return Value(nullptr);
  // Compared at full width before the cast below narrows it: an index of 2^32 is refused here
  // instead of wrapping to item 0.
  if (index >= plist_array_get_size(as_node(node_))) return Value(nullptr);
  return Value(plist_array_get_item(as_node(node_), static_cast<std::uint32_t>(index)));
}

std::optional<std::string> PropertyList::Value::string() const {
  if (node_ == nullptr || plist_get_node_type(as_node(node_)) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(as_node(node_), &length);
  if (text == nullptr) return std::nullopt;
  // The text belongs to the node, so it is copied, and by length, which keeps bytes after an
  // embedded NUL.
  return std::string(text, length);
}

std::optional<std::int64_t> PropertyList::Value::integer() const {
  if (node_ == nullptr || plist_get_node_type(as_node(node_)) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(as_node(node_), &value);
  // libplist keeps a negative integer as its two's complement: those and values above the signed range
  // both come out negative here, and no caller reads a negative size or count.
  return static_cast<std::int64_t>(value);
}

std::optional<time::SystemTime> PropertyList::Value::date() const {
  if (node_ == nullptr || plist_get_node_type(as_node(node_)) != PLIST_DATE) return std::nullopt;
  std::int32_t seconds = 0;
  std::int32_t micros = 0;
  plist_get_date_val(as_node(node_), &seconds, &micros);
  // The sum runs in 64 bits because the constant does. A stored 86400 gives 978393600, which is
  // 2001-01-02T00:00:00Z; a negative count gives a time before 2001.
  return time::SystemTime(std::chrono::seconds(kPlistEpochUnixSeconds + seconds) + std::chrono::microseconds(micros));
}

std::optional<std::uint64_t> PropertyList::Value::uid() const {
  if (node_ == nullptr || plist_get_node_type(as_node(node_)) != PLIST_UID) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uid_val(as_node(node_), &value);
  return value;
}

error::Result<PropertyList> PropertyList::parse(std::string_view bytes, std::string_view name) {
  // This bound also keeps the 32-bit length casts below lossless.
  if (bytes.size() > kMaxPropertyListBytes) {
    return error::fail(error::AppError::parse(
        fmt::format("{} is larger than {} MiB, too large for a property list", name, kMaxPropertyListBytes >> 20)));
  }
  plist_t root = nullptr;
  if (bytes.starts_with(kBinaryPlistMagic)) {
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    // Input that is nothing but the mark becomes empty here, is not handed to libplist, and ends
    // in the error below.
    if (bytes.starts_with(kPlistByteOrderMark)) bytes.remove_prefix(kPlistByteOrderMark.size());
    if (!bytes.empty()) plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  // The parser's return code is not consulted: a root that is still null is the sign of failure.
  if (root == nullptr) return error::fail(error::AppError::parse(fmt::format("{} is not a property list", name)));
  return PropertyList(root);
}

error::Result<PropertyList> PropertyList::read_file(const std::filesystem::path& path) {
  auto opened = open_backup_file(path);
  if (!opened) return error::fail(error::AppError::io(text::to_valid_utf8(path.native()), opened.error().os_error()));
  const sys::UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return error::fail(error::AppError::io(text::to_valid_utf8(path.native()), sys::OsError::posix(errno)));
  }
  // The sign is tested first because the cast would turn a negative size into a huge one.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxPropertyListBytes)
    return error::fail(too_large(path));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16 * 1024];
  for (;;) {
    const auto n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal arrived before any data was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return error::fail(error::AppError::io(text::to_valid_utf8(path.native()), sys::OsError::posix(errno)));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPropertyListBytes) return error::fail(too_large(path));  // grew while being read
  }
  return parse(bytes, text::to_valid_utf8(path.filename().native()));
}

}  // namespace qm::backup
