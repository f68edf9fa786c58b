/*
 * Feeds user profile JSON through the parser and checks three things: which replies are accepted,
 * how a profile is written back, and which sync positions are read from its sources. Parsing gives
 * either a profile or an error text, so the tests assert success before using the value. The
 * position and completion helpers look up a source by name first and then read its extra data,
 * answering zero or no value when either is absent. A last test checks the JSON form of a session.
 */
#include "auth/profile_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "time/rfc3339.h"

namespace qm::auth {
namespace {

using nlohmann::ordered_json;

// EXPECT is used because ASSERT cannot return from a function with a result. Text that does not
// parse is recorded as a failure and the caller goes on with JSON null.
ordered_json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

// A profile with one "imessages" source holding `extra_data` (JSON text).
std::string with_imessage_data(std::string_view extra_data) {
  // The text is pasted in unparsed, so cases can carry what a built object could not hold, such as
  // a repeated key or the spelling 12.0.
  return std::string(R"({"id":"u1","external_sources":[{"source_name":"imessages","extra_data":)") +
         std::string(extra_data) + "}]}";
}
std::string with_whatsapp_data(std::string_view extra_data) {
  return std::string(R"({"external_sources":[{"source_name":"whatsapp","extra_data":)") +
         std::string(extra_data) + "}]}";
}

TEST(ProfileRecord, UnknownKeysStayInExtraInOrderAndTheResultIsTheReplyUnchanged) {
  const std::string text =
      R"({"zeta":1,"id":"u1","alpha":{"b":2,"a":1},"external_sources":[{"source_name":"imessages",)"
      R"("x_src":true,"extra_data":{"last_imsg_id":5,"z_cursor":"q","a_cursor":null}}],"mid":[3]})";
  auto p = parse_user_profile(text);
  ASSERT_TRUE(p) << p.error();
  // Unknown keys are kept at the level where they stood: the profile, the source and its extra
  // data each have their own `extra`.
  EXPECT_EQ(json::dump_compact(p->extra), R"({"zeta":1,"alpha":{"b":2,"a":1},"mid":[3]})");
  const ExternalSource& s = p->external_sources->at(0);
  EXPECT_EQ(json::dump_compact(s.extra), R"({"x_src":true})");
  EXPECT_EQ(json::dump_compact(s.extra_data->extra), R"({"z_cursor":"q","a_cursor":null})");

  // The parser does not fill `raw`. Once the caller sets it, profile_result returns that JSON
  // instead of building it from the named fields.
  p->raw = parse(text);
  EXPECT_EQ(json::dump_compact(profile_result(*p)), text);
}

TEST(ProfileRecord, JsonFormWritesNamedFieldsWithNullsThenExtra) {
  auto p = parse_user_profile(
      R"({"later":"x","created_at":"2024-05-01T10:00:00+02:00","external_sources":[{"status":"on","more":1,)"
      R"("extra_data":{"first_wamsg_id":"abc"}}]})");
  ASSERT_TRUE(p) << p.error();
  // Without `raw` the result is built: named fields come first in fixed order, absent ones as null
  // and is_active as false, then the unknown keys of that level. The time 10:00 at +02:00 is
  // written as 08:00Z.
  EXPECT_EQ(json::dump_compact(profile_result(*p)),
            R"({"id":null,"first_name":null,"last_name":null,"email":null,"onboarding_step":null,)"
            R"("is_active":false,"tz_name":null,"created_at":"2024-05-01T08:00:00Z","privacy_consent":null,)"
            R"("external_sources":[{"user_id":null,"source_name":null,"status":"on","extra_data":)"
            R"({"last_imsg_id":null,"last_msg_id":null,"first_imsg_id":null,"first_msg_id":null,)"
            R"("last_wamsg_id":null,"first_wamsg_id":"abc","sync_complete":null,)"
            R"("historical_sync_complete":null},"more":1}],"later":"x"})");
  EXPECT_TRUE(profile_result(std::nullopt).is_null());
}

TEST(ProfileRecord, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Null counts as absent for strings, lists and extra data, but is_active may be missing and not
  // null. The iMessage ids must be written as integers within 32 bits: 2147483647 reads,
  // 2147483648 does not, and neither do 12.0 and 1e3, although their values are whole. One bad
  // field or repeated key rejects the whole reply.
  const std::vector<Case> cases = {
      {"is_active missing", R"({"id":"u"})", true},
      {"is_active null", R"({"is_active":null})", false},
      {"is_active a string", R"({"is_active":"true"})", false},
      {"string field of wrong type", R"({"first_name":5})", false},
      {"null strings and lists are absent", R"({"email":null,"external_sources":null,"privacy_consent":null})", true},
      {"last_imsg_id largest 32-bit", with_imessage_data(R"({"last_imsg_id":2147483647})"), true},
      {"last_imsg_id beyond 32 bits", with_imessage_data(R"({"last_imsg_id":2147483648})"), false},
      {"last_msg_id below 32 bits", with_imessage_data(R"({"last_msg_id":-2147483649})"), false},
      {"first_imsg_id with a fraction", with_imessage_data(R"({"first_imsg_id":12.0})"), false},
      {"first_imsg_id with an exponent", with_imessage_data(R"({"first_imsg_id":1e3})"), false},
      {"first_msg_id a string", with_imessage_data(R"({"first_msg_id":"123"})"), false},
      {"sync_complete a number", with_imessage_data(R"({"sync_complete":1})"), false},
      {"extra_data a list", with_imessage_data(R"([1])"), false},
      {"extra_data null", with_imessage_data("null"), true},
      {"external_sources an object", R"({"external_sources":{"source_name":"imessages"}})", false},
      {"a source that is not an object", R"({"external_sources":["imessages"]})", false},
      {"created_at without offset", R"({"created_at":"2024-05-01T10:00:00"})", false},
      {"created_at not a string", R"({"created_at":1714550400})", false},
      {"reply not an object", R"([{"id":"u"}])", false},
      {"repeated top-level key", R"({"id":"a","id":"b"})", false},
      {"repeated nested key", with_imessage_data(R"({"last_imsg_id":1,"last_imsg_id":2})"), false},
  };
  for (const Case& c : cases) {
    auto p = parse_user_profile(c.text);
    // The error text is read only when parsing failed, as a successful result holds none.
    EXPECT_EQ(p.has_value(), c.reads) << c.name << (p ? "" : ": " + p.error());
  }
  // The table checks acceptance alone; these two check the value, with false as the default for a
  // missing flag.
  EXPECT_TRUE(parse_user_profile(R"({"is_active":true})").value().is_active);
  EXPECT_FALSE(parse_user_profile(R"({"id":"u"})").value().is_active);
}

TEST(ProfileRecord, ReadErrorsNameTheField) {
  auto p = parse_user_profile(with_imessage_data(R"({"first_imsg_id":12.0})"));
  ASSERT_FALSE(p);
  // The path includes the index of the source in the list, so the message points to one source
  // among several.
  EXPECT_NE(p.error().find("external_sources[0].extra_data.first_imsg_id"), std::string::npos) << p.error();
}

TEST(ProfileRecord, IMessageCursors) {
  struct Case {
    const char* extra_data;
    std::int64_t anchor;
    std::int64_t ceiling;
  };
  // The anchor comes from the "last" ids and the ceiling from the "first" ids, with the imsg form
  // preferred: 42 wins over 17, and a null last_imsg_id falls back to 17. An imsg id of 1000000000
  // or more is not used, while 999999999 still is. Zero stands for no position.
  const Case cases[] = {
      {R"({"last_imsg_id":999999999,"first_imsg_id":5})", 999999999, 5},
      {R"({"last_imsg_id":1000000000,"first_imsg_id":1000000000})", 0, 0},
      {R"({"last_imsg_id":1000000001,"first_imsg_id":2147483647})", 0, 0},
      {R"({"last_msg_id":17,"first_msg_id":3})", 17, 3},
      {R"({"last_imsg_id":42,"last_msg_id":17,"first_imsg_id":8,"first_msg_id":3})", 42, 8},
      {R"({"last_imsg_id":null,"last_msg_id":17})", 17, 0},
      {R"({})", 0, 0},
      {"null", 0, 0},
  };
  for (const Case& c : cases) {
    auto p = parse_user_profile(with_imessage_data(c.extra_data));
    ASSERT_TRUE(p) << c.extra_data << ": " << p.error();
    EXPECT_EQ(imessage_forward_anchor(*p), c.anchor) << c.extra_data;
    EXPECT_EQ(imessage_backfill_ceiling(*p), c.ceiling) << c.extra_data;
  }
  // A profile without any sources answers zero as well, so callers need no check of their own.
  auto none = parse_user_profile(R"({"id":"u"})");
  EXPECT_EQ(imessage_forward_anchor(*none), 0);
  EXPECT_EQ(imessage_backfill_ceiling(*none), 0);
}

TEST(ProfileRecord, WhatsAppCeilingOnlyForAPositiveJsonInteger) {
  // Any JSON value is accepted when reading, unlike the iMessage ids, but only a positive integer
  // that fits a signed 64-bit number becomes a ceiling. 7.0 is a floating-point number in JSON
  // terms and gives 0, as does 18446744073709551615, which is above the signed maximum in the last
  // row.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7", 7},  {"7.0", 0},  {R"("7")", 0}, {"0", 0}, {"-3", 0},
      {"true", 0}, {"null", 0}, {"18446744073709551615", 0}, {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& [value, ceiling] : cases) {
    auto p = parse_user_profile(with_whatsapp_data(std::string(R"({"first_wamsg_id":)") + value + "}"));
    ASSERT_TRUE(p) << value << ": " << p.error();
    EXPECT_EQ(whatsapp_backfill_ceiling(*p), ceiling) << value;
  }
  auto kept = parse_user_profile(with_whatsapp_data(R"({"first_wamsg_id":"7","last_wamsg_id":7.5})"));
  // The ids are stored as the JSON they arrived in, so "7" stays a string and 7.5 keeps its
  // fraction even though neither can serve as a ceiling.
  EXPECT_EQ(kept->external_sources->at(0).extra_data->first_wamsg_id, ordered_json("7"));
  EXPECT_EQ(json::dump_compact(*kept->external_sources->at(0).extra_data->last_wamsg_id), "7.5");
}

TEST(ProfileRecord, CompletionFlag) {
  struct Case {
    const char* extra_data;
    std::optional<bool> flag;
  };
  // sync_complete decides whenever it holds a boolean, so false wins over a historical true. If it
  // is null or missing, historical_sync_complete is used. No value means unknown, which differs
  // from false.
  const Case cases[] = {
      {R"({"sync_complete":null,"historical_sync_complete":true})", true},
      {R"({"historical_sync_complete":true})", true},
      {R"({"sync_complete":false,"historical_sync_complete":true})", false},
      {R"({"sync_complete":true})", true},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = parse_user_profile(with_imessage_data(c.extra_data));
    ASSERT_TRUE(p) << c.extra_data;
    EXPECT_EQ(source_sync_complete(*p, kIMessageSource), c.flag) << c.extra_data;
    // These profiles have just an iMessage source, so asking for the other one must not pick up
    // its flag.
    EXPECT_EQ(source_sync_complete(*p, kWhatsAppSource), std::nullopt);
  }
}

TEST(ProfileRecord, FindSourceTakesTheFirstExactMatch) {
  auto p = parse_user_profile(
      R"({"external_sources":[{"source_name":"iMessages","extra_data":{"last_imsg_id":1}},)"
      R"({"source_name":"imessages","extra_data":{"last_imsg_id":2}},)"
      R"({"source_name":"imessages","extra_data":{"last_imsg_id":3}}]})");
  ASSERT_TRUE(p);
  // The first source differs in case and is skipped; of the two exact matches the earlier one
  // counts, which gives 2 and not 3.
  EXPECT_EQ(imessage_forward_anchor(*p), 2);
  // Comparing addresses shows that the pointer leads into the profile's own list. It is therefore
  // valid only while the profile lives and that list is not changed.
  EXPECT_EQ(find_source(*p, "imessages"), &p->external_sources->at(1));

  auto cased = parse_user_profile(R"({"external_sources":[{"source_name":"iMessages","extra_data":{"last_imsg_id":1}}]})");
  EXPECT_EQ(find_source(*cased, kIMessageSource), nullptr);
  EXPECT_EQ(imessage_forward_anchor(*cased), 0);
  auto missing = parse_user_profile(R"({})");
  EXPECT_EQ(find_source(*missing, kIMessageSource), nullptr);
}

TEST(ProfileRecord, CreatedAtIsConvertedToUtc) {
  // At -01:00 an hour is added, so 23:30 on the last day of 2023 becomes 00:30 on the first day of
  // 2024; day, month and year all have to carry over.
  auto p = parse_user_profile(R"({"created_at":"2023-12-31T23:30:00-01:00"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(time::format_rfc3339_utc_auto(*p->created_at), "2024-01-01T00:30:00Z");
  EXPECT_EQ(profile_result(*p)["created_at"], "2024-01-01T00:30:00Z");
}

TEST(ProfileRecord, SessionResultNeverCarriesTheTokens) {
  EXPECT_TRUE(session_result(std::nullopt).is_null());
  TokenSession s;
  s.access_token = "at_secret";
  s.refresh_token = "rt_secret";
  // 1767225600 seconds after the Unix epoch is 2026-01-01T00:00:00Z, the time expected below.
  s.expires_utc = time::SystemTime{std::chrono::seconds{1'767'225'600}};
  s.session_id = "sess_1";
  s.device_id = "dev-1";
  s.user_id = "u1";
  const std::string text = json::dump_compact(session_result(s));
  // The whole text is compared, so a token or any other added key fails the test. user_name was
  // not set and is written as null instead of being left out.
  EXPECT_EQ(text,
            R"({"expires_utc":"2026-01-01T00:00:00Z","token_type":"Bearer","session_id":"sess_1",)"
            R"("device_id":"dev-1","user_name":null,"user_id":"u1"})");
}

}  // namespace
}  // namespace qm::auth
