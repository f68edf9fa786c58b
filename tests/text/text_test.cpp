/*
 * Feeds byte-level inputs to the text helpers: UTF-8 repair and decoding, prefixes by code point,
 * trimming and splitting, ASCII lowering and the ShortText string. Repair, decoding and prefixes
 * share one notion of a unit, either a well-formed sequence or a maximal broken piece, which
 * counts as one replacement, one decoding step or one prefix position. The table tests put the row
 * into the failure trace, so a failing row can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/short_text.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::text {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;  // after replacement; equal to input when valid
};

// The number of replacements is what the broken rows check. E2 82 could still have become a
// character, so the pair gives one U+FFFD before z; in ED A0 80 the A0 may not follow ED, so each
// of the three bytes is replaced by itself.
const LossyCase kLossy[] = {
    {"ascii", "plain", "plain"},
    {"empty", "", ""},
    {"all widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone continuation", "a\x80z", "a" + kFffd + "z"},
    {"two continuations", "\x80\xBF", kFffd + kFffd},
    {"never-lead bytes", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
    {"overlong 2-byte", "\xC0\xAF", kFffd + kFffd},
    {"overlong 3-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"truncated 3-byte is one unit", "\xE2\x82z", kFffd + "z"},
    {"truncated 4-byte is one unit", "\xF0\x9F\x98", kFffd},
    {"truncated at end of text", "ok\xE2", "ok" + kFffd},
    {"broken then valid lead", "\xF0\x9F\xC3\xA9", kFffd + "\xC3\xA9"},
    {"largest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"embedded NUL", "a\0b"s, "a\0b"s},
};

TEST(Text, LossyConversionReplacesEachMaximalSubpart) {
  for (const auto& c : kLossy) {
    SCOPED_TRACE(c.name);
    // Validity is read off the table: a row counts as valid exactly when its expected text equals
    // its input.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_EQ(to_valid_utf8(c.input), c.expected);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
}

TEST(Text, DecodeNextAdvancesPastEachUnit) {
  // Four units of 2, 2, 1 and 4 bytes, the second of them cut short, so pos goes 0, 2, 4, 5, 9.
  const std::string s = "\xC3\xA9\xE2\x82" "x\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(decode_next(s, pos), U'\u00E9');
  EXPECT_EQ(pos, 2u);
  // A broken unit gives nullopt but still moves pos, so a decoding loop makes progress.
  EXPECT_EQ(decode_next(s, pos), std::nullopt);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(decode_next(s, pos), U'x');
  EXPECT_EQ(decode_next(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, s.size());
  // The end gives nullopt too, with pos left alone; only comparing pos with the size tells it from
  // a broken unit.
  EXPECT_EQ(decode_next(s, pos), std::nullopt);
  EXPECT_EQ(pos, s.size());
}

TEST(Text, Utf8PrefixCountsCodePoints) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(utf8_prefix(s, 0), "");
  EXPECT_EQ(utf8_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(s, 99), s);
  EXPECT_EQ(utf8_prefix("\xE2\x82zq", 2), "\xE2\x82z");  // broken unit counts once, kept as is
}

TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
  int count = 0;
  // Counts over the whole code space, so the total also catches a wrong member that the samples
  // below don't name.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += is_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t cp : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                      U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    // The cast prints a number; C++20 deletes output of char32_t to a narrow stream.
    EXPECT_TRUE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
  }
  // Look-alikes that are not White_Space.
  for (char32_t cp : {U'\u200B', U'\u180E', U'\uFEFF', U'\u001C', U'\u2060'}) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
  }
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  // The first two are White_Space and the zero-width space is not, so zwsp has to stay attached to
  // its word.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B";
  struct Case {
    std::string input;
    std::string trimmed;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\n ", "", {}},
      {"word", "word", {"word"}},
      {nbsp + " a  b\t" + ideo, "a  b", {"a", "b"}},
      {ideo + "x" + ideo + ideo + "y" + nbsp, "x" + ideo + ideo + "y", {"x", "y"}},
      {zwsp + "a" + zwsp, zwsp + "a" + zwsp, {zwsp + "a" + zwsp}},
      {" \xFF x ", "\xFF x", {"\xFF", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.trimmed);
    const auto words = split_white_space(c.input);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
  }
}

TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("IMG_0003.HEIC"), "img_0003.heic");
  // The accented letters must keep their bytes, and @, [, ` and { are the direct neighbours of A,
  // Z, a and z, where a range that is off by one would show.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 @[`{"), "\xC3\x89t\xC3\x89 @[`{");
}

// Texts either side of the inline limit, with a NUL inside, so a size or ownership slip shows under
// the sanitizers as a wrong view, a leak or a double free.
const std::string kShortTexts[] = {"",
                                   "Me",
                                   std::string(15, 'a'),
                                   "2024-07-04T16:30:00+00:00",
                                   std::string(ShortText::kInline, 'b'),
                                   std::string(ShortText::kInline + 1, 'c'),
                                   "nul\0inside"s + std::string(40, 'd')};

TEST(Text, ShortTextHoldsItsBytesThroughCopiesMovesAndAssignments) {
  for (const std::string& text : kShortTexts) {
    SCOPED_TRACE(text.size());
    ShortText held(text);
    EXPECT_EQ(held, text);
    EXPECT_EQ(held.on_heap(), text.size() > ShortText::kInline);

    // Kept as the reference for the rest of the pass, since held and moved are both moved from.
    const ShortText copy = held;
    EXPECT_EQ(copy, text);
    ShortText moved = std::move(held);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(held.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    // Pairs each text with each other one, so target changes between inline and heap storage in
    // both directions.
    for (const std::string& other : kShortTexts) {
      ShortText target(other);
      target = copy;
      EXPECT_EQ(target, text);
      target = other;
      EXPECT_EQ(target, other);
      target = std::move(moved);
      EXPECT_EQ(target, text);
      // Refills moved, which was just moved from, for the next round and for the self-assignment
      // below.
      moved = target;
    }
    ShortText& self = moved;
    // Freeing the old bytes before copying would read freed memory here for a heap text.
    moved = self;
    EXPECT_EQ(moved, text);
  }
  EXPECT_EQ(sizeof(ShortText), sizeof(std::string));
}

}  // namespace
}  // namespace qm::text
