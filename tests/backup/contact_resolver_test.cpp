/*
 * Checks how handles such as phone numbers and e-mail addresses are turned into contact names.
 * Address books, from a device file or from the Mac's base and source files, become identifier and
 * name rows, and these fill two maps: exact keys, and the last nine digits of phone numbers. A
 * lookup prefers exact keys, uses the suffix only while it names one person, and otherwise returns
 * the handle unchanged. Row order matters, because later rows can replace some keys but not
 * others.
 */
#include "backup/contact_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/address_book_builder.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::backup {
namespace {

using test::AddressBookBuilder;
namespace fs = std::filesystem;

class Contacts : public test::TempFolderTest {
 protected:
  fs::path device_file() const { return temp_.root() / "AddressBook.sqlitedb"; }

  // Each call writes to the same path, so load one book before building the next. A failed load is
  // recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, and the
  // test goes on with an empty resolver.
  ContactResolver load_device(const AddressBookBuilder& book) const {
    book.write_device(device_file());
    auto r = contact_resolver::load(device_file().string());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : ContactResolver::empty();
  }

  // Both Luc numbers end in the nine digits 612345678, so that suffix is ambiguous unless
  // `both_lucs` is false.
  static void add_luc_and_friends(AddressBookBuilder& book, bool both_lucs = true) {
    book.phone(book.person({.first = "Luc"}), "+33 6 12 34 56 78");
    if (both_lucs) book.phone(book.person({.first = "Luc", .last = "Bernard"}), "06 12 34 56 78");
    book.email(book.person({.first = "Maya", .last = "Lin"}), "Maya@Example.ORG");
    book.phone(book.person({.first = "Omar"}), "+1 212 555 0147");
    book.phone(book.person({}), "+44 20 7946 0000");
  }
};

// "sms:tel:+33612345678" loses its plus in normalizing, as the later "tel:" stays in front of it,
// yet still finds Luc through the digits-only variant 33612345678.
TEST_F(Contacts, ResolvesHandlesFromDeviceAddressBook) {
  AddressBookBuilder book;
  add_luc_and_friends(book);
  const ContactResolver contacts = load_device(book);
  const std::pair<const char*, const char*> cases[] = {
      {"sms:+33612345678", "Luc"},
      {"sms:tel:+33612345678", "Luc"},
      {"MAYA@example.org", "Maya Lin"},
      {"tel:2125550147", "Omar"},
      {"0033612345678", "0033612345678"},  // suffix 612345678 names two people
      {"12345678", "12345678"},            // eight digits: no suffix key
      {"+442079460000", "+442079460000"},  // the nameless person added no key
  };
  for (const auto& [handle, name] : cases) EXPECT_EQ(contacts.resolve(handle), name) << handle;

  AddressBookBuilder one_luc;
  add_luc_and_friends(one_luc, false);
  EXPECT_EQ(load_device(one_luc).resolve("0033612345678"), "Luc");
}

// First and last name are joined when present; the nickname comes next and the organization last.
// A first name of one space counts as present, so "Blank" is not used. Values under properties 5,
// 100 and 103 become keys, those under 22 and 104 do not.
TEST_F(Contacts, DeviceRowsAndNames) {
  AddressBookBuilder book;
  book.phone(book.person({.first = "Ann", .last = "Lee", .nickname = "Annie"}), "111111111");
  book.phone(book.person({.first = " ", .nickname = "Blank"}), "222222222");  // kept as read
  book.phone(book.person({.last = "Cole"}), "333333333");
  book.phone(book.person({.nickname = "Dee"}), "444444444");
  book.phone(book.person({.organization = "Acme"}), "555555555");
  const auto eve = book.person({.first = "Eve"});
  book.value(eve, 5, "eve-5").value(eve, 100, "eve-100").value(eve, 103, "eve-103");
  book.value(eve, 22, "eve-url").value(eve, 104, "eve-104").value(eve, 3, "").value(eve, 3, std::nullopt);
  // The byte ff never occurs in UTF-8, and the CAST stores it as text without checking it.
  book.raw_sql("INSERT INTO ABMultiValue(record_id, property, value) VALUES (6, 3, CAST(x'36ff36' AS TEXT))");
  book.raw_sql("INSERT INTO ABMultiValue(record_id, property, value) VALUES (99, 3, 'nobody')");

  test::LogCapture log;
  const ContactResolver contacts = load_device(book);
  const std::pair<const char*, const char*> cases[] = {
      {"111111111", "Ann Lee"}, {"222222222", " "},          {"333333333", "Cole"},
      {"444444444", "Dee"},     {"555555555", "Acme"},       {"eve-5", "Eve"},
      {"eve-100", "Eve"},       {"eve-103", "Eve"},          {"eve-url", "eve-url"},
      {"eve-104", "eve-104"},   {"nobody", "nobody"},
  };
  for (const auto& [handle, name] : cases) EXPECT_EQ(contacts.resolve(handle), name) << handle;

  // The identifier that is not UTF-8 fails to map and is dropped there, not failing the load.
  const auto* dropped = log.find("rows dropped due to row-level mapping errors");
  // One dropped row means that the empty and NULL values and the row without a person are not
  // counted as mapping errors.
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->field("context"), "contact_resolver::load");
  EXPECT_EQ(dropped->field("dropped"), "1");
}

// SQLite does not read a file's header when opening it, so the text file fails only at prepare.
// Prefixes are compared because the rest of the open error is SQLite's own text.
TEST_F(Contacts, LoadFailures) {
  AddressBookBuilder::write_not_a_database(temp_.root() / "text.sqlitedb");
  AddressBookBuilder().write_mac(temp_.root() / "mac.sqlitedb");  // no ABPerson/ABMultiValue
  const std::pair<fs::path, std::string> cases[] = {
      {temp_.root() / "missing.sqlitedb", "Cannot open AddressBook: "},
      {temp_.root() / "text.sqlitedb", "AddressBook prepare: file is not a database"},
      {temp_.root() / "mac.sqlitedb", "AddressBook prepare: no such table: ABMultiValue"},
  };
  for (const auto& [file, prefix] : cases) {
    const auto r = contact_resolver::load(file.string());
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
    EXPECT_EQ(r.error().code, error::codes::db_unspecified);
    EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix) << r.error().message;
  }
  EXPECT_FALSE(fs::exists(temp_.root() / "missing.sqlitedb"));  // read-only: nothing created
}

// Ann's number also yields +15551234567, 15551234567 and, without the leading 1, 5551234567. Bob's
// digits are the same 5551234567, but a variant does not replace an existing key, so he gets only
// his own spelling. The row without a name adds nothing.
TEST_F(Contacts, BuildingKeys) {
  const ContactResolver r = ContactResolver::from_rows({
      {"+1 (555) 123-4567", "Ann"},
      {"555-123-4567", "Bob"},
      {"Kim@Example.COM", "Kim"},
      {"nobody@example.com", ""},
  });
  // Sorted so that the comparison does not depend on the map's order; `expected` must be kept in
  // byte order.
  std::vector<std::pair<std::string, std::string>> exact(r.exact().begin(), r.exact().end());
  std::ranges::sort(exact);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"+1 (555) 123-4567", "Ann"}, {"+15551234567", "Ann"}, {"15551234567", "Ann"},
      {"555-123-4567", "Bob"},      {"5551234567", "Ann"},   {"kim@example.com", "Kim"},
  };
  EXPECT_EQ(exact, expected);
  ASSERT_EQ(r.suffix().size(), 1U);
  EXPECT_EQ(r.suffix().at("551234567"), std::nullopt);  // ambiguous: Ann and Bob

  for (const char* handle : {"+15551234567", "5551234567", "15551234567", "tel:+15551234567",
                             "+1 555 123 4567"}) {
    EXPECT_EQ(r.resolve(handle), "Ann") << handle;
  }
  // The handle is tried as written before it is normalized; 5551234567 would have given Ann.
  EXPECT_EQ(r.resolve("555-123-4567"), "Bob");
  EXPECT_EQ(r.resolve("KIM@example.com"), "Kim");
}

// An identifier as written overwrites the key, while derived variants only fill gaps. Second
// therefore takes the full number but not 447700900123, which stays First's until Third brings it
// as its own identifier.
TEST_F(Contacts, LaterIdentifierWinsEarlierVariantsStay) {
  const ContactResolver r = ContactResolver::from_rows({
      {"+447700900123", "First"},
      {"+447700900123", "Second"},
      {"447700900123", "Third"},  // its own key replaces First's variant
  });
  EXPECT_EQ(r.resolve("+447700900123"), "Second");
  EXPECT_EQ(r.resolve("447700900123"), "Third");
  EXPECT_EQ(r.suffix().at("700900123"), std::nullopt);
}

// Every number here ends in 551234567. Oto makes that suffix ambiguous, and the Nia row must come
// after his to show that a later match does not restore it. Unresolved handles keep their prefix.
TEST_F(Contacts, SuffixMatchOnlyWhileUnambiguous) {
  std::vector<ContactRow> rows = {{"0445551234567", "Nia"}};
  EXPECT_EQ(ContactResolver::from_rows(rows).resolve("+445551234567"), "Nia");
  rows.push_back({"+1 (999) 555-1234567", "Nia"});  // same name keeps the suffix
  EXPECT_EQ(ContactResolver::from_rows(rows).resolve("+445551234567"), "Nia");
  rows.push_back({"7 551234567", "Oto"});
  rows.push_back({"8 551234567", "Nia"});  // once ambiguous, stays so
  const ContactResolver r = ContactResolver::from_rows(rows);
  EXPECT_EQ(r.resolve("+445551234567"), "+445551234567");
  EXPECT_EQ(r.resolve("tel:+1 nothing"), "tel:+1 nothing");
  EXPECT_EQ(ContactResolver::empty().resolve("sms:+15551234567"), "sms:+15551234567");
}

TEST_F(Contacts, FullUnicodeLowerCasing) {
  const ContactResolver r = ContactResolver::from_rows({{"ÉLODIE@EXAMPLE.FR", "Élodie"}, {"ΣΟΦΙΑ@x.gr", "Sofia"}});
  EXPECT_EQ(r.resolve("élodie@example.fr"), "Élodie");
  EXPECT_EQ(r.resolve("Élodie@Example.fr"), "Élodie");
  EXPECT_EQ(r.resolve("σοφια@x.gr"), "Sofia");
  EXPECT_TRUE(r.suffix().empty());
  EXPECT_EQ(r.exact().size(), 2U);  // e-mail addresses get no phone variants
}

// Prefixes and leading Unicode spaces come off first, then only ASCII digits stay, plus a "+" if
// it is the first character left. In "\xFF+12" the stray byte comes first, so the plus is lost.
TEST_F(Contacts, NormalizeHandle) {
  const std::pair<const char*, const char*> cases[] = {
      {"tel:+1 (555) 123-4567", "+15551234567"},
      {"tel:tel:sms:sms:+44 20", "+4420"},
      {"sms:tel:+336", "336"},  // "tel:" only comes off before "sms:"
      {"Tel:+1 555", "1555"},   // prefixes are case-sensitive
      {"\u00A0\u2003 +33 6", "+336"},
      {"+", "+"},
      {"tel:sms: ", ""},
      {"", ""},
      {"maya@example.org", ""},
      {"\xFF+12", "12"},
  };
  for (const auto& [handle, expected] : cases) {
    EXPECT_EQ(contact_resolver::normalize_handle(handle), expected) << handle;
  }
}

// A suffix key needs at least nine digits and no "@": 15551234567 gives 551234567, while the
// address with ten digits gives none.
TEST_F(Contacts, PhoneSuffixKeyAndDigits) {
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"12345678", std::nullopt},
      {"123456789", "123456789"},
      {"tel:+1 (555) 123-4567", "551234567"},
      {"1234567890@example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [handle, expected] : keys) {
    EXPECT_EQ(contact_resolver::phone_suffix_key(handle), expected) << handle;
  }
  EXPECT_EQ(digits_only("a1-2 3\xD9\xA1\xEF\xBC\x94x9"), "1239");  // Arabic-Indic and full-width digits are not ASCII
  EXPECT_EQ(digits_only(""), "");
}

// Both books hold the same number in different spellings. The source's 5551234567 replaces the
// variant derived from the base file, but the base file's own +15551234567 remains. The broken
// source must cost one warning and not the other books.
TEST_F(Contacts, MacReadsBaseFileThenSources) {
  const fs::path home = temp_.home();
  AddressBookBuilder base;
  base.phone(base.person({.first = "Base", .last = "Name"}), "+1 555 123 4567");
  base.email(base.person({.organization = "Org Only"}), "org@example.com");
  base.phone(base.person({.first = "Nick", .nickname = "N"}), std::nullopt);  // no identifier
  base.write_mac(AddressBookBuilder::mac_base_file(home));
  AddressBookBuilder source;
  source.phone(source.person({.first = "Source", .last = "Name"}), "5551234567");
  source.email(source.person({.nickname = "Zed"}), "zed@example.com");
  source.write_mac(AddressBookBuilder::mac_source_file(home, "1F2E3D4C"));
  const fs::path broken = AddressBookBuilder::mac_source_file(home, "BROKEN");
  AddressBookBuilder::write_not_a_database(broken);

  test::LogCapture log;
  const ContactResolver r = contact_resolver::macos_contacts();

  const auto warnings = log.find_all("Mac AddressBook read failed (skipped)");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].target, "parse::contact_resolver");
  EXPECT_EQ(warnings[0].field("db"), broken.string());
  EXPECT_NE(warnings[0].field("error").value_or("").find("file is not a database"), std::string::npos);
  const auto* loaded = log.find("Mac AddressBook loaded", "parse::contact_resolver");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->level, log::Level::info);
  // Four counts identifiers, not people: two from each readable book, with Nick left out for
  // having none. The three files include the one that failed.
  EXPECT_EQ(loaded->field("contacts"), "4");
  EXPECT_EQ(loaded->field("dbs"), "3");

  EXPECT_EQ(r.resolve("+15551234567"), "Base Name");  // the base file's variant came first
  EXPECT_EQ(r.resolve("5551234567"), "Source Name");
  EXPECT_EQ(r.resolve("ORG@example.com"), "Org Only");
  EXPECT_EQ(r.resolve("zed@example.com"), "Zed");
}

// The base file is counted even when it does not exist, hence one database and no contacts.
TEST_F(Contacts, MacWithoutAddressBook) {
  test::LogCapture log;
  const ContactResolver r = contact_resolver::macos_contacts();
  EXPECT_TRUE(r.exact().empty());
  const auto* loaded = log.find("Mac AddressBook loaded");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->field("contacts"), "0");
  EXPECT_EQ(loaded->field("dbs"), "1");
}

// Without a home folder there is no path to try, so the result is empty and not even the "loaded"
// line is logged.
TEST_F(Contacts, MacWithoutProfileFolder) {
  temp_.env().home = std::nullopt;
  test::LogCapture log;
  const ContactResolver r = contact_resolver::macos_contacts();
  EXPECT_TRUE(r.exact().empty());
  EXPECT_TRUE(r.suffix().empty());
  EXPECT_TRUE(log.for_target("parse::contact_resolver").empty());
}

}  // namespace
}  // namespace qm::backup
