/*
 * Builds property lists as libplist trees in memory and serialises them to XML or to the binary
 * form. Each setter makes a new node and hands it to the root dictionary, which owns it from then
 * on, and returns the builder so that calls chain. Serialising only reads the tree, so a builder
 * can be written out twice or extended afterwards. The last two functions give ready-made backup
 * shapes: one fills a builder, the other puts its archive together with libplist directly, because
 * it uses UID nodes, for which the builder has no setter.
 */
#include "support/plist_builder.h"

#include <plist/plist.h>

#include <chrono>
#include <string>

namespace qm::test {
namespace {

// The header holds the root as a void pointer and so needs no libplist include; this turns it back
// into the library's handle.
plist_t node(void* p) { return static_cast<plist_t>(p); }

// Unix time of 2001-01-01 00:00:00 UTC, the zero point of property list dates.
constexpr std::int64_t kPlistEpochUnixSeconds = 978'307'200;

// libplist wants null-terminated keys, which a string_view does not promise. The copy lives until
// the end of the calling statement, long enough for its c_str().
std::string key_text(std::string_view key) { return std::string(key); }

}  // namespace

PlistBuilder::PlistBuilder() : root_(plist_new_dict()) {}
// Frees the whole tree, including the nodes the setters handed over.
PlistBuilder::~PlistBuilder() { plist_free(node(root_)); }
// A deep copy, so that two destructors never free the same tree. Chained setters return a
// reference to the builder, so `auto info = PlistBuilder().string(...)` comes through here before
// the temporary dies.
PlistBuilder::PlistBuilder(const PlistBuilder& other) : root_(plist_copy(node(other.root_))) {}

PlistBuilder& PlistBuilder::string(std::string_view key, std::string_view value) {
  plist_dict_set_item(node(root_), key_text(key).c_str(), plist_new_string(std::string(value).c_str()));
  return *this;
}

PlistBuilder& PlistBuilder::integer(std::string_view key, std::uint64_t value) {
  plist_dict_set_item(node(root_), key_text(key).c_str(), plist_new_uint(value));
  return *this;
}

PlistBuilder& PlistBuilder::boolean(std::string_view key, bool value) {
  plist_dict_set_item(node(root_), key_text(key).c_str(), plist_new_bool(value ? 1 : 0));
  return *this;
}

PlistBuilder& PlistBuilder::date(std::string_view key, time::SystemTime value) {
  // Microseconds since 2001, negative for earlier dates.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(value.time_since_epoch()).count() -
                      kPlistEpochUnixSeconds * 1'000'000;
  // Rounds down rather than towards zero, so the microsecond part stays within 0 to 999'999. For
  // -1'500'000 this gives -2 seconds, and the remainder below is 500'000.
  const auto seconds = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
  // The seconds are narrowed to 32 bits, which covers about 68 years either side of 2001.
  plist_dict_set_item(node(root_), key_text(key).c_str(),
                      plist_new_date(static_cast<std::int32_t>(seconds),
                                     static_cast<std::int32_t>(micros - seconds * 1'000'000)));
  return *this;
}

PlistBuilder& PlistBuilder::data(std::string_view key, std::string_view bytes) {
  // Pointer and length are passed on, so null bytes inside the view are kept, unlike in `string`.
  plist_dict_set_item(node(root_), key_text(key).c_str(), plist_new_data(bytes.data(), bytes.size()));
  return *this;
}

PlistBuilder& PlistBuilder::strings(std::string_view key, const std::vector<std::string>& values) {
  plist_t array = plist_new_array();
  for (const auto& v : values) plist_array_append_item(array, plist_new_string(v.c_str()));
  plist_dict_set_item(node(root_), key_text(key).c_str(), array);
  return *this;
}

PlistBuilder& PlistBuilder::dict(std::string_view key, const PlistBuilder& value) {
  // A node can have only one parent, and `value` still frees its own tree, so the dictionary gets
  // a copy. Later changes to `value` do not show here.
  plist_dict_set_item(node(root_), key_text(key).c_str(), plist_copy(node(value.root_)));
  return *this;
}

std::string PlistBuilder::xml() const {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node(root_), &out, &length);
  std::string text(out, length);
  plist_to_xml_free(out);
  return text;
}

std::string PlistBuilder::binary() const {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node(root_), &out, &length);
  // The length counts, not a terminator: binary lists contain null bytes. The bytes are copied
  // before libplist's buffer is freed.
  std::string bytes(out, length);
  plist_to_bin_free(out);
  return bytes;
}

PlistBuilder phone_info_plist(const InfoPlistShape& shape) {
  PlistBuilder info;
  info.string("Build Version", "18F72")
      .string("GUID", "5D1A6C3B9E0F4A27B8C1D2E3F4A5B6C7")
      .string("ICCID", "8944500102198304826")
      .string("IMEI", "356789104563218")
      .string("MEID", "35678910456321")
      .string("Phone Number", "+44 7700 900123")
      .string("Product Type", "iPhone12,1")
      .string("Product Version", "14.6")
      .string("Serial Number", "F2LXK0ABCD12")
      .string("Target Identifier", "00008030-001A2B3C4D5E6F70")
      .string("Target Type", "Device")
      .string("Unique Identifier", "00008030-001A2B3C4D5E6F70");
  if (shape.with_applications) {
    info.strings("Installed Applications", {"net.whatsapp.WhatsApp", "com.apple.mobilesafari"});
    info.dict("Applications", PlistBuilder().dict("net.whatsapp.WhatsApp",
                                                  PlistBuilder().data("iTunesMetadata", std::string(64, '\x01'))));
  }
  info.data("iTunes Settings", "\x00\x01\x02");
  // An unset field leaves its key out altogether, while a name set to an empty string is still
  // written.
  if (shape.last_backup_date) info.date("Last Backup Date", *shape.last_backup_date);
  if (shape.display_name) info.string("Display Name", *shape.display_name);
  if (shape.device_name) info.string("Device Name", *shape.device_name);
  return info;
}

std::string archived_file_record(std::int64_t size) {
  plist_t archive = plist_new_dict();
  plist_dict_set_item(archive, "$version", plist_new_uint(100000));
  plist_dict_set_item(archive, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(archive, "$top", top);
  // UIDs are indexes into this array, so the order of the appends matters: 0 is "$null", 1 the
  // file record, 2 its path and 3 its class. "root", "RelativePath" and "$class" above and below
  // rely on these positions.
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t file = plist_new_dict();
  plist_dict_set_item(file, "$class", plist_new_uid(3));
  plist_dict_set_item(file, "Birth", plist_new_uint(1'600'000'000));
  plist_dict_set_item(file, "GroupID", plist_new_uint(501));
  plist_dict_set_item(file, "InodeNumber", plist_new_uint(123456));
  plist_dict_set_item(file, "LastModified", plist_new_uint(1'600'000'100));
  plist_dict_set_item(file, "Mode", plist_new_uint(33188));
  plist_dict_set_item(file, "ProtectionClass", plist_new_uint(3));
  plist_dict_set_item(file, "RelativePath", plist_new_uid(2));
  plist_dict_set_item(file, "Size", plist_new_uint(static_cast<std::uint64_t>(size)));
  plist_dict_set_item(file, "UserID", plist_new_uint(501));
  plist_array_append_item(objects, file);
  plist_array_append_item(objects, plist_new_string("Media/DCIM/100APPLE/IMG_0001.HEIC"));
  plist_t klass = plist_new_dict();
  plist_t classes = plist_new_array();
  plist_array_append_item(classes, plist_new_string("MBFile"));
  plist_array_append_item(classes, plist_new_string("NSObject"));
  plist_dict_set_item(klass, "$classes", classes);
  plist_dict_set_item(klass, "$classname", plist_new_string("MBFile"));
  plist_array_append_item(objects, klass);
  plist_dict_set_item(archive, "$objects", objects);
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(archive, &out, &length);
  std::string bytes(out, length);
  plist_to_bin_free(out);
  // Every node made above hangs from the archive by now, so this one call frees them all.
  plist_free(archive);
  return bytes;
}

}  // namespace qm::test
