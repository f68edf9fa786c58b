#pragma once
// Contact names for message handles (phone numbers, e-mail addresses), from the phone's address book
// in a device backup or from a Mac's address book files.
//
// A `ContactResolver` is immutable once built, so one can be shared between threads without locking.
// `load` and `macos_contacts` do blocking SQLite work: call them off the asynchronous runtime. The
// address books are opened read-only and never written.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/app_error.h"

namespace qm::backup {

// One identifier of an address book with its person's display name (empty when the book has none).
struct ContactRow {
  std::string identifier;
  std::string display_name;
};

class ContactResolver {
 public:
  // Resolves every handle to itself.
  static ContactResolver empty();
  // Row order matters: an identifier's own key goes to the last row naming it, a phone variant to
  // the first; a nine-digit suffix shared by different names matches nobody. Rows without a name are
  // skipped.
  static ContactResolver from_rows(const std::vector<ContactRow>& rows);

  // The display name matching `handle` (exact key, normalised form, then phone suffix), or a copy of
  // `handle` itself.
  std::string resolve(std::string_view handle) const;

  // Display name by key: every identifier lower-cased plus the phone variants.
  const std::unordered_map<std::string, std::string>& exact() const { return exact_; }
  // Display name by the last nine digits of a phone number; nullopt marks an ambiguous suffix.
  const std::unordered_map<std::string, std::optional<std::string>>& suffix() const { return suffix_; }

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::optional<std::string>> suffix_;
};

// The ASCII digits of `text`, in order.
std::string digits_only(std::string_view text);

namespace contact_resolver {

// Reads the phone's `AddressBook.sqlitedb` at `path` (the caller finds it, e.g. through the backup's
// manifest), opened as a backup file (backup/backup_file.h): never through a link. Database error "Cannot open AddressBook: …", "AddressBook prepare: …" or
// "AddressBook query: …"; rows that do not map are dropped and logged by the lenient reader.
error::Result<ContactResolver> load(std::string_view path);

// Reads the Mac address book files under the profile folder's
// "Library/Application Support/AddressBook": the base file, then one per entry of its "Sources"
// folder. A file that cannot be read is logged at WARN and skipped; no profile folder gives an empty
// resolver. Never fails.
ContactResolver macos_contacts();

// `handle` without leading "tel:" then "sms:" prefixes, reduced to its ASCII digits, keeping a
// leading "+" (after any white space). May be empty.
std::string normalize_handle(std::string_view handle);

// The last nine digits of a handle with more than eight digits and no "@".
std::optional<std::string> phone_suffix_key(std::string_view handle);

}  // namespace contact_resolver
}  // namespace qm::backup
