/*
 * Assembles binary test input in one growing string, `data_`. The builder methods append to it and
 * return the object, so calls chain and the order of calls is the order of the bytes. `hex`,
 * `signature`, `cls`, `string` and `run` put lengths, tags and text on top of `raw`, and
 * `message_archive` chains them into a whole archive. Malformed requests are reported as non-fatal
 * gtest failures, so the chain goes on and `bytes` still returns what was gathered.
 */
#include "support/typedstream_blob.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TypedstreamBlob& TypedstreamBlob::raw(std::string_view bytes) {
  data_.append(bytes);
  return *this;
}

TypedstreamBlob& TypedstreamBlob::hex(std::string_view pairs) {
  // Holds the first digit of a pair until the second arrives; -1 means none is pending. Blanks
  // leave it alone, so "2 B" gives the same byte as "2B": 2 * 16 + 11 = 43.
  int high = -1;
  for (char c : pairs) {
    if (c == ' ') continue;
    const int d = hex_digit(c);
    if (d < 0) {
      ADD_FAILURE() << "not a hex digit in \"" << pairs << "\"";
      // Pairs completed before the bad character stay in `data_`.
      return *this;
    }
    if (high < 0) {
      high = d;
    } else {
      data_.push_back(static_cast<char>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in \"" << pairs << "\"";
  return *this;
}

TypedstreamBlob& TypedstreamBlob::zeros(std::size_t n) {
  data_.append(n, '\0');
  return *this;
}

TypedstreamBlob& TypedstreamBlob::repeat(std::string_view bytes, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) data_.append(bytes);
  return *this;
}

TypedstreamBlob& TypedstreamBlob::signature() { return raw("streamtyped"); }

TypedstreamBlob& TypedstreamBlob::cls(std::string_view name) {
  data_.push_back(static_cast<char>(name.size()));
  return raw(name);
}

// Writes the length alone, low byte first in the wider forms. For n = 300 (0x12C), `Short` gives
// 81 2C 01 and `Long` gives 82 2C 01 00 00.
void TypedstreamBlob::length(Length encoding, std::uint32_t n) {
  switch (encoding) {
    case Length::Byte:
      data_.push_back(static_cast<char>(n & 0xFF));
      break;
    case Length::Short:
      data_.push_back(static_cast<char>(0x81));
      data_.push_back(static_cast<char>(n & 0xFF));
      data_.push_back(static_cast<char>((n >> 8) & 0xFF));
      break;
    case Length::Long:
      data_.push_back(static_cast<char>(0x82));
      for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      break;
  }
}

TypedstreamBlob& TypedstreamBlob::string(std::string_view text, Length encoding) {
  return string_with_length(text, encoding, static_cast<std::uint32_t>(text.size()));
}

TypedstreamBlob& TypedstreamBlob::string_with_length(std::string_view text, Length encoding,
                                                     std::uint32_t n) {
  // From 0x80 up a single byte could be mistaken for a tag such as 0x81 or 0x82, which announce
  // the wider forms.
  if (encoding == Length::Byte && n >= 0x80) ADD_FAILURE() << "length " << n << " needs a wider encoding";
  data_.push_back('+');
  length(encoding, n);
  return raw(text);
}

TypedstreamBlob& TypedstreamBlob::run(std::string_view text, int width) {
  const std::size_t n = text.size();
  // The high byte goes first, the reverse of `length`: 300 bytes of text get the prefix 01 2C.
  if (width == 2) {
    data_.push_back(static_cast<char>((n >> 8) & 0xFF));
  } else if (n > 0xFF) {
    ADD_FAILURE() << "run of " << n << " bytes needs a 2-byte prefix";
  }
  data_.push_back(static_cast<char>(n & 0xFF));
  return raw(text);
}

std::vector<std::uint8_t> TypedstreamBlob::bytes() const {
  return std::vector<std::uint8_t>(data_.begin(), data_.end());
}

TypedstreamBlob TypedstreamBlob::message_archive(std::string_view text) {
  TypedstreamBlob b;
  b.hex("04 0B").signature().hex("81 E8 03 84 01 40 84 84 84").cls("NSAttributedString");
  b.hex("00 84 84").cls("NSObject").hex("00 85 92 84 84 84").cls("NSString").hex("01 94 84 01");
  // Picks the narrowest form that holds the size: 127 bytes take `Byte`, 128 take `Short`, 65536
  // take `Long`.
  b.string(text, text.size() < 0x80 ? Length::Byte : (text.size() <= 0xFFFF ? Length::Short : Length::Long));
  b.hex("86 84 02 69 49 01").hex("05 92 84 84 84").cls("NSDictionary").hex("00 94 84 01 69 01 92 84 96 96");
  b.cls("__kIMMessagePartAttributeName").hex("86 92 84 84 84").cls("NSNumber").hex("00 84 84");
  b.cls("NSValue").hex("00 94 84 01 2A 84 99 99 00 86 86 86");
  return b;
}

}  // namespace qm::test
