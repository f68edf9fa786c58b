/*
 * Turns address book rows into two lookup tables and answers name lookups from them. Both loaders
 * get plain rows through `open_book` and `read_rows` and hand them to `from_rows`, so the phone
 * and Mac paths differ only in SQL, opener and number of files. Building and looking up derive
 * their keys with the same `normalize_handle` and `phone_suffix_key`; a rule changed in either
 * moves stored and searched keys together. Lookup goes from the strictest key to the loosest, so a
 * suffix decides only when no full key matches.
 */
#include "backup/contact_resolver.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_file.h"
#include "db/connection.h"
#include "db/query_lenient.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/unicode_case.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::backup {
namespace {

constexpr std::string_view kContactResolverLog = "parse::contact_resolver";
constexpr std::size_t kSuffixDigits = 9;

// Columns are read by position, identifier then name, by the reader shared with the Mac statement.
// TRIM drops the stray space when only one name is set, and NULLIF turns an empty result into NULL
// so that COALESCE moves on.
constexpr std::string_view kDeviceStatement = R"(SELECT
mv.value AS identifier,
COALESCE(
NULLIF(TRIM(COALESCE(p.First, '') || ' ' || COALESCE(p.Last, '')), ''),
p.First,
p.Last,
p.Nickname,
p.Organization
) AS display_name
FROM ABMultiValue mv
JOIN ABPerson p ON mv.record_id = p.ROWID
WHERE mv.property IN (3, 4, 5, 100, 101, 102, 103)
AND mv.value IS NOT NULL
AND mv.value != '')";

// Phone numbers and e-mail addresses come from separate tables and are stacked into one `ident`
// column, so a person gives one row per number and per address.
constexpr std::string_view kMacStatement = R"(SELECT v.ident,
COALESCE(
NULLIF(TRIM(COALESCE(r.ZFIRSTNAME, '') || ' ' || COALESCE(r.ZLASTNAME, '')), ''),
r.ZNICKNAME,
r.ZORGANIZATION
)
FROM (SELECT ZOWNER AS owner, ZFULLNUMBER AS ident FROM ZABCDPHONENUMBER
UNION ALL
SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS) v
JOIN ZABCDRECORD r ON r.Z_PK = v.owner
WHERE v.ident IS NOT NULL AND v.ident != '')";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The keys a phone identifier adds besides itself, in insertion order.
std::vector<std::string> phone_variants(std::string_view identifier) {
  std::vector<std::string> out;
  // An e-mail address may contain digits, which would otherwise become a phone key.
  if (identifier.find('@') != std::string_view::npos) return out;
  const std::string n = contact_resolver::normalize_handle(identifier);
  if (n.empty()) return out;
  out.push_back(n);
  // "+1 (202) 555-0123" normalises to the 12 characters "+12025550123" and also gives "2025550123"
  // here and "12025550123" below; a bare "2025550123" gives "+12025550123" instead.
  if (n.size() == 12 && starts_with(n, "+1")) out.push_back(n.substr(2));
  if (n.size() == 10 && n.front() != '+') out.push_back("+1" + n);
  if (n.front() == '+') out.push_back(n.substr(1));
  // Lower-casing would leave digits and "+" as they are, so the variants are already keys.
  return out;
}

// An address book file opened with its statement prepared. Members are destroyed in reverse order, so
// the statement goes before its connection.
struct OpenBook {
  db::Connection connection;
  db::Statement statement;
};

// The phone's book lies in a backup and is opened through the backup opener; the Mac's by name.
error::Result<OpenBook> open_book(std::string_view path, std::string_view sql, bool in_backup) {
  auto conn = in_backup ? open_backup_db(std::filesystem::path(path)) : db::Connection::open(path, db::kReadOnly);
  if (!conn) return error::fail(conn.error().app("Cannot open AddressBook"));
  auto st = conn->prepare(sql);
  if (!st) return error::fail(st.error().app("AddressBook prepare"));
  // SQLite reads an unbound parameter as NULL, so a statement that expects one would run and
  // quietly match the wrong rows; it is refused here instead.
  if (const int n = st->parameter_count(); n != 0) {
    return error::fail(error::AppError::database("AddressBook query",
                                                 fmt::format("statement expects {} parameters, none are bound", n)));
  }
  return OpenBook{std::move(*conn), std::move(*st)};
}

std::vector<ContactRow> read_rows(db::Statement& statement, std::string_view context) {
  return db::query_lenient(
      statement,
      [](const db::Row& row) -> db::SqlResult<ContactRow> {
        auto cols = row.columns<std::string, std::optional<std::string>>();
        if (!cols) return std::unexpected(std::move(cols.error()));
        auto& [identifier, name] = *cols;
        // A NULL name becomes an empty one, which `from_rows` skips.
        return ContactRow{std::move(identifier), std::move(name).value_or(std::string())};
      },
      context);
}

}  // namespace

// Bytes of a multi-byte UTF-8 character all lie above the ASCII range, so digits of other scripts
// are dropped, not misread.
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

ContactResolver ContactResolver::empty() { return ContactResolver(); }

ContactResolver ContactResolver::from_rows(const std::vector<ContactRow>& rows) {
  ContactResolver r;
  for (const ContactRow& row : rows) {
    // An empty name stored here could replace a real one and make `resolve` return an empty
    // string.
    if (row.display_name.empty()) continue;
    // Assigning lets an identifier take its own key back from a variant: "+12025550123" of Ann
    // first claims "2025550123" for her, then a later row of Ben naming "2025550123" takes it. In
    // the other order Ann's variant finds the key taken and leaves it.
    r.exact_.insert_or_assign(text::unicode_lower(row.identifier), row.display_name);
    for (std::string& variant : phone_variants(row.identifier)) {
      r.exact_.try_emplace(std::move(variant), row.display_name);
    }
    if (auto key = contact_resolver::phone_suffix_key(row.identifier)) {
      auto [it, inserted] = r.suffix_.try_emplace(std::move(*key), row.display_name);
      // Ann then Ben on one suffix leaves nullopt, and the entry stays so for later rows, even
      // another of Ann's. Erasing it instead would let the next row claim the suffix. Equal names,
      // as in a contact listed twice, are no conflict.
      if (!inserted && it->second && *it->second != row.display_name) it->second.reset();
    }
  }
  return r;
}

std::string ContactResolver::resolve(std::string_view handle) const {
  if (auto it = exact_.find(text::unicode_lower(handle)); it != exact_.end()) return it->second;
  // A handle without digits normalises to an empty key, which `phone_variants` never produces and
  // both statements filter out.
  if (auto it = exact_.find(contact_resolver::normalize_handle(handle)); it != exact_.end()) {
    return it->second;
  }
  if (auto key = contact_resolver::phone_suffix_key(handle)) {
    // An ambiguous suffix falls through to the handle itself, so no name is picked at random.
    if (auto it = suffix_.find(*key); it != suffix_.end() && it->second) return *it->second;
  }
  return std::string(handle);
}

namespace contact_resolver {

error::Result<ContactResolver> load(std::string_view path) {
  auto book = open_book(path, kDeviceStatement, true);
  if (!book) return error::fail(std::move(book.error()));
  return ContactResolver::from_rows(read_rows(book->statement, "contact_resolver::load"));
}

ContactResolver macos_contacts() {
  namespace fs = std::filesystem;
  const auto home = platform::env().home_dir();
  if (!home) return ContactResolver::empty();

  const fs::path base = *home / "Library" / "Application Support" / "AddressBook";
  constexpr std::string_view kFileName = "AddressBook-v22.abcddb";
  std::vector<fs::path> candidates{base / kFileName};
  std::error_code ec;
  // A missing "Sources" folder sets `ec` and the loop never runs; an error midway ends it but
  // keeps the candidates gathered so far.
  for (fs::directory_iterator it(base / "Sources", ec), end; !ec && it != end; it.increment(ec)) {
    candidates.push_back(it->path() / kFileName);
  }

  std::vector<ContactRow> rows;
  for (const fs::path& file : candidates) {
    // Candidates are built from folder names alone, so an absent file is ordinary and passes
    // without a warning.
    if (!fs::is_regular_file(file, ec)) continue;
    auto book = open_book(file.string(), kMacStatement, false);
    if (!book) {
      log::warn(kContactResolverLog, "Mac AddressBook read failed (skipped)",
                {{"db", text::to_valid_utf8(file.string())}, {"error", book.error().message}});
      continue;
    }
    auto more = read_rows(book->statement, "contact_resolver::macos_contacts");
    // Rows of all files are pooled before the tables are built, so a suffix shared by people in
    // two different books is still seen as ambiguous.
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // `contacts` counts rows, so a person with two numbers counts twice; `dbs` counts candidates,
  // including those skipped.
  log::info(kContactResolverLog, "Mac AddressBook loaded", {{"contacts", rows.size()}, {"dbs", candidates.size()}});
  return ContactResolver::from_rows(rows);
}

std::string normalize_handle(std::string_view handle) {
  std::string_view rest = handle;
  while (starts_with(rest, "tel:")) rest.remove_prefix(4);
  while (starts_with(rest, "sms:")) rest.remove_prefix(4);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // `next` is advanced on trial: `pos` follows only past white space, so a byte that does not
    // decode ends the skip where it stands.
    std::size_t next = pos;
    const auto cp = text::decode_next(rest, next);
    if (!cp || !text::is_white_space(*cp)) break;
    pos = next;
  }
  rest.remove_prefix(pos);
  // The digits lose any "+", so it is put back only when it comes first: "+1 202" gives "+1202",
  // "(+1) 202" gives "1202".
  std::string digits = digits_only(rest);
  // Built by insert rather than `"+" + string`: g++ 12 at -O2 warns falsely on that form.
  if (starts_with(rest, "+")) digits.insert(digits.begin(), '+');
  return digits;
}

// Drops what differs between national and international spelling: "+44 7700 900123" and "07700
// 900123" both give "700900123". Shorter numbers give no key, since so few digits would match
// strangers.
std::optional<std::string> phone_suffix_key(std::string_view handle) {
  if (handle.find('@') != std::string_view::npos) return std::nullopt;
  std::string digits = digits_only(handle);
  if (digits.size() < kSuffixDigits) return std::nullopt;
  return digits.substr(digits.size() - kSuffixDigits);
}

}  // namespace contact_resolver
}  // namespace qm::backup
