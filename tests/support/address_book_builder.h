#pragma once
// Writes address book files for contact tests: the phone's `AddressBook.sqlitedb` (ABPerson,
// ABMultiValue) and a Mac's `AddressBook-v22.abcddb` (ZABCDRECORD, ZABCDPHONENUMBER,
// ZABCDEMAILADDRESS), from one list of people.
//
//   AddressBookBuilder book;
//   auto luc = book.person({.first = "Luc"});
//   book.phone(luc, "+33 6 12 34 56 78").email(luc, "luc@example.org");
//   book.write_device(dir / "AddressBook.sqlitedb");
//   book.write_mac(AddressBookBuilder::mac_source_file(home, "A1B2"));
//
// Failures (a folder or file that cannot be written) fail the current test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

class AddressBookBuilder {
 public:
  struct Name {
    std::optional<std::string> first = std::nullopt;
    std::optional<std::string> last = std::nullopt;
    std::optional<std::string> nickname = std::nullopt;
    std::optional<std::string> organization = std::nullopt;
  };

  // Device multi-value properties.
  static constexpr int kPhoneProperty = 3;
  static constexpr int kEmailProperty = 4;

  // Adds a person (a Mac record) and returns its row id (ROWID / Z_PK).
  std::int64_t person(Name name);
  // A phone number (device property 3; Mac ZABCDPHONENUMBER.ZFULLNUMBER). nullopt writes NULL.
  AddressBookBuilder& phone(std::int64_t person, std::optional<std::string> number);
  // An e-mail address (device property 4; Mac ZABCDEMAILADDRESS.ZADDRESS).
  AddressBookBuilder& email(std::int64_t person, std::optional<std::string> address);
  // A device multi-value of any property (the Mac file leaves it out).
  AddressBookBuilder& value(std::int64_t person, int property, std::optional<std::string> value);
  // SQL run on every file written, after the rows: for rows that must fail to map, e.g.
  // "INSERT INTO ABMultiValue(record_id, property, value) VALUES (1, 3, CAST(x'ff' AS TEXT))".
  AddressBookBuilder& raw_sql(std::string sql);

  // Writes the file (parent folders created; an existing file replaced).
  void write_device(const std::filesystem::path& file) const;
  void write_mac(const std::filesystem::path& file) const;

  // The Mac layout below a profile folder. `mac_source_file` names Sources/<id>/AddressBook-v22.abcddb.
  static std::filesystem::path mac_base(const std::filesystem::path& home);
  static std::filesystem::path mac_base_file(const std::filesystem::path& home);
  static std::filesystem::path mac_source_file(const std::filesystem::path& home, std::string_view id);
  // A file of that name that is not a database (parent folders created).
  static void write_not_a_database(const std::filesystem::path& file);

 private:
  struct Value {
    std::int64_t person;
    int property;
    std::optional<std::string> text;
  };
  void write(const std::filesystem::path& file, std::string_view schema, bool mac) const;

  std::vector<Name> people_;
  std::vector<Value> values_;
  std::vector<std::string> raw_sql_;
};

}  // namespace qm::test
