/*
 * Pins down how message text is recovered from an archived attributed string. decode first tries a
 * direct read behind a string class name, then falls back to scanning for length-prefixed runs and
 * keeping the one that score_candidate ranks highest. Hand-built blobs fix the result of single
 * cases, and seeded random blobs check what must hold for whatever decode returns. The random
 * blobs are also run against reference_scan, a second implementation of the scan that shares
 * score_candidate with decode, so the scores need the table of their own.
 */
#include "imessage/attributed_body.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/typedstream_blob.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::imessage {
namespace {

using test::TypedstreamBlob;
using Length = TypedstreamBlob::Length;

TypedstreamBlob archive(std::string_view cls = "NSString") {
  TypedstreamBlob b;
  b.signature().raw(cls);
  return b;
}

std::string repeated(std::string_view s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

struct DecodeCase {
  const char* name;
  TypedstreamBlob blob;
  // Nullopt means that neither the direct read nor the scan may return text.
  std::optional<std::string> expected;
};

// 300 bytes ending in a space, so the trimmed result is the first 299. The length is also beyond
// the 250 bytes a scanned run may have, so only the direct read can return it whole.
const std::string k300 = repeated("abcdefghi ", 30);
const std::string k400Words = repeated("word ", 80);

TEST(AttributedBody, Decode) {
  // With 31 zero bytes after the class name the text is still found, with 32 it is not. In the
  // scan the winner is picked before it is vetted, and a rejected winner is not replaced by the
  // runner-up. In BestWithoutSpaceWins "ok fine" scores 7 + 5 + 15 = 27 and the long word 28 + 15
  // + 10 - 20 = 33, so the long word wins, fails for want of a space, and nothing is returned.
  const DecodeCase cases[] = {
      // Direct read.
      DecodeCase{"PlusAtLastWindowByte", archive().zeros(31).string("ok"), "ok"},
      DecodeCase{"PlusPastWindow", archive().zeros(32).string("ok"), std::nullopt},
      DecodeCase{"LongLength", archive().hex("01").string("Hallo", Length::Long), "Hallo"},
      DecodeCase{"ShortLength", archive().string(k400Words, Length::Short),
                 k400Words.substr(0, 399)},
      DecodeCase{"ShortLength300", archive().string(" " + k300.substr(0, 299), Length::Short),
                 k300.substr(0, 299)},
      DecodeCase{"OneWordNeedsNoScanChecks", archive().hex("01 94 84 01").string("Hello"), "Hello"},
      DecodeCase{"MutableStringEndsFirst",
                 archive("NSMutableString").string("one").zeros(40).raw("NSString").string("two"),
                 "one"},
      DecodeCase{"StringEndsFirst",
                 archive("NSString").string("abc").zeros(40).raw("NSMutableString").string("xyz"),
                 "abc"},
      DecodeCase{"OnlyFirstPlusCounts", archive().raw("+").hex("83").string("Hello"), std::nullopt},
      DecodeCase{"ObjectReplacementAndBlanksRemoved",
                 archive().string("\xEF\xBF\xBC  hi there\n\xEF\xBF\xBC"), "hi there"},
      DecodeCase{"PhoneArchive", TypedstreamBlob::message_archive("Ok, see you at 5"),
                 "Ok, see you at 5"},
      DecodeCase{"PhoneArchiveLongText", TypedstreamBlob::message_archive(k300), k300.substr(0, 299)},
      // Direct read falls through to the scan.
      DecodeCase{"BlankTypedTextFallsThrough",
                 archive().string(" \xEF\xBF\xBC\t").hex("00").run("hello there"), "hello there"},
      DecodeCase{"Tag80FallsThrough", archive().hex("2B 80").run("hello there"), "hello there"},
      DecodeCase{"Tag83FallsThrough", archive().hex("2B 83").run("hello there"), "hello there"},
      DecodeCase{"LengthPastEndFallsThrough",
                 archive().string_with_length("hello there", Length::Short, 500), std::nullopt},
      DecodeCase{"TruncatedLongLength", archive().hex("2B 82 05 00"), std::nullopt},
      DecodeCase{"PlusIsLastByte", archive().raw("+"), std::nullopt},
      DecodeCase{"InvalidUtf8FallsThrough", archive().string("ab\xFF" "cd").hex("00").run("good day"),
                 "good day"},
      DecodeCase{"NoClassName", TypedstreamBlob().signature().string("Hello"), std::nullopt},
      // Scan.
      DecodeCase{"TwoByteRun", TypedstreamBlob().hex("00 12").raw("Lunch at noon, ok?").hex("00"),
                 "Lunch at noon, ok?"},
      DecodeCase{"VocabularyLoses",
                 TypedstreamBlob().run("NSDictionary").hex("00").run("sounds good to me").hex("00"),
                 "sounds good to me"},
      DecodeCase{"LaterTieWins", TypedstreamBlob().run("ab cd").run("ef gh"), "ef gh"},
      DecodeCase{"AttachmentMarkerRejected",
                 TypedstreamBlob().run("FileTransfer done now").hex("00"), std::nullopt},
      DecodeCase{"TooFewAlphanumerics", TypedstreamBlob().run(". . . ; ; ; , , ,").hex("00"),
                 std::nullopt},
      DecodeCase{"DashesRejected", TypedstreamBlob().run("-- -- --"), std::nullopt},
      DecodeCase{"Normalised",
                 TypedstreamBlob().run("\xEF\xBF\xBC  see\tyou \xEF\xBF\xBC").hex("00"), "see you"},
      DecodeCase{"TabAndDoubleSpace", TypedstreamBlob().run("a\tb  c"), "a b c"},
      DecodeCase{"RootNeverChosen", TypedstreamBlob().run("the root cause"), std::nullopt},
      DecodeCase{"BestWithoutSpaceWins",
                 TypedstreamBlob().run("ok fine").hex("00").run("Wonderfulwonderfulwonderful!"),
                 std::nullopt},
      DecodeCase{"ControlCharacterInRunSkipsIt", TypedstreamBlob().run("bad\x01 run here"),
                 std::nullopt},
      DecodeCase{"DeleteCharacterRejected", TypedstreamBlob().run("nice \x7F day"), std::nullopt},
      DecodeCase{"RunEndingPastBlob", TypedstreamBlob().hex("20").raw("short text"), std::nullopt},
      DecodeCase{"Unicode", TypedstreamBlob().run("\xC3\xA7" "a va, \xC3\xA9t\xC3\xA9 ?"),
                 "\xC3\xA7" "a va, \xC3\xA9t\xC3\xA9 ?"},
      DecodeCase{"Empty", TypedstreamBlob(), std::nullopt},
      DecodeCase{"TwoBytes", TypedstreamBlob().hex("03 61"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = attributed_body::decode(c.blob.bytes());
    EXPECT_EQ(got, c.expected);
    if (got) {
      EXPECT_TRUE(text::is_valid_utf8(*got));
    }
  }
}

TEST(AttributedBody, ScoreCandidate) {
  struct Case {
    std::string_view text;
    std::int32_t score;
  };
  // "See you at 5." is 13 bytes, plus 5 for each of 3 spaces, 15 for lower case and 10 for the
  // sentence mark, which makes 53. "Hello!!!!" earns that 10 just once and loses 20 for having no
  // space: 9 + 15 + 10 - 20 = 14. Length is in bytes, so the three letters of the accented word
  // count as 5.
  const Case cases[] = {
      {"See you at 5.", 53},
      {"$objects", -1},
      {"NSTextAlignment", 10},
      {"Hello!!!!", 14},
      {"-- -- --", 18},
      {"@here now", 9 + 5 + 15 - 10},
      {"\xC3\xA9t\xC3\xA9", 5 + 15 - 20},  // Unicode lower case
      {"ABC DEF", 7 + 5},
      {"", -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attributed_body::score_candidate(c.text), c.score);
  }
  // The length counts up to 50 bytes; every space still adds.
  EXPECT_EQ(attributed_body::score_candidate(std::string(60, 'x')), 50 + 15 - 20);
  // 100 spaces at 5 points each give the 500. There is no lower-case letter to earn 15, and no
  // missing space to cost 20.
  EXPECT_EQ(attributed_body::score_candidate(std::string(100, ' ')), 50 + 500);
}

// Blobs mixing random bytes, archive fragments, text and length-prefixed runs, so that every branch
// of both readers is reached.
class BlobGenerator {
 public:
  // A fixed seed replays the same blobs on each run with the same standard library, so the blob
  // number in a failure message is enough to find the blob again.
  explicit BlobGenerator(std::uint64_t seed) : rng_(seed) {}

  // Fills `blob` (reused, to keep allocations out of the loop) with up to `max_size` bytes.
  void next(std::size_t max_size, std::string& blob) {
    // pick includes its upper bound and starts at 0, so empty blobs come up too.
    const std::size_t n = pick(max_size);
    blob.clear();
    const int style = static_cast<int>(pick(2));  // 0: bytes only, 1: mixed, 2: mostly text
    while (blob.size() < n) {
      const std::size_t r = pick(99);
      // r runs from 0 to 99. Style 1 gives 20% single bytes, 40% fragments, 20% words and 20%
      // prefixed runs; style 2 has no single bytes and 60% fragments.
      if (style == 0 || r < static_cast<std::size_t>(40 - 20 * style)) {
        blob.push_back(static_cast<char>(pick(255)));
      } else if (r < 60) {
        blob += kFragments[pick(kFragments.size() - 1)];
      } else if (r < 80) {
        words(1 + pick(6), blob);
      } else {
        // A length-prefixed run, its length sometimes off by one.
        const std::size_t prefix_at = blob.size();
        if (pick(1) == 1) blob.push_back('\0');
        blob.push_back('\0');
        words(1 + pick(8), blob);
        // The cap keeps the length within one byte and within the longest run the scan accepts.
        const std::size_t run = std::min<std::size_t>(blob.size() - prefix_at - 1, 250);
        // The index counts back from the end of the blob. With one zero byte and 12 bytes of
        // words, run is 12 and the index lands on that zero byte; one time in five it lands a byte
        // later. No word is empty, so the shifted index is still inside the blob.
        blob[blob.size() - run - 1 + (pick(4) == 0)] = static_cast<char>(run);
      }
    }
    // The loop stops at n bytes or more, so this only cuts. The cut can split a run or a UTF-8
    // sequence, which puts truncated input at the end of the blob.
    blob.resize(n);
  }

 private:
  // Both ends are included, hence the size() - 1 at the callers that index a list.
  std::size_t pick(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng_); }

  void words(std::size_t count, std::string& out) {
    for (std::size_t i = 0; i < count; ++i) {
      out += kWords[pick(kWords.size() - 1)];
      out += kSeparators[pick(kSeparators.size() - 1)];
    }
  }

  // Entries holding a zero byte are built with an explicit length, because a plain literal would
  // end at the zero.
  inline static const std::vector<std::string> kFragments = {
      "streamtyped", "NSString", "NSMutableString", "+", "\x81", "\x82", "\x80", "\x83",
      "\xEF\xBF\xBC", "FileTransfer", std::string(1, '\0'), "\xFF\xFE", "\xC3", "\xED\xA0\x80",
      "\x7F", "\xC2\x85", std::string("\x00\x10", 2), "\x01\x00", "$classes", "NS.objects"};
  inline static const std::vector<std::string> kWords = {
      "ok", "see", "you", "Lunch", "noon", "root", "objects", "__kIM", "archiver", "bplist",
      "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "NSDictionary", "[x]", "#tag", "@me", "1234", "attributeName"};
  // The single space is listed twice to double its odds. The empty separator glues two words
  // together.
  inline static const std::vector<std::string> kSeparators = {
      " ", " ", "  ", ", ", ". ", "!", "?", "\t", "\n", "\r", "\xEF\xBF\xBC", "\xC2\xA0", "-", ""};

  std::mt19937_64 rng_;
};

TEST(AttributedBody, RandomBlobsAreSafe) {
  BlobGenerator gen(20240611);
  std::string blob;
  blob.reserve(8192);
  std::size_t decoded = 0;
  for (int i = 0; i < 10'000; ++i) {
    gen.next(4096, blob);
    const auto got = attributed_body::decode(blob);
    if (got) {
      ++decoded;
      ASSERT_FALSE(got->empty()) << "blob " << i;
      ASSERT_TRUE(text::is_valid_utf8(*got)) << "blob " << i;
    }
  }
  // The checks in the loop run only when something was decoded, so too few results would make the
  // test pass without testing much.
  EXPECT_GT(decoded, 1'000U);
}

// The scan the plain way: every run kept as a string, every one scored on its own.
std::optional<std::string> reference_scan(std::string_view blob) {
  // Order matters here: ties go to the later candidate, so runs must be listed by offset, and at
  // one offset the one-byte prefix before the two-byte one.
  std::vector<std::string> candidates;
  for (std::size_t j = 0; j + 2 < blob.size(); ++j) {
    for (std::size_t w = 1; w <= 2; ++w) {
      if (j + w >= blob.size()) continue;
      const auto at = [&](std::size_t i) { return static_cast<unsigned char>(blob[i]); };
      // The two-byte length is big-endian: 00 12 is 0 * 256 + 18. Given the limit of 250, it can
      // only pass when its first byte is zero.
      const std::size_t n = w == 1 ? at(j) : at(j) * 256u + at(j + 1);
      if (n < 3 || n > 250 || j + w + n > blob.size()) continue;
      const std::string_view run = blob.substr(j + w, n);
      if (!text::is_valid_utf8(run)) continue;
      // DEL and the controls from 0x80 to 0x9F are let through here. They are tested on the winner
      // alone, where they discard the whole result instead of one candidate.
      if (std::ranges::any_of(run, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
          })) {
        continue;
      }
      candidates.emplace_back(run);
    }
  }
  std::optional<std::string> best;
  std::int32_t best_score = 0;
  for (const auto& c : candidates) {
    const std::int32_t score = attributed_body::score_candidate(c);
    // best_score starts at 0, so without the first test a run scoring exactly 0 would be taken.
    if (score > 0 && score >= best_score) {
      best = c;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  std::string joined;
  std::string stripped;
  // Object replacement characters go before the split, so that one standing between two blanks
  // leaves a single space behind.
  for (std::size_t pos = 0; pos < best->size();) {
    const std::size_t from = pos;
    if (text::decode_next(*best, pos) != U'\uFFFC') stripped += best->substr(from, pos - from);
  }
  for (std::string_view word : text::split_white_space(stripped)) {
    joined += (joined.empty() ? "" : " ") + std::string(word);
  }
  if (joined.empty() || joined.find(' ') == std::string::npos) return std::nullopt;
  std::size_t chars = 0, alnum = 0;
  for (std::size_t pos = 0; pos < joined.size();) {
    // The dereference relies on valid UTF-8: each candidate was checked, and only whole characters
    // have been removed since.
    const char32_t cp = *text::decode_next(joined, pos);
    if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    ++chars;
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK)) ++alnum;
  }
  // At least 30% must be letters or digits, in whole numbers: of 17 characters 6 are enough (60
  // against 51), 5 are not (50 against 51).
  if (alnum * 10 < chars * 3) return std::nullopt;
  std::string lower = joined;
  // tolower is undefined for negative values, hence the cast for bytes above 0x7F.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view marker : {"filetransfer", "attributename", "imtranscodedimage"}) {
    if (lower.find(marker) != std::string::npos) return std::nullopt;
  }
  return joined;
}

TEST(AttributedBody, ScanAgreesWithPlainScan) {
  BlobGenerator gen(7);
  std::size_t decoded = 0;
  std::string blob;
  for (int i = 0; i < 2'000; ++i) {
    gen.next(700, blob);
    // Keep the direct read out of it.
    for (std::size_t at; (at = blob.find("streamtyped")) != std::string::npos;) blob[at] = 'S';
    // Each pass of the loop above spoils one signature, so it ends. Both scans must see the
    // altered blob.
    const auto expected = reference_scan(blob);
    ASSERT_EQ(attributed_body::decode(blob), expected) << "blob " << i;
    decoded += expected.has_value();
  }
  // Two scans that both find nothing also agree, so a fair number of real results is required.
  EXPECT_GT(decoded, 200U);
}

}  // namespace
}  // namespace qm::imessage
