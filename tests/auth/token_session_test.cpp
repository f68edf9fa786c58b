/*
 * Fixes the text forms of a token session and the behaviour of the slot that holds it in memory.
 * The writer turns a session into an eight-key JSON blob, the reader takes such text back, and a
 * separate six-key form leaves the tokens out for the front end. Expected texts are compared
 * character for character, so key order, null handling and date format are part of the contract.
 * The slot tests then check replacing, clearing and concurrent access.
 */
#include "auth/token_session.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session_slot.h"
#include "json/writer.h"
#include "time/rfc3339.h"

namespace {

using nlohmann::ordered_json;
using qm::auth::TokenSession;
using qm::error::AuthError;

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A bad literal
// is reported with its text, and the test goes on with a default time.
qm::time::SystemTime at(const char* rfc3339) {
  const auto t = qm::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(qm::time::SystemTime{});
}

// Leaves the token type and the three optional fields at their defaults; several expected texts
// rely on "Bearer" and null for them.
TokenSession session_sample() {
  TokenSession s;
  s.access_token = "access-0123456789abcdef";
  s.refresh_token = "refresh-0123456789abcdef";
  s.expires_utc = at("2026-03-01T10:15:30Z");
  s.device_id = "dev-1";
  return s;
}

std::string blob_text(const TokenSession& s) {
  auto text = qm::auth::session_to_blob_json(s);
  EXPECT_TRUE(text);
  if (!text) return {};
  return std::string(text->begin(), text->end());
}

std::string expires_written(const TokenSession& s) {
  return qm::auth::session_frontend_json(s)["expires_utc"].get<std::string>();
}

// Fraction digits come in groups of three: none, 3, 6 or 9, whichever is the shortest that loses
// nothing. So .000000000 disappears, .120 keeps its zero, .000250 needs six digits, and the seven
// digits of .1234567 are padded to .123456700. The front-end form and the blob must agree.
TEST(TokenSession, ExpiryIsWrittenWithTheFewestFractionDigits) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-03-01T08:00:00.000250Z", "2026-03-01T08:00:00.000250Z"},
      {"2026-03-01T08:00:00.000000000Z", "2026-03-01T08:00:00Z"},
      {"2026-03-01T08:00:00.120Z", "2026-03-01T08:00:00.120Z"},
      {"2026-03-01T12:00:00.123456789Z", "2026-03-01T12:00:00.123456789Z"},
      {"2026-03-01T10:15:30.1234567Z", "2026-03-01T10:15:30.123456700Z"},
  };
  for (const auto& c : cases) {
    TokenSession s = session_sample();
    s.expires_utc = at(c.in);
    EXPECT_EQ(expires_written(s), c.out) << c.in;
    EXPECT_NE(blob_text(s).find(std::string("\"expires_utc\":\"") + c.out + "\""), std::string::npos) << c.in;
  }
}

// The offset is taken out of the time on reading: 01:30 at -05:00 is 06:30Z, and 12:15:30 at
// +02:00 is 10:15:30Z.
TEST(TokenSession, ReadsAnyOffsetAsUtcAndWritesItBackWithZ) {
  for (const auto& [in, out] : {std::pair{"2027-01-01T01:30:00-05:00", "2027-01-01T06:30:00Z"},
                                std::pair{"2026-03-01T12:15:30+02:00", "2026-03-01T10:15:30Z"}}) {
    const auto s = qm::auth::session_from_json(
        std::string(R"({"access_token":"a","refresh_token":"r","expires_utc":")") + in + R"(","device_id":"d"})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(expires_written(*s), out);
  }
}

// Absent optional fields are written as null and not left out. The full session uses a token type
// other than the default and a nine-digit fraction, so a reader that fell back to "Bearer" or
// dropped nanoseconds would fail the round trip.
TEST(TokenSession, BlobHasAllEightKeysInOrderAndRoundTrips) {
  TokenSession full = session_sample();
  full.expires_utc = at("2026-03-01T10:15:30.123456789Z");
  full.token_type = "MAC";
  full.session_id = "sess";
  full.user_name = "Ada Lovelace";
  full.user_id = "42";
  EXPECT_EQ(blob_text(session_sample()),
            R"({"access_token":"access-0123456789abcdef","refresh_token":"refresh-0123456789abcdef",)"
            R"("expires_utc":"2026-03-01T10:15:30Z","token_type":"Bearer","session_id":null,"device_id":"dev-1",)"
            R"("user_name":null,"user_id":null})");
  for (const TokenSession& s : {session_sample(), full}) {
    const auto back = qm::auth::session_from_json(blob_text(s));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->access_token, s.access_token);
    EXPECT_EQ(back->refresh_token, s.refresh_token);
    EXPECT_EQ(back->expires_utc.time_since_epoch().count(), s.expires_utc.time_since_epoch().count());
    EXPECT_EQ(back->token_type, s.token_type);
    EXPECT_EQ(back->session_id, s.session_id);
    EXPECT_EQ(back->device_id, s.device_id);
    EXPECT_EQ(back->user_name, s.user_name);
    EXPECT_EQ(back->user_id, s.user_id);
  }
}

// Compares against the general JSON writer, so the two must agree on quotes, backslashes, control
// characters, DEL, an emoji and U+2028. The expected object lists its keys in blob order, because
// ordered_json writes them in the order they were inserted.
TEST(TokenSession, BlobEscapesTextAsTheJsonWriterDoes) {
  TokenSession s = session_sample();
  s.access_token = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f";
  s.user_name = "Zoë 😀 \xE2\x80\xA8";
  ordered_json expected = {{"access_token", s.access_token},
                           {"refresh_token", s.refresh_token},
                           {"expires_utc", "2026-03-01T10:15:30Z"},
                           {"token_type", "Bearer"},
                           {"session_id", nullptr},
                           {"device_id", s.device_id},
                           {"user_name", *s.user_name},
                           {"user_id", nullptr}};
  EXPECT_EQ(blob_text(s), qm::json::dump_compact(expected));
  const auto back = qm::auth::session_from_json(blob_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, s.access_token);
  EXPECT_EQ(back->user_name, s.user_name);

  // The byte 0xFF cannot occur in UTF-8. The error names the field but not its value, which is a
  // token.
  s.refresh_token = "bad\xFF";
  const auto refused = qm::auth::session_to_blob_json(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AuthError::Kind::Json);
  EXPECT_EQ(refused.error().detail(), "invalid UTF-8 in `refresh_token`");
}

// A missing key and an explicit null read the same for the optional fields, and both are written
// back as null.
TEST(TokenSession, ReaderDefaultsAndLenience) {
  // Keys in any order, unknown keys ignored, white space after the object.
  const auto s = qm::auth::session_from_json(
      " {\"device_id\":\"d\",\"extra\":{\"x\":[1,2]},\"session_id\":null,\"expires_utc\":\"2026-03-01T10:15:30Z\","
      "\"refresh_token\":\"r\",\"access_token\":\"a\"}\n\t ");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->token_type, "Bearer");
  EXPECT_FALSE(s->session_id);
  EXPECT_FALSE(s->user_name);
  EXPECT_FALSE(s->user_id);
  const std::string again = blob_text(*s);
  EXPECT_NE(again.find(R"("session_id":null)"), std::string::npos);
  EXPECT_NE(again.find(R"("user_name":null,"user_id":null})"), std::string::npos);
}

// The details are matched exactly. Null is accepted for an absent session_id but refused for
// token_type, which may only be left out to get its default. A repeated key is an error and not a
// case of the last one winning, and a date without an offset is refused. Text after the object
// fails, although white space there is accepted.
TEST(TokenSession, ReaderErrors) {
  const std::string tail = R"("expires_utc":"2026-03-01T10:15:30Z","device_id":"d")";
  const struct {
    std::string text;
    std::string error;  // the Json detail; empty: any parse error
  } cases[] = {
      {R"({"session_id":"a","access_token":"a","refresh_token":"r","session_id":"b",)" + tail + "}",
       "duplicate field `session_id`"},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2026-03-01T10:15:30Z"})",
       "missing field `device_id`"},
      {R"({"access_token":"a",)" + tail + "}", "missing field `refresh_token`"},
      {R"({"refresh_token":"r",)" + tail + "}", "missing field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d"})", "missing field `expires_utc`"},
      {R"({"access_token":5,"refresh_token":"r",)" + tail + "}", "invalid type for `access_token`: expected a string"},
      {R"({"access_token":"a","refresh_token":"r","user_id":7,)" + tail + "}",
       "invalid type for `user_id`: expected a string"},
      {R"({"access_token":"a","refresh_token":"r","token_type":null,)" + tail + "}",
       "invalid type for `token_type`: expected a string"},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2026-03-01T10:15:30","device_id":"d"})",
       "invalid value for `expires_utc`: expected an RFC 3339 date-time"},
      {R"(["a"])", "invalid type: expected a JSON object for a token session"},
      {"not json", ""},
      {R"({"access_token":"a","refresh_token":"r",)" + tail + "} x", ""},
  };
  for (const auto& c : cases) {
    const auto s = qm::auth::session_from_json(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().kind(), AuthError::Kind::Json) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().detail(), c.error) << c.text;
    }
  }
}

// The inputs break off inside a string, lack a comma, and hold a raw line break in a string. A
// parser message that quotes the text it stopped at would carry the token into error texts.
TEST(TokenSession, ParseErrorsDoNotQuoteTheInput) {
  for (const std::string text : {R"({"access_token":"secret-abc123)", R"({"access_token":"secret-abc123" "x")",
                                 "{\"access_token\":\"secret-abc123\n\"}"}) {
    const auto s = qm::auth::session_from_json(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().find("secret-abc123"), std::string::npos) << s.error().text();
  }
}

// Comparing the full key list makes the test fail when a field is added, so a new one cannot reach
// the front end unnoticed.
TEST(TokenSession, FrontEndFormHasSixKeysAndNoTokens) {
  TokenSession s = session_sample();
  s.session_id = "sess";
  const ordered_json form = qm::auth::session_frontend_json(s);
  std::vector<std::string> keys;
  for (const auto& [key, value] : form.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_utc", "token_type", "session_id", "device_id", "user_name",
                                            "user_id"}));
  EXPECT_EQ(qm::json::dump_compact(form),
            R"({"expires_utc":"2026-03-01T10:15:30Z","token_type":"Bearer","session_id":"sess",)"
            R"("device_id":"dev-1","user_name":null,"user_id":null})");
}

TEST(SessionSlot, HoldsReplacesAndClears) {
  qm::auth::SessionSlot slot;
  EXPECT_FALSE(slot.get());
  EXPECT_FALSE(slot.has_session());
  slot.set(session_sample());
  ASSERT_TRUE(slot.get());
  EXPECT_EQ(slot.get()->device_id, "dev-1");
  EXPECT_EQ(slot.read([](const auto& s) { return s ? s->access_token : std::string(); }), session_sample().access_token);
  slot.write([](auto& s) { s->user_id = "7"; });
  EXPECT_EQ(slot.get()->user_id, "7");
  slot.clear();
  EXPECT_FALSE(slot.has_session());
}

TEST(SessionSlot, ReadersNeverSeeAHalfWrittenSession) {
  qm::auth::SessionSlot slot;
  slot.set(session_sample());
  std::atomic<bool> torn{false};
  {
    // The threads are joined when the vector is destroyed at the end of this block, before the
    // flag is checked.
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&slot, w] {
        for (int i = 0; i < 2000; ++i) {
          slot.write([&](auto& s) {
            // Both tokens get the same number, and the writers' ranges never meet: 0 to 1999 for
            // the first, 100000 to 101999 for the second. Unequal numbers therefore show a mix of
            // two writes.
            const std::string tag = std::to_string(w * 100000 + i);
            s->access_token = "a" + tag;
            s->refresh_token = "r" + tag;
          });
        }
      });
    }
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&slot, &torn] {
        for (int i = 0; i < 2000; ++i) {
          const auto s = slot.get();
          // Drops the first letter and compares the rest. The sample session set at the start has
          // unequal rests by design, so it is let through by its access token.
          if (s && s->access_token.substr(1) != s->refresh_token.substr(1) && s->access_token != session_sample().access_token) {
            torn = true;
          }
        }
      });
    }
  }
  EXPECT_FALSE(torn);
}

}  // namespace
