/*
 * Pins the exact bytes that upload records become and the way a list of conversations is cut into
 * request bodies. Two routes to a length are compared throughout: the counting functions, and the
 * writers whose output is measured. Chunks are planned from the counted sizes, so one byte of
 * difference would move a cut or break the cap. Written timestamps depend on the current time
 * zone, so a test that expects a converted time sets a ScopedTz before it writes or counts. The
 * random tests use fixed seeds and so repeat the same inputs.
 */
#include "imessage/upload_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "support/log_capture.h"
#include "support/upload_test_util.h"

namespace qm::imessage {
namespace {

using nlohmann::ordered_json;
using test::LogCapture;
using namespace test::upload;

UploadAttachmentRef ref(std::int64_t id, std::string media_type, std::optional<double> lat, std::optional<double> lon) {
  return UploadAttachmentRef{id, std::move(media_type), lat, lon};
}

// Packs the awkward cases into one conversation: characters that need escaping, a non-ASCII
// letter, a negative id, an empty media type, coordinates that are not finite and a timestamp that
// cannot be parsed. The first message has no content, which is written as null, and the second has
// no attachments, which are written as [].
UploadConversation golden_fixture() {
  UploadConversation c;
  c.chat_id = "c\"1";
  c.name = "Zo\u00EB \\ Team";
  c.chat_type = "group";
  UploadMessage a;
  a.message_id = -5;
  a.sender = "Me";
  a.timestamp = "2024-07-04T16:30:00Z";
  a.is_from_me = true;
  a.attachments = {ref(9, "", 12.25, -122.0),
                   ref(10, "image", std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity())};
  UploadMessage b;
  b.message_id = 6;
  b.sender = "Bob";
  b.timestamp = "not a time";
  b.content = "tab\there\x01";
  c.messages = {a, b};
  return c;
}

TEST(UploadRecords, GoldenBody) {
  // The first message's time is converted to the zone in force, so the expected text holds only
  // while UTC is set.
  ScopedTz tz("UTC");
  const std::vector<UploadConversation> convs{golden_fixture()};
  const auto body = chunk_body(convs);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"([{"chat_id":"c\"1","name":"Zoë \\ Team","chat_type":"group","messages":[{"message_id":-5,"sender":"Me","timestamp":"2024-07-04T16:30:00+00:00","content":null,"is_from_me":true,"attachments":[{"attachment_id":9,"media_type":null,"latitude":12.25,"longitude":-122},{"attachment_id":10,"media_type":"image","latitude":null,"longitude":null}]},{"message_id":6,"sender":"Bob","timestamp":"not a time","content":"tab\there\u0001","is_from_me":false,"attachments":[]}]}])");
  // The body of a single conversation is its own text plus the two brackets of the array.
  EXPECT_EQ(conversation_size(convs[0]) + 2, body->size());
}

TEST(UploadRecords, StringsAndEmptyLists) {
  UploadMessage m;
  // The literal is split because b is a hex digit: in one piece, the escape would read on and
  // swallow it. The lone 0xFF is not UTF-8 and comes out as U+FFFD, three bytes for one, so a size
  // cannot be taken from the input's length.
  m.sender = "a\xFF" "b";
  // The slash, 0x7F and the multi-byte characters pass through as they are, while 0x1F has no
  // short escape and is written with four lowercase hex digits. The trailing 0xC3 starts a
  // two-byte sequence that never ends and gives one U+FFFD.
  m.content = std::string("\"\\/\b\f\n\r\t\x1F\x7F \xE2\x82\xAC \xF0\x9F\x98\x80") + "\xC3";
  m.timestamp = "x";
  EXPECT_EQ(message_json(m),
            "{\"message_id\":0,\"sender\":\"a\xEF\xBF\xBD" "b\",\"timestamp\":\"x\",\"content\":"
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u001f\x7F \xE2\x82\xAC \xF0\x9F\x98\x80\xEF\xBF\xBD\","
            "\"is_from_me\":false,\"attachments\":[]}");
  UploadConversation c;
  c.chat_id = "c";
  c.name = "n";
  c.chat_type = "individual";
  EXPECT_EQ(conversation_json(c), R"({"chat_id":"c","name":"n","chat_type":"individual","messages":[]})");
  EXPECT_EQ(chunk_body({}).value(), "[]");
}

TEST(UploadRecords, Coordinates) {
  // Coordinates are written in plain decimal notation, without an exponent or trailing zeros, and
  // negative zero keeps its sign. JSON has no number for NaN or infinity, so these give no text,
  // and the record shows null.
  const struct {
    double value;
    std::optional<std::string> text;
  } cases[] = {{-122.0, "-122"},
               {1e-7, "0.0000001"},
               {12.25, "12.25"},
               {0.1, "0.1"},
               {-33.868820, "-33.86882"},
               {1e21, "1000000000000000000000"},
               {-0.0, "-0"},
               {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
               {-std::numeric_limits<double>::infinity(), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(transfer::coordinate_text(c.value), c.text) << c.value;

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> deg(-180.0, 180.0);
  for (int i = 0; i < 2000; ++i) {
    // The power of ten runs from -8 to 3, which spreads the values from tiny fractions of a degree
    // to about 180,000 in size.
    const double v = deg(rng) * std::pow(10.0, static_cast<int>(rng() % 12) - 8);
    const auto t = transfer::coordinate_text(v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->find_first_of("eE"), std::string::npos) << *t;
    // Reading the text back must give exactly the same double, so the writer may drop only digits
    // that are not needed to tell the value from its neighbours.
    EXPECT_EQ(std::strtod(t->c_str(), nullptr), v) << *t;
  }
}

TEST(UploadRecords, WireTimestamp) {
  {
    ScopedTz tz("America/New_York");
    // The wire form is the local wall-clock time followed by a fixed +00:00, whatever the real
    // offset: 16:30Z in New York's summer, four hours behind, becomes 12:30:00+00:00. The two
    // November rows are an hour apart but lie on either side of the change to standard time, so
    // they give the same text. Fractions come out in groups of three digits and are cut after
    // nine, so .5 becomes .500. Texts without a time, seconds or an offset go out unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-07-04T16:30:00Z", "2024-07-04T12:30:00+00:00"},
        {"2024-12-25T05:00:00+00:00", "2024-12-25T00:00:00+00:00"},
        {"2024-07-04T08:30:00-04:00", "2024-07-04T08:30:00+00:00"},
        {"2024-03-10T06:30:00Z", "2024-03-10T01:30:00+00:00"},
        {"2024-03-10T07:30:00Z", "2024-03-10T03:30:00+00:00"},
        {"2024-11-03T05:30:00Z", "2024-11-03T01:30:00+00:00"},
        {"2024-11-03T06:30:00Z", "2024-11-03T01:30:00+00:00"},
        {"2024-07-04t16:30:00.000123Z", "2024-07-04T12:30:00.000123+00:00"},
        {"2024-07-04 16:30:00Z", "2024-07-04T12:30:00+00:00"},
        {"2024-07-04T16:30:00.5z", "2024-07-04T12:30:00.500+00:00"},
        {"2024-07-04T16:30:00.1234567891Z", "2024-07-04T12:30:00.123456789+00:00"},
        {"yesterday", "yesterday"},
        {"2024-07-04", "2024-07-04"},
        {"2024-07-04T16:30Z", "2024-07-04T16:30Z"},
        {"2024-07-04T16:30:00", "2024-07-04T16:30:00"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(transfer::to_wire_timestamp(in), out) << in;
  }
  {
    ScopedTz tz("UTC");
    // The input's own offset is taken off first: 16:30 at +02:00 is 14:30 in UTC.
    EXPECT_EQ(transfer::to_wire_timestamp("2024-07-04T16:30:00+02:00"), "2024-07-04T14:30:00+00:00");
  }
  {
    ScopedTz tz("EST5EDT");  // a POSIX rule, not a file
    EXPECT_EQ(transfer::to_wire_timestamp("2024-07-04T16:30:00Z"), "2024-07-04T12:30:00+00:00");
  }
  // With a zone that cannot be found there is no local time to give, so the text keeps even its Z.
  // Falling back to UTC would have written +00:00 instead.
  for (const char* unknown : {"Mars/Olympus_Mons", "Nowhere", "/no/such/zone"}) {
    ScopedTz tz(unknown);
    EXPECT_EQ(transfer::to_wire_timestamp("2024-07-04T16:30:00Z"), "2024-07-04T16:30:00Z") << unknown;
  }
  {
    // Back to a known zone after an unknown one.
    ScopedTz tz("Asia/Kolkata");
    // 16:30 plus five and a half hours is 22:00. A failed lookup that stuck would leave the text
    // unchanged here.
    EXPECT_EQ(transfer::to_wire_timestamp("2024-07-04T16:30:00Z"), "2024-07-04T22:00:00+00:00");
  }
}

// The counted length skips the zone lookup, so it must still match what the writer writes, in a
// zone that shifts the clock, in UTC, and where no zone is known (texts go out as they came).
TEST(UploadRecords, WireTimestampCountedAsWritten) {
  // Covers whole seconds, lowercase letters, fractions that are padded or cut, dates beside both
  // ends of a 64-bit nanosecond clock and a large offset. The last two texts are not converted in
  // any zone: one lacks seconds and an offset, the other is no time at all and needs escaping.
  const char* const texts[] = {"2024-07-04T16:30:00Z",          "2024-07-04t16:30:00.000123Z", "2024-07-04T16:30:00.5z",
                               "2024-07-04T16:30:00.1234567891Z", "1677-09-22T00:00:00Z",       "2262-04-11T00:00:00Z",
                               "2024-07-04T16:30:00+14:00",     "2024-07-04T16:30",            "tab\t\"quoted\"\x01"};
  for (const char* zone : {"Pacific/Kiritimati", "America/New_York", "UTC", "Nowhere"}) {
    ScopedTz tz(zone);
    UploadConversation c{"chat", "name", "individual", {}};
    for (const char* text : texts) {
      UploadMessage m;
      m.timestamp = text;
      c.messages.push_back(m);
      const std::string wire = transfer::to_wire_timestamp(text);
      // No value from wire_timestamp_size means that the text goes out as it came, so its own
      // length is used. In New York 2024-07-04T16:30:00Z grows from 20 to 25 characters; under
      // Nowhere it stays at 20.
      EXPECT_EQ(transfer::wire_timestamp_size(text).value_or(std::string_view(text).size()), wire.size())
          << zone << " " << text;
      EXPECT_NE(message_json(m).find("\"timestamp\":" + ordered_json(wire).dump()), std::string::npos) << text;
    }
    EXPECT_EQ(conversation_size(c), conversation_json(c).size()) << zone;
    const std::vector<UploadConversation> both{c, c};
    // Sizes handed in by the caller must not change a byte of the body.
    const std::vector<std::size_t> sizes{conversation_size(c), conversation_size(c)};
    EXPECT_EQ(chunk_body(both, sizes).value(), chunk_body(both).value()) << zone;
  }
}

// The reader's instants are written from their number: every body must be the one their
// "YYYY-MM-DDThh:mm:ss+00:00" text gave, counted as written, at zone changes, at the ends of the range
// written by hand and of what the text reader takes, and where no zone is known.
TEST(UploadRecords, InstantsAreWrittenAsTheirTextsWere) {
  using std::chrono::seconds;
  // Many values come in pairs, the last second before a boundary and the first one at it. For
  // example, 1710054000 is 07:00Z on 10 March 2024, when New York goes from 01:59:59 to 03:00:00,
  // and 9'223'372'036 is the last whole second that a signed 64-bit count of nanoseconds can hold.
  const std::int64_t instants[] = {
      1710054000 - 1,  1710054000,     1730613600 - 1,          1730613600,              // New York, 2024
      1711846800 - 1,  1711846800,     1729990800,              1712415600,              // London, Lord Howe
      0,               -1,             978307200,               1720096200,              // epochs, a July day
      transfer::kWireInstantFirst - 1, transfer::kWireInstantFirst, transfer::kWireInstantEnd - 1,
      transfer::kWireInstantEnd,       -9'223'372'036,          -9'223'372'037,          // the nanosecond clock's ends
      9'223'372'036,   9'223'372'037,  253'402'300'799,         253'402'300'800,         // year 9999's end
      -62'135'596'800, -62'135'596'801, -62'167'219'200 - 1,    -400'000'000'000,
  };
  // Lord Howe moves its clock by half an hour instead of a whole one, Kiritimati is 14 hours
  // ahead, the POSIX rule names no zone file, and Nowhere leaves the times unconverted.
  for (const char* zone : {"America/New_York", "Europe/London", "Australia/Lord_Howe", "UTC", "Pacific/Kiritimati",
                           "EST5EDT,M3.2.0,M11.1.0", "Nowhere"}) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    UploadConversation numbers{"chat", "name", "individual", {}};
    UploadConversation texts = numbers;
    for (const std::int64_t s : instants) {
      const backup::UtcDateTime t{seconds{s}};
      UploadMessage m;
      m.message_id = s;
      m.timestamp = t;
      // The copy differs from m only in holding its time as text, so a difference in the output
      // can come only from how the timestamp is written.
      UploadMessage as_text = m;
      as_text.timestamp = transformer::format_timestamp(t);
      EXPECT_EQ(m.timestamp, transformer::format_timestamp(t));
      EXPECT_EQ(message_json(m), message_json(as_text)) << s;
      numbers.messages.push_back(m);
      texts.messages.push_back(as_text);
    }
    EXPECT_EQ(conversation_json(numbers), conversation_json(texts));
    EXPECT_EQ(conversation_size(numbers), conversation_json(numbers).size());
  }
}

// The local reading of an instant near the end of the nanosecond clock lies past that end.
TEST(UploadRecords, WireTimestampPastTheClockEnd) {
  ScopedTz tz("Pacific/Kiritimati");  // +14:00
  // A 64-bit nanosecond clock ends at about 23:47 UTC on 11 April 2262. The instant itself still
  // fits, but its reading 14 hours later does not, so making the shift in such nanoseconds would
  // overflow.
  EXPECT_EQ(transfer::to_wire_timestamp("2262-04-11T20:00:00.5Z"), "2262-04-12T10:00:00.500+00:00");
}

TEST(UploadRecords, Planner) {
  const std::size_t s = 600;
  std::vector<UploadConversation> four;
  // The conversations carry 1, 2, 3 and 4 messages, so a chunk's message count also shows which of
  // them it holds.
  for (int i = 0; i < 4; ++i) four.push_back(conversation_of_size(s, static_cast<std::size_t>(i) + 1));
  for (const auto& c : four) ASSERT_EQ(conversation_size(c), s);

  // Four conversations of 600 bytes need 2400 plus three commas and two brackets, 2405 in all,
  // which this cap just holds.
  auto one = plan_message_chunks(four, 4 * s + 5);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<transfer::MessageChunk>{{0, 4, 10}}));
  EXPECT_EQ(chunk_body(four)->size(), 4 * s + 5);

  // With one byte less the fourth no longer fits. The first three take 1804 bytes and hold 1 + 2 +
  // 3 = 6 messages.
  auto two = plan_message_chunks(four, 4 * s + 4);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<transfer::MessageChunk>{{0, 3, 6}, {3, 4, 4}}));

  // A conversation exactly as long as the cap does not fit in brackets: it travels alone.
  const std::size_t cap = 400;
  // With its brackets the middle one takes 402 bytes against a cap of 400. The two small ones
  // would fit together, but chunks keep the list's order, so it separates them.
  const std::vector<UploadConversation> three{conversation_of_size(100), conversation_of_size(cap, 2),
                                              conversation_of_size(100)};
  LogCapture cap_log;
  auto solo = plan_message_chunks(three, cap);
  ASSERT_TRUE(solo);
  EXPECT_EQ(*solo, (std::vector<transfer::MessageChunk>{{0, 1, 0}, {1, 2, 2}, {2, 3, 0}}));
  const auto warns = cap_log.find_all("upload_messages: single conversation exceeds chunk cap; sending solo (server may 413)");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "im_diag");
  EXPECT_EQ(warns[0].level, log::Level::warn);
  // The warning reports the conversation's own size without the brackets, which is why it can
  // equal the cap.
  EXPECT_EQ(warns[0].field("conv_size_bytes"), std::to_string(cap));
  EXPECT_EQ(warns[0].field("cap_bytes"), std::to_string(cap));

  // Exactly the cap in brackets is allowed, without a WARN.
  cap_log.clear();
  // 398 bytes plus two brackets make exactly 400, while adding the second conversation and a comma
  // would make 501.
  const std::vector<UploadConversation> fits{conversation_of_size(cap - 2), conversation_of_size(100)};
  EXPECT_EQ(plan_message_chunks(fits, cap).value(), (std::vector<transfer::MessageChunk>{{0, 1, 0}, {1, 2, 0}}));
  EXPECT_EQ(cap_log.count("upload_messages: single conversation exceeds chunk cap; sending solo (server may 413)"), 0u);
}

// The planner writes the first chunk's body while it plans: the plan, the sizes and the body must be
// what counting and `chunk_body` give, with the cut at, just past and before the cap.
TEST(UploadRecords, PlannerWritesTheFirstBodyAsTheWriterDoes) {
  ScopedTz tz("America/New_York");
  UploadConversation escapes = golden_fixture();
  UploadConversation non_ascii = golden_fixture();
  non_ascii.chat_id = "\xF0\x9F\x98\x80 caf\xC3\xA9 \xFF\xC3";
  non_ascii.messages[1].content = "line\nbreak \xE2\x82\xAC \"quoted\" \x7F";
  // Half a second before New York's clock moves forward, so the local reading is 01:59:59.500.
  non_ascii.messages[0].timestamp = "2024-03-10T06:59:59.5Z";
  const UploadConversation plain = conversation_of_size(300);
  const std::vector<UploadConversation> convs{escapes, non_ascii, plain, escapes};
  const std::size_t s0 = conversation_size(convs[0]);
  const std::size_t s1 = conversation_size(convs[1]);

  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t first_end;
  };
  // Two conversations take s0 + s1 plus a comma and two brackets, so a cap of s0 + s1 + 3 holds
  // both and one byte less leaves the second out. With a cap of s0 the first is over because of
  // its brackets, yet it still forms a chunk by itself and its body must still be written.
  for (const Case& c : {Case{"two exactly at the cap", s0 + s1 + 3, 2}, Case{"the second one byte over", s0 + s1 + 2, 1},
                        Case{"everything", transfer::kStoreBodyCapBytes, 4}, Case{"the first alone over", s0, 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> counted;
    const auto expected = plan_message_chunks(convs, c.cap, &counted);
    std::vector<std::size_t> sizes;
    std::string first;
    const auto planned = plan_message_chunks(convs, c.cap, &sizes, &first);
    ASSERT_TRUE(expected && planned);
    EXPECT_EQ(*planned, *expected);
    EXPECT_EQ(sizes, counted);
    ASSERT_FALSE(planned->empty());
    EXPECT_EQ(planned->front().end, c.first_end);
    // When the second conversation does not fit, neither its text nor the comma before it may be
    // left in the body.
    EXPECT_EQ(first, chunk_body(std::span(convs).first(c.first_end)).value());
  }
}

TEST(UploadRecords, PlannerCoreAtServiceCap) {
  const std::size_t cap = transfer::kStoreBodyCapBytes;
  // Only sizes are planned here, so the service cap is tried without building huge bodies.
  // 60,000,000 + 44,857,597 + 3 is 104,857,600, which still fits; one byte more splits the pair.
  // Alone, 104,857,598 fits with its brackets and is not reported, while 104,857,599 is one byte
  // over and is reported by its index.
  const struct {
    std::vector<std::size_t> sizes;
    std::vector<transfer::MessageChunk> chunks;
    std::vector<std::size_t> oversize;
  } cases[] = {
      {{60'000'000, 44'857'597}, {{0, 2, 0}}, {}},
      {{60'000'000, 44'857'598}, {{0, 1, 0}, {1, 2, 0}}, {}},
      {{104'857'598, 1}, {{0, 1, 0}, {1, 2, 0}}, {}},
      {{10, 104'857'599, 10}, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}}, {1}},
  };
  for (const auto& c : cases) {
    const std::vector<std::size_t> counts(c.sizes.size(), 0);
    std::vector<std::size_t> oversize;
    const auto chunks =
        transfer::plan_chunks_by_size(c.sizes, counts, cap, [&](std::size_t i, std::size_t) { oversize.push_back(i); });
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(oversize, c.oversize);
  }
}

TEST(UploadRecords, PlannerSummaryLine) {
  UploadConversation c = conversation_of_size(300, 2);
  // Attachment 1 has only a longitude and is not counted, while attachment 2 has only a latitude
  // and is. With attachment 3 that gives two, and the sample is the first of them.
  c.messages[0].attachments = {ref(1, "image", std::nullopt, 3.0), ref(2, "video", 48.5, std::nullopt)};
  c.messages[1].attachments = {ref(3, "image", 1.0, 2.0)};
  const std::vector<UploadConversation> convs{c};
  LogCapture cap;
  ASSERT_TRUE(plan_message_chunks(convs, transfer::kStoreBodyCapBytes));
  const auto* info = cap.find("upload_messages: /imessages/store body built", "im_diag");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->level, log::Level::info);
  EXPECT_EQ(info->field("chunks"), "1");
  EXPECT_EQ(info->field("attachments_with_gps"), "2");
  EXPECT_EQ(info->field("sample"), R"({"attachment_id":2,"media_type":"video","latitude":48.5,"longitude":null})");

  cap.clear();
  // With nothing to send, the summary line is still logged, with zero counts and an empty sample.
  EXPECT_TRUE(plan_message_chunks({}, transfer::kStoreBodyCapBytes)->empty());
  const auto* empty = cap.find("upload_messages: /imessages/store body built");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->field("chunks"), "0");
  EXPECT_EQ(empty->field("attachments_with_gps"), "0");
  EXPECT_EQ(empty->field("sample"), "");
}

// Random records with every kind of awkward text; what matters is that sizes are exact and that the
// written text is JSON that reads back to the same values.
std::string random_text(std::mt19937_64& rng) {
  // Besides characters that need escaping, the pieces include a lone 0xFF, an unfinished 0xC3 and
  // an encoded surrogate, which UTF-8 forbids. No piece begins with a continuation byte, so
  // joining them never completes a broken sequence.
  static const std::vector<std::string> pieces{"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1F", "\x7F",
                                               "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
                                               "\xED\xA0\x80", "hello world", "2024-01-01T00:00:00Z"};
  std::string out;
  const auto n = rng() % 30;
  for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

// A missing value and NaN both end up as null in the record. Case 3 gives whole degrees from -180
// to 179, and the default gives values below one millionth, which must still be written without an
// exponent.
std::optional<double> random_coordinate(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: return std::nullopt;
    case 1: return std::numeric_limits<double>::quiet_NaN();
    case 2: return std::uniform_real_distribution<double>(-90, 90)(rng);
    case 3: return static_cast<double>(static_cast<std::int64_t>(rng() % 360) - 180);
    default: return 1e-9 * static_cast<double>(rng() % 1000);
  }
}

// Draws at most 11 conversations with up to 5 messages each and up to 2 attachments a message, and
// zero is possible at each level. The order of the draws decides the data, so adding or moving one
// changes the inputs of later rounds.
std::vector<UploadConversation> random_conversations(std::mt19937_64& rng) {
  std::vector<UploadConversation> convs(rng() % 12);
  for (auto& c : convs) {
    c.chat_id = random_text(rng);
    c.name = random_text(rng);
    c.chat_type = rng() % 2 ? "group" : "individual";
    c.messages.resize(rng() % 6);
    for (auto& m : c.messages) {
      m.message_id = static_cast<std::int64_t>(rng());
      m.sender = random_text(rng);
      // 16:30 at +05:30 is 11:00 in UTC, which the caller's Berlin zone turns into 13:00:00.250 in
      // summer.
      m.timestamp = rng() % 2 ? "2024-07-04T16:30:00.25+05:30" : random_text(rng);
      if (rng() % 3) m.content = random_text(rng);
      m.is_from_me = rng() % 2 == 0;
      m.attachments.resize(rng() % 3);
      for (auto& r : m.attachments) {
        r.attachment_id = static_cast<std::int64_t>(rng() % 100000) - 50000;
        r.media_type = rng() % 2 ? "image" : "";
        r.latitude = random_coordinate(rng);
        r.longitude = random_coordinate(rng);
      }
    }
  }
  return convs;
}

TEST(UploadRecords, PlannerPropertyOverRandomLists) {
  ScopedTz tz("Europe/Berlin");
  std::mt19937_64 rng(20240704);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto convs = random_conversations(rng);
    std::size_t total_messages = 0;
    for (const auto& c : convs) {
      const auto text = conversation_json(c);
      ASSERT_EQ(conversation_size(c), text.size());
      const auto parsed = ordered_json::parse(text);  // throws, failing the test, on invalid JSON
      ASSERT_EQ(parsed["messages"].size(), c.messages.size());
      total_messages += c.messages.size();
    }
    const std::size_t cap = 50 + rng() % 3000;
    auto chunks = plan_message_chunks(convs, cap);
    ASSERT_TRUE(chunks);
    std::vector<std::size_t> sizes;
    std::string first;
    ASSERT_EQ(plan_message_chunks(convs, cap, &sizes, &first).value(), *chunks);
    // An empty list gives no chunks, and the first body must then be that of an empty list, [].
    const std::size_t first_end = chunks->empty() ? 0 : chunks->front().end;
    EXPECT_EQ(first, chunk_body(std::span(convs).first(first_end)).value());
    std::size_t next = 0;
    std::size_t messages = 0;
    for (const auto& ch : *chunks) {
      // Chunks follow one another without a gap or an overlap. Together with the check after the
      // loop that the last one ends at the list's end, this means each conversation is sent
      // exactly once.
      ASSERT_EQ(ch.start, next);
      ASSERT_LT(ch.start, ch.end);
      next = ch.end;
      messages += ch.message_count;
      const std::span<const UploadConversation> part(convs.data() + ch.start, ch.end - ch.start);
      // One byte for the opening bracket, then each conversation with the comma or closing bracket
      // that follows it.
      std::size_t planned = 1;
      for (const auto& c : part) planned += conversation_size(c) + 1;
      const auto body = chunk_body(part);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), planned);
      // A chunk of one conversation may exceed the cap, because a conversation is not split.
      if (part.size() > 1) {
        EXPECT_LE(body->size(), cap);
      }
      if (ch.end < convs.size()) {
        EXPECT_GT(planned + conversation_size(convs[ch.end]) + 1, cap);  // the next one did not fit
      }
    }
    EXPECT_EQ(next, convs.size());
    EXPECT_EQ(messages, total_messages);
  }
}

TEST(UploadRecords, StoreWindowQuery) {
  // An open start leaves target_from out altogether, and range_complete is sent only when it is
  // true, not as false. The order of the pairs is part of the expected result.
  EXPECT_EQ(transfer::store_window_query({std::nullopt, "2024-07-01T00:00:00+00:00", false}),
            (std::vector<std::pair<std::string, std::string>>{{"target_to", "2024-07-01T00:00:00+00:00"}}));
  EXPECT_EQ(transfer::store_window_query({"1980-01-01T00:00:00+00:00", "2024-07-01T00:00:00+00:00", true}),
            (std::vector<std::pair<std::string, std::string>>{{"target_from", "1980-01-01T00:00:00+00:00"},
                                                              {"target_to", "2024-07-01T00:00:00+00:00"},
                                                              {"range_complete", "true"}}));
}

TEST(UploadRecords, ChunkBodyCache) {
  ScopedTz tz("UTC");
  const std::vector<UploadConversation> convs{golden_fixture(), conversation_of_size(90)};
  const std::string first = chunk_body(convs).value();
  // The builder refers to convs, so the list must outlive the cache. It has to give the same bytes
  // as the body passed in, or repeated takes would differ.
  transfer::ChunkBodyCache cache([&convs] { return chunk_body(convs); }, first);
  EXPECT_EQ(cache.take_body(), first);
  EXPECT_EQ(cache.take_body(), first);  // written again, byte for byte
  EXPECT_EQ(cache.take_body(), first);

  // With no body passed in, the first take already depends on the builder.
  transfer::ChunkBodyCache empty_cache([&convs] { return chunk_body(convs); }, std::nullopt);
  EXPECT_EQ(empty_cache.take_body(), first);
}

}  // namespace
}  // namespace qm::imessage
