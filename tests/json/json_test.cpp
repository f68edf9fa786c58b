#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/record_writer.h"
#include "json/writer.h"

namespace qm::json {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

TEST(Json, ParseStrictRefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"id":1},{"id":2},{"deep":[{"z":0,"y":1,"z":2}]}])", "duplicate field `z`"},
      {R"({"a":{"a":1},"b":{"a":2}})", ""},               // same key in sibling and nested objects
      {R"({"\u0061":1,"a":2})", "duplicate field `a`"},    // compared after unescaping
      {R"({"first":1,"first":2,"second":1,"second":2})", "duplicate field `first`"},
      {R"({"a":1,"b":[1,2,)", "?"},                         // broken text: the parser's error
      {R"({"a":1} x)", "?"},
      {"", "?"},
      {"{\"a\":\"\xFF\"}", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else if (c.error == "?") {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Json, ParseStrictKeepsOrderAndNumberKinds) {
  const auto r = parse_strict(R"({"z":1,"a":-2,"m":1.0,"e":1e2,"big":18446744073709551615,"huge":18446744073709551616})");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "e", "big", "huge"}));
  const auto& j = *r;
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_TRUE(j["a"].is_number_integer());
  EXPECT_FALSE(j["m"].is_number_integer());
  EXPECT_TRUE(j["m"].is_number_float());
  EXPECT_TRUE(j["e"].is_number_float());
  EXPECT_TRUE(j["huge"].is_number_float());

  EXPECT_EQ(as_int64(j["a"]), -2);
  EXPECT_EQ(as_uint64(j["a"]), std::nullopt);
  EXPECT_EQ(as_int64(j["m"]), std::nullopt);
  EXPECT_EQ(as_uint64(j["big"]), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(as_int64(j["big"]), std::nullopt);
  EXPECT_EQ(as_int64(ordered_json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(as_int64(ordered_json::parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(as_uint64(j["huge"]), std::nullopt);
  EXPECT_EQ(as_int64(ordered_json("7")), std::nullopt);
}

TEST(Json, ParseStrictCapsNesting) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
  const auto deep = parse_strict(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Far beyond the cap the refusal comes before any deep structure is built.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')));
  std::string objects;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_FALSE(parse_strict(objects + "1" + std::string(kMaxDepth + 1, '}')));
}

// Replies may carry tokens; a syntax error must not quote them back into logs.
TEST(Json, ParseErrorsDoNotQuoteTheInput) {
  for (const char* text : {R"({"access_token":"tok-secret-9)", R"({"refresh_token":"tok-secret-9"} x)",
                           R"({"a":tok-secret-9})"}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().find("tok-secret"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parsed.error().empty());
    auto members = top_level_members(text);
    if (!members) {
      EXPECT_EQ(members.error().find("tok-secret"), std::string::npos) << members.error();
    }
  }
}

TEST(Json, FieldErrorTexts) {
  EXPECT_EQ(missing_field("access_token"), "missing field `access_token`");
  EXPECT_EQ(duplicate_field("backup_dir"), "duplicate field `backup_dir`");
}

TEST(Json, TopLevelMembersGivesRawTextInOrderWithRepeats) {
  const std::string text =
      " {\n  \"b\" : 1.50 ,\"a\":{\"x\" : [1, \"]}\\\"\"]},\"b\":\"t\\u00e9\\\"\", \"k\\\"q\":null,"
      "\"n\":-0 ,\"e\":{},\"t\":true}\n";
  const auto r = top_level_members(text);
  ASSERT_TRUE(r) << r.error();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b", "1.50"},
      {"a", R"({"x" : [1, "]}\""]})"},
      {"b", R"("t\u00e9\"")"},
      {"k\"q", "null"},
      {"n", "-0"},
      {"e", "{}"},
      {"t", "true"},
  };
  EXPECT_EQ(*r, expected);
  // Each member's text stands on its own for a stricter reader.
  for (const auto& [k, v] : *r) EXPECT_TRUE(parse_strict(v)) << v;

  EXPECT_EQ(top_level_members("{}").value(), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(top_level_members("\xEF\xBB\xBF{\"a\":1}").value().size(), 1u);
}

TEST(Json, TopLevelMembersRefusesNonObjects) {
  for (const std::string text : {"[1,2]", "\"{}\"", "3", "null"}) {
    const auto r = top_level_members(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "expected a JSON object");
  }
  for (const std::string text : {"", "{", R"({"a":1,})", R"({"a":1} {})", R"({"a" 1})"}) {
    const auto r = top_level_members(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

// The quick check must say "valid" exactly when the parser does: it stands in for the parser on
// every request line. Strings are where it reads for itself, so their bytes are tried exhaustively.
TEST(Json, QuickCheckAgreesWithTheParser) {
  std::size_t tried = 0;
  const auto agree = [&](const std::string& text) {
    ++tried;
    const bool parser = ordered_json::accept(text);
    EXPECT_EQ(is_valid_json(text), parser)
        << ordered_json(text).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  };
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"a":"x","b":[1,-0.5e+3,true,null,{}],"c":""})", true},
      {"\xEF\xBB\xBF{\"a\":1}", true},
      {" \t\r\n\"s\" \n", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true},
      {R"("\uD83D")", false},
      {R"("\uDE00")", false},
      {R"("\uD83D\u0041")", false},
      {R"("\u12G4")", false},
      {R"("\x")", false},
      {"\"abc", false},
      {"\"abc\\", false},
      {"\"a\x01\"", false},
      {"\"a\x7F\"", true},
      {R"({"a":"x",})", false},
      {R"({"a" "x"})", false},
      {R"(["a""b"])", false},
      {R"("a" "b")", false},
      {"1e999", false},
      {"-", false},
      {"01", false},
      {"", false},
      {"\xEF\xBB{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordered_json::accept(c.text), c.valid) << c.text;
    agree(c.text);
  }
  // Every one-byte content, every pair from a byte above 0x7F on, and from each lead byte of a longer
  // sequence every second byte with good and bad bytes after it.
  const unsigned char edges[] = {0x00, 0x22, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0; a < 256; ++a) {
    const char x = static_cast<char>(a);
    agree(std::string{'"', x, '"'});
    if (a < 0x80) {
      for (const unsigned char b : edges) agree(std::string{'"', x, static_cast<char>(b), '"'});
    } else {
      for (int b = 0; b < 256; ++b) agree(std::string{'"', x, static_cast<char>(b), '"'});
    }
  }
  for (int lead = 0xE0; lead <= 0xF7; ++lead) {
    const char l = static_cast<char>(lead);
    for (int b = 0; b < 256; ++b) {
      const char y = static_cast<char>(b);
      agree(std::string{'"', l, y, '\x80', '"'});
      agree(std::string{'"', l, y, '\x80', '\x80', '"'});
    }
    for (const unsigned char c : edges) {
      for (const unsigned char d : edges) {
        agree(std::string{'"', l, '\x90', static_cast<char>(c), '"'});
        agree(std::string{'"', l, '\x90', static_cast<char>(c), static_cast<char>(d), '"'});
      }
    }
  }
  // Escapes around the surrogate ranges, alone and in pairs.
  const char* units[] = {"0000", "001f", "d7ff", "D800", "dbff", "dc00", "DFFF", "e000", "ffff"};
  for (const char* u : units) {
    agree(fmt::format(R"("\u{}")", u));
    for (const char* v : units) agree(fmt::format(R"("\u{}\u{}")", u, v));
  }
  // The eight-byte steps: each kind of byte that ends a plain run, at every place of a long string.
  for (const char odd : {'\x01', '"', '\\', '\x80', '\xC3'}) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string content(24, 'x');
      content[at] = odd;
      agree("\"" + content + "\"");
      agree("[\"" + content + "\"]");
    }
  }
  EXPECT_GT(tried, 30'000u);
  // The depth bound counts arrays and objects.
  EXPECT_TRUE(is_valid_json("[[{}]]", 3));
  EXPECT_FALSE(is_valid_json("[[{}]]", 2));
}

// The record writer looks at strings a word at a time: a character that needs care at any place of a
// word, or in the tail after the last whole word, must still come out escaped or checked.
TEST(Json, RecordStringsAtEveryPlaceOfAWord) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      SCOPED_TRACE(fmt::format("{:?} at {}", special, at));
      const std::string written = written_text([&](auto& sink) { write_string(sink, text); });
      EXPECT_EQ(written_size([&](auto& sink) { write_string(sink, text); }), written.size());
      EXPECT_EQ(ordered_json::parse(written).get<std::string>(), text);
    }
  }
  // An invalid unit past whole plain words still becomes U+FFFD.
  EXPECT_EQ(written_text([](auto& sink) { write_string(sink, "abcdefgh\xFF"); }), "\"abcdefgh\xEF\xBF\xBD\"");
  EXPECT_EQ(written_text([](auto& sink) { write_string(sink, "abcdefghijklmnop"); }), "\"abcdefghijklmnop\"");
}

TEST(Json, DumpKeepsOrderAndNeverThrows) {
  ordered_json j;
  j["version"] = 1;
  j["name"] = "caf\xC3\xA9";
  j["list"] = {true, nullptr, 1.5};
  EXPECT_EQ(dump_compact(j), "{\"version\":1,\"name\":\"caf\xC3\xA9\",\"list\":[true,null,1.5]}");
  EXPECT_EQ(dump_pretty(ordered_json{{"a", 1}, {"o", ordered_json::object()}}, 2),
            "{\n  \"a\": 1,\n  \"o\": {}\n}");
  EXPECT_EQ(dump_compact(ordered_json("bad\xFF" "end")), "\"bad\xEF\xBF\xBD" "end\"");
  EXPECT_EQ(dump_pretty(ordered_json{{"k\xC3", 1}}, 1), "{\n \"k\xEF\xBF\xBD\": 1\n}");
}

}  // namespace
}  // namespace qm::json
