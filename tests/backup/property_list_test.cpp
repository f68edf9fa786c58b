/*
 * Covers reading property lists from memory and from disk, and taking a file size out of a
 * manifest record. PlistBuilder writes the same entries as XML or binary, so one set of
 * expectations serves both forms. Lookups chain from the root and give an absent value where
 * nothing fits, whereas bytes that don't parse and files that may not be read come back as errors.
 */
#include "backup/property_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "support/plist_builder.h"
#include "support/temp_folder.h"

namespace qm::backup {
namespace {

namespace fs = std::filesystem;

test::PlistBuilder sample() {
  return test::PlistBuilder()
      .string("Device Name", "iPhone")
      .integer("Size", 322'000)
      .date("Last Backup Date", time::SystemTime(std::chrono::seconds(1'700'000'000)))
      .strings("Installed Applications", {"a", "b"});
}

TEST(PropertyList, BothFormsReadAlike) {
  const auto built = sample();
  // The third input is the XML form behind a UTF-8 byte order mark, which must be skipped.
  for (const std::string& bytes : {built.xml(), built.binary(), "\xEF\xBB\xBF" + built.xml()}) {
    const auto list = PropertyList::parse(bytes);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    const auto root = list->root();
    EXPECT_EQ(root["Device Name"].string(), "iPhone");
    EXPECT_EQ(root["Size"].integer(), 322'000);
    EXPECT_EQ(root["Last Backup Date"].date(), time::SystemTime(std::chrono::seconds(1'700'000'000)));
    EXPECT_EQ(root["Installed Applications"].at(1).string(), "b");
    // A value of another type, or a missing one, is absent.
    EXPECT_EQ(root["Size"].string(), std::nullopt);
    // Nothing is converted between types: text is not parsed into a number, nor a number printed
    // as text.
    EXPECT_EQ(root["Device Name"].integer(), std::nullopt);
    EXPECT_EQ(root["Installed Applications"].at(2).string(), std::nullopt);
    EXPECT_FALSE(root["Nothing"].exists());
    // Looking up a key in a string is allowed and gives an absent value, so callers can chain
    // lookups without checking each step.
    EXPECT_FALSE(root["Device Name"]["x"].exists());
  }
}

TEST(PropertyList, WhatIsNoPropertyListIsRefusedWithItsName) {
  const std::string binary = sample().binary();
  // From nothing at all to a bare binary header, a binary list cut in half, XML that is never
  // closed and plain noise; each must end in the same message.
  const std::vector<std::string> inputs = {"", "123456789", "bplist00", binary.substr(0, binary.size() / 2),
                                           "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
                                           std::string(1000, '\xff')};
  for (const auto& bytes : inputs) {
    const auto list = PropertyList::parse(bytes, "Info.plist");
    ASSERT_FALSE(list.has_value()) << bytes.size();
    EXPECT_EQ(list.error().message, "Info.plist is not a property list");
  }
}

TEST(PropertyList, FilesAreReadAsBackupFilesWithinTheLimit) {
  test::ScratchDir dir;
  const fs::path file = dir.path() / "Info.plist";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(file, std::ios::binary) << sample().binary();
  auto read = PropertyList::read_file(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->root()["Device Name"].string(), "iPhone");

  const fs::path link = dir.path() / "Status.plist";
  // The target was read successfully just above, so the refusal can only be due to the link.
  fs::create_symlink(file, link);
  read = PropertyList::read_file(link);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, error::ErrorKind::Io);

  const fs::path fifo = dir.path() / "Manifest.plist";
  // A blocking open of a FIFO waits for a writer, so a reader that opened it that way would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(PropertyList::read_file(fifo).has_value());  // at once: no writer is needed

  // One byte over the limit; the message checked below must name the size, not the contents.
  fs::resize_file(file, kMaxPropertyListBytes + 1);
  read = PropertyList::read_file(file);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, file.string() + " is larger than 16 MiB, too large for a property list");
}

TEST(ManifestRecord, SizeOfTheArchivedFile) {
  EXPECT_EQ(manifest::recorded_file_size(test::archived_file_record(322'000)), 322'000);
  EXPECT_EQ(manifest::recorded_file_size(test::PlistBuilder().integer("Size", 12).binary()), 12);
  EXPECT_EQ(manifest::recorded_file_size(""), std::nullopt);
  EXPECT_EQ(manifest::recorded_file_size("not a record"), std::nullopt);
  // The size has to be stored as an integer; the string "12" does not count.
  EXPECT_EQ(manifest::recorded_file_size(test::PlistBuilder().string("Size", "12").binary()), std::nullopt);
}

}  // namespace
}  // namespace qm::backup
