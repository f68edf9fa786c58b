/*
 * Turns one in-memory list of people and values into an SQLite address book in either the device
 * or the Mac layout. The adding methods only collect data; both public writers go through write,
 * which replaces the file, creates the schema and inserts the rows in one transaction. As writing
 * changes nothing in the builder, one book can produce several files with the same ids.
 */
#include "support/address_book_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "db/connection.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// The columns the readers use, with a few of the others a real file has around them.
constexpr std::string_view kDeviceSchema = R"(
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  FirstPhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT, Note TEXT, Kind INTEGER,
  Nickname TEXT, CreationDate INTEGER, ModificationDate INTEGER);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
  identifier INTEGER, label INTEGER, value TEXT, guid TEXT);
)";

// Phones and e-mails have a table each here, tied to a person by ZOWNER, where the device schema
// keeps both in ABMultiValue and tells them apart by property.
constexpr std::string_view kMacSchema = R"(
CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZFIRSTNAME VARCHAR,
  ZLASTNAME VARCHAR, ZMIDDLENAME VARCHAR, ZNICKNAME VARCHAR, ZORGANIZATION VARCHAR, ZUNIQUEID VARCHAR);
CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER,
  ZORDERINGINDEX INTEGER, ZFULLNUMBER VARCHAR, ZLABEL VARCHAR);
CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER,
  ZORDERINGINDEX INTEGER, ZADDRESS VARCHAR, ZADDRESSNORMALIZED VARCHAR, ZLABEL VARCHAR);
)";

// Records a non-fatal failure and returns false, so the caller has to return by itself to stop
// after a failed step.
template <class T>
bool ok(const db::SqlResult<T>& r, const fs::path& file, std::string_view step) {
  if (r) return true;
  ADD_FAILURE() << "address book " << file << ": " << step << ": " << r.error().text;
  return false;
}

}  // namespace

std::int64_t AddressBookBuilder::person(Name name) {
  people_.push_back(std::move(name));
  // The id is the new length of the list: the first person gets 1, the second 2. write gives the
  // same numbers to the rows, so people_ must keep its order.
  return static_cast<std::int64_t>(people_.size());
}

AddressBookBuilder& AddressBookBuilder::phone(std::int64_t person, std::optional<std::string> number) {
  return value(person, kPhoneProperty, std::move(number));
}

AddressBookBuilder& AddressBookBuilder::email(std::int64_t person, std::optional<std::string> address) {
  return value(person, kEmailProperty, std::move(address));
}

AddressBookBuilder& AddressBookBuilder::value(std::int64_t person, int property,
                                              std::optional<std::string> text) {
  // The person id is not checked, and the schemas declare no foreign keys, so a value can be
  // written for a person who does not exist.
  values_.push_back({person, property, std::move(text)});
  return *this;
}

AddressBookBuilder& AddressBookBuilder::raw_sql(std::string sql) {
  raw_sql_.push_back(std::move(sql));
  return *this;
}

void AddressBookBuilder::write_device(const fs::path& file) const { write(file, kDeviceSchema, false); }

void AddressBookBuilder::write_mac(const fs::path& file) const { write(file, kMacSchema, true); }

// Any failed step returns at once. After BEGIN that means COMMIT is not reached, so the file keeps
// its tables but none of the rows.
void AddressBookBuilder::write(const fs::path& file, std::string_view schema, bool mac) const {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Removing a file that does not exist is no error. An old database left in place would make the
  // CREATE TABLE statements fail, which is reported.
  fs::remove(file, ec);
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  if (!ok(conn, file, "open")) return;
  if (!ok(conn->exec(schema), file, "schema")) return;
  if (!ok(conn->exec("BEGIN"), file, "begin")) return;

  // Both statements number their parameters alike, from ?1 for the id to ?5 for the organization,
  // so one set of binds serves both layouts.
  auto people = conn->prepare(
      mac ? "INSERT INTO ZABCDRECORD(Z_PK, Z_ENT, Z_OPT, ZFIRSTNAME, ZLASTNAME, ZNICKNAME, ZORGANIZATION) "
            "VALUES (?1, 19, 1, ?2, ?3, ?4, ?5)"
          : "INSERT INTO ABPerson(ROWID, First, Last, Nickname, Organization, Kind) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 0)");
  if (!ok(people, file, "prepare person")) return;
  for (std::size_t i = 0; i < people_.size(); ++i) {
    const Name& n = people_[i];
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    people->reset();
    // Index 0 becomes id 1, the number person() handed out.
    people->bind(1, static_cast<std::int64_t>(i + 1));
    people->bind(2, n.first);
    people->bind(3, n.last);
    people->bind(4, n.nickname);
    people->bind(5, n.organization);
    if (!ok(people->run(), file, "insert person")) return;
  }

  for (const Value& v : values_) {
    std::string sql;
    if (!mac) {
      sql = "INSERT INTO ABMultiValue(record_id, property, identifier, label, value) VALUES (?1, ?2, 0, 1, ?3)";
    } else if (v.property == kPhoneProperty) {
      sql = "INSERT INTO ZABCDPHONENUMBER(Z_ENT, Z_OPT, ZOWNER, ZFULLNUMBER, ZLABEL) "
            "VALUES (14, 1, ?1, ?3, '_$!<Mobile>!$_')";
    } else if (v.property == kEmailProperty) {
      sql = "INSERT INTO ZABCDEMAILADDRESS(Z_ENT, Z_OPT, ZOWNER, ZADDRESS, ZLABEL) "
            "VALUES (10, 1, ?1, ?3, '_$!<Home>!$_')";
    } else {
      continue;  // the Mac files keep other properties elsewhere
    }
    // Prepared anew for each value, because the Mac table depends on the property.
    auto st = conn->prepare(sql);
    if (!ok(st, file, "prepare value")) return;
    st->bind(1, v.person);
    // The Mac statements use only ?1 and ?3; there the choice of table stands for the property.
    if (!mac) st->bind(2, static_cast<std::int64_t>(v.property));
    st->bind(3, v.text);
    if (!ok(st->run(), file, "insert value")) return;
  }
  for (const std::string& sql : raw_sql_) {
    // Runs inside the open transaction, so a failing statement also leaves the rows above
    // uncommitted. SQLite does not nest transactions, so this SQL must not contain a BEGIN of its
    // own.
    if (!ok(conn->exec(sql), file, sql)) return;
  }
  ok(conn->exec("COMMIT"), file, "commit");
}

fs::path AddressBookBuilder::mac_base(const fs::path& home) {
  return home / "Library" / "Application Support" / "AddressBook";
}

fs::path AddressBookBuilder::mac_base_file(const fs::path& home) {
  return mac_base(home) / "AddressBook-v22.abcddb";
}

// With the id "A1B2" the path ends in Sources/A1B2/AddressBook-v22.abcddb, beside the base file's
// folder level rather than replacing it.
fs::path AddressBookBuilder::mac_source_file(const fs::path& home, std::string_view id) {
  return mac_base(home) / "Sources" / std::string(id) / "AddressBook-v22.abcddb";
}

void AddressBookBuilder::write_not_a_database(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // A real SQLite file begins with the text "SQLite format 3", which these bytes do not match.
  out << "This is not an SQLite database, just some text that is long enough to have a header.\n";
  if (!out) ADD_FAILURE() << "cannot write " << file;
}

}  // namespace qm::test
