#pragma once
// Property lists for reader tests, written by libplist in the XML or the binary form:
//
//   auto info = PlistBuilder().string("ICCID", "8944...").string("Device Name", "iPhone")
//                   .date("Last Backup Date", when);
//   write(dir / "Info.plist", info.binary());
//
// Keys keep the order they were added in the XML form (a binary list's order is libplist's).
// `phone_info_plist` gives the shapes phones and their software write; `archived_file_record` the
// keyed-archive record a manifest row carries in its `file` column. Not thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time/clock.h"

namespace qm::test {

class PlistBuilder {
 public:
  PlistBuilder();
  ~PlistBuilder();
  PlistBuilder(const PlistBuilder& other);
  PlistBuilder& operator=(const PlistBuilder&) = delete;

  PlistBuilder& string(std::string_view key, std::string_view value);
  PlistBuilder& integer(std::string_view key, std::uint64_t value);
  PlistBuilder& boolean(std::string_view key, bool value);
  PlistBuilder& date(std::string_view key, time::SystemTime value);
  PlistBuilder& data(std::string_view key, std::string_view bytes);
  PlistBuilder& strings(std::string_view key, const std::vector<std::string>& values);
  PlistBuilder& dict(std::string_view key, const PlistBuilder& value);

  std::string xml() const;
  std::string binary() const;

 private:
  void* root_;
};

// An Info.plist as a phone's backup writes it. The SIM's and the phone's numbers (ICCID, IMEI, MEID,
// phone number), the build and product fields and the installed applications come before the names,
// as in a phone's list.
struct InfoPlistShape {
  std::optional<std::string> device_name{};
  std::optional<std::string> display_name{};
  std::optional<time::SystemTime> last_backup_date{};
  bool with_applications = true;
};
PlistBuilder phone_info_plist(const InfoPlistShape& shape);

// A manifest row's `file` record: an NSKeyedArchiver binary list whose root object (an MBFile) holds
// `Size` among its other attributes.
std::string archived_file_record(std::int64_t size);

}  // namespace qm::test
