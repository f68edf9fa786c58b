#pragma once
// The property lists of a backup (Info.plist, Manifest.plist, Status.plist, the archived records of
// Manifest.db's `file` column), in the XML or the binary form, parsed by libplist. Every property list
// the program reads comes through here, so both forms always read alike.
//
// Outside input: a file is read as a backup file (backup/backup_file.h: never through a link, never a
// FIFO or a device) and refused above `kMaxPropertyListBytes`. A value of another type than asked for
// reads as absent, never as a converted value.
//
// A `PropertyList` owns its tree and is not changed once parsed: one list may be read from several
// threads; a `Value` is a view into it and lives no longer than the list.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "time/clock.h"

namespace qm::backup {

// Far above any property list a phone writes (an Info.plist with its applications is a few MiB).
inline constexpr std::size_t kMaxPropertyListBytes = 16 * 1024 * 1024;

class PropertyList {
 public:
  class Value {
   public:
    bool exists() const { return node_ != nullptr; }
    // The value under `key` of a dictionary; absent for anything else.
    Value operator[](std::string_view key) const;
    // Item `index` of an array; absent for anything else.
    Value at(std::size_t index) const;
    // Strings as stored (not checked for UTF-8).
    std::optional<std::string> string() const;
    // Integers that fit in 64 signed bits.
    std::optional<std::int64_t> integer() const;
    std::optional<time::SystemTime> date() const;
    // A keyed archive's object reference.
    std::optional<std::uint64_t> uid() const;

   private:
    friend class PropertyList;
    explicit Value(void* node) : node_(node) {}
    void* node_ = nullptr;
  };

  // XML (with or without a byte order mark) or binary ("bplist00"). Parse "<name> is not a property
  // list" when neither form reads; `name` only labels the error.
  static error::Result<PropertyList> parse(std::string_view bytes, std::string_view name = "the property list");
  // The file read as a backup file, then parsed. Io "<path>: <reason>" when it cannot be read (a link,
  // not a regular file, missing), Parse "<path> is larger than 16 MiB, too large for a property list".
  static error::Result<PropertyList> read_file(const std::filesystem::path& path);

  Value root() const { return Value(root_.get()); }

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PropertyList(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

}  // namespace qm::backup
