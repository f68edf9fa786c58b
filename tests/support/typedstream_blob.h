#pragma once
// Builds `attributedBody`-style blobs byte by byte for decoder and reader tests:
//
//   auto blob = TypedstreamBlob().signature().cls("NSString").zeros(31).string("ok").bytes();
//   auto scan = TypedstreamBlob().run("Lunch at noon, ok?", 2).hex("00").bytes();
//
// `string` writes the typedstream form ('+', then the length in one of the three encodings, then the
// text); `run` writes a scan-style run with a 1-byte or 2-byte big-endian length prefix.
// `message_archive` gives a blob shaped like one a phone writes for a plain text message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

class TypedstreamBlob {
 public:
  // How `string` writes the length: one byte (below 0x80), 0x81 + 16-bit LE, 0x82 + 32-bit LE.
  enum class Length { Byte, Short, Long };

  // The bytes as they are.
  TypedstreamBlob& raw(std::string_view bytes);
  // Hexadecimal pairs, blanks ignored ("2B 81 90 01"). A malformed text fails the current test.
  TypedstreamBlob& hex(std::string_view pairs);
  TypedstreamBlob& zeros(std::size_t n);
  TypedstreamBlob& repeat(std::string_view bytes, std::size_t times);
  // "streamtyped".
  TypedstreamBlob& signature();
  // A class name as the archive writes it: its length byte, then the name.
  TypedstreamBlob& cls(std::string_view name);
  // '+', the length of `text` in `encoding`, then `text`.
  TypedstreamBlob& string(std::string_view text, Length encoding = Length::Byte);
  // '+', then a length written as given, then `text`: for lengths that lie about the text.
  TypedstreamBlob& string_with_length(std::string_view text, Length encoding, std::uint32_t length);
  // The length of `text` as a 1-byte or 2-byte big-endian prefix (`width` 1 or 2), then `text`.
  TypedstreamBlob& run(std::string_view text, int width = 1);

  std::vector<std::uint8_t> bytes() const;
  std::string str() const { return data_; }
  std::size_t size() const { return data_.size(); }

  // A phone-style archive of `text`: header, the NSAttributedString/NSObject/NSString class chain, the
  // string, then an attribute dictionary with its own vocabulary runs.
  static TypedstreamBlob message_archive(std::string_view text);

 private:
  void length(Length encoding, std::uint32_t n);
  std::string data_;
};

}  // namespace qm::test
