/*
 * Pins the text forms of the device layer: error messages, the records read from sidecar replies,
 * the payloads written for events, and the masking of diagnostics. Replies are parsed to JSON,
 * read into typed records and in several tests written out again, so that one check covers both
 * directions. Output is compared as whole strings, which fixes the key order, the nulls and the
 * number format. Refused input is recognised by a phrase in the reader's error.
 */
#include "device/records.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "device/device_error.h"
#include "device/error_codes.h"
#include "device/events.h"
#include "device/sidecar.h"
#include "json/reader.h"
#include "support/temp_folder.h"

namespace qm::device {
namespace {

// Unwraps the parse result without looking at an error, so the tests must pass well-formed JSON.
// What they vary is the shape of the document, not its syntax.
Json parse(std::string_view text) { return json::parse_reporting_duplicates(text).value().value; }

TEST(DeviceError, TextsOfEveryVariant) {
  EXPECT_EQ(DeviceError::SpawnFailed(sys::OsError::posix(2, "No such file")).text(),
            "sidecar process spawn failed: No such file");
  EXPECT_EQ(DeviceError::ExitStatus(-1073741819, "x").text(), "sidecar exited with status -1073741819: x");
  // An empty detail does not shorten the text: the colon and the space after it stay.
  EXPECT_EQ(DeviceError::ExitStatus(134, "").text(), "sidecar exited with status 134: ");
  EXPECT_EQ(DeviceError::JsonParse("bad").text(), "sidecar JSON parse failed: bad");
  EXPECT_EQ(DeviceError::Reported("Unknown", "").text(), "sidecar reported error [Unknown]: ");
  EXPECT_EQ(DeviceError::Cancelled().text(), "operation cancelled");
  EXPECT_EQ(DeviceError::AlreadyRunning().text(), "backup already in progress");
  EXPECT_EQ(DeviceError::NotRunning().text(), "no backup in progress");
  EXPECT_EQ(DeviceError::SidecarMissing().text(), "sidecar binary not found at expected path");
}

TEST(DeviceError, RetryVerdictIsByteExactWithBothPairingSpellings) {
  // The pairing failure is listed in both word orders, InvalidOrMissingPairing and
  // PairingInvalidOrMissing, and both must be accepted.
  for (const char* code : {"DiskFull", "DeviceLocked", "BackupFailed", "DeviceStorageFull", "TrustRequiredOrDenied",
                           "LockdowndConnectFailed", "InvalidOrMissingPairing", "PairingInvalidOrMissing",
                           "DeviceDisconnectedOrTimeout", "BackupProtocolExchangeFailed"}) {
    EXPECT_TRUE(codes::is_retryable_backup_error(code)) << code;
  }
  // The first three differ from DeviceLocked by case or by one space, so the lookup must neither
  // fold case nor trim. An empty code is not retryable either.
  for (const char* code : {"devicelocked", " DeviceLocked", "DeviceLocked ", "UsbMuxdUnavailable", "Unknown",
                           "InternalError", "Cancelled", ""}) {
    EXPECT_FALSE(codes::is_retryable_backup_error(code)) << code;
  }
}

TEST(ReplyRecords, DeviceRecordReadsAndWritesEveryMember) {
  auto r = read_device_record(parse(
      R"({"ok":true,"udid":"u","name":"n","ios":"17.0","productType":"iPhone14,2","willEncrypt":false,"paired":true,"deviceFreeBytes":18446744073709551615,"x":1})"));
  ASSERT_TRUE(r) << r.error();
  // The largest 64-bit value must survive exactly. Passing through a double would round
  // 18446744073709551615 up to 18446744073709551616.
  EXPECT_EQ(r->device_free_bytes, std::numeric_limits<std::uint64_t>::max());
  // Members missing from the reply are written as null and not left out, while "ok" and the
  // unknown "x" do not reach the output.
  EXPECT_EQ(to_json(*r).dump(),
            R"({"udid":"u","name":"n","ios":"17.0","productType":"iPhone14,2","buildVersion":null,"serialNumber":null,)"
            R"("willEncrypt":false,"paired":true,"deviceFreeBytes":18446744073709551615,"deviceTotalBytes":null,)"
            R"("deviceRestoreAvailableBytes":null})");
}

TEST(ReplyRecords, RefusalsUseTheDecoderPhrases) {
  // This base is complete except for "paired", so each object row below adds or omits one thing
  // and has a single reason to be refused.
  const std::string base = R"("udid":"u","name":"n","ios":"i","productType":"p","willEncrypt":true)";
  const std::pair<std::string, std::string> cases[] = {
      {"{" + base + "}", "missing field `paired`"},
      {"{" + base + R"(,"paired":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"{" + base + R"(,"paired":true,"deviceFreeBytes":-1})", "expected u64"},
      {"{" + base + R"(,"paired":true,"deviceFreeBytes":12.5})", "expected u64"},
      {"{" + base + R"(,"paired":true,"deviceFreeBytes":12.0})", "expected u64"},
      {"[1,2]", "invalid type: sequence, expected struct DeviceRecord"},
  };
  // The value 12.0 is refused like 12.5, because a number written with a decimal point is not
  // taken as an integer even when it is whole.
  for (const auto& [text, phrase] : cases) {
    auto r = read_device_record(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(phrase), std::string::npos) << r.error();
  }
  EXPECT_NE(read_list_result(parse("[1]")).error().find("invalid type: sequence, expected struct ListResult"),
            std::string::npos);
  // A missing list is an error, while the empty list on the next line is a valid answer meaning
  // that there are no phones.
  EXPECT_EQ(read_list_result(parse(R"({"ok":true})")).error(), "missing field `udids`");
  EXPECT_TRUE(read_list_result(parse(R"({"ok":true,"udids":[]})"))->udids.empty());
  // A repeated member: the last one counts.
  EXPECT_TRUE(read_pair_result(parse(R"({"paired":false,"paired":true})"))->paired);
}

TEST(ReplyRecords, WritersOfTheFrontEndRecords) {
  // A reason missing from the reply is written as null, and "ok" is not passed on.
  EXPECT_EQ(to_json(*read_validate_pair_result(parse(R"({"ok":true,"valid":false})"))).dump(),
            R"({"valid":false,"reason":null})");
  auto env = read_check_env_result(parse(
      R"({"ok":true,"platform":"linux-x64","appleDriverInstalled":false,"usbmuxdReachable":true,"sidecarVersion":"0.9.1","pymobiledevice3Version":"4.2.0","extra":1})"));
  ASSERT_TRUE(env) << env.error();
  // The unknown member "extra" is accepted on reading and does not appear in the output.
  EXPECT_EQ(to_json(*env).dump(),
            R"({"platform":"linux-x64","appleDriverInstalled":false,"usbmuxdReachable":true,"sidecarVersion":"0.9.1","pymobiledevice3Version":"4.2.0"})");
}

TEST(ReplyRecords, BackupEventsAndTheirDebuggingForms) {
  // The percent is limited by its 8-bit type and not by 100: 255 is read here, while 256 is
  // refused below. A duration given as 61 is shown as 61.0 because it is held as a floating-point
  // number. The additional "reason" of a cancelled event is ignored.
  const std::pair<std::string, std::string> good[] = {
      {R"({"event":"started","mode":"incremental","udid":"u1"})", R"(Started { mode: Incremental, udid: "u1" })"},
      {R"({"event":"progress","percent":40})", "Progress { percent: 40 }"},
      {R"({"event":"progress","percent":255})", "Progress { percent: 255 }"},
      {R"({"event":"complete","backupPath":"/b","durationSec":61})",
       R"(Complete { backup_path: "/b", duration_sec: 61.0 })"},
      {R"({"event":"complete","backupPath":"/b","durationSec":12.5})",
       R"(Complete { backup_path: "/b", duration_sec: 12.5 })"},
      {R"({"event":"cancelled","reason":"user"})", "Cancelled"},
  };
  for (const auto& [text, debug] : good) {
    auto e = read_backup_event(parse(text));
    ASSERT_TRUE(e) << text << ": " << e.error();
    EXPECT_EQ(debug_text(*e), debug);
  }
  // These cover a value outside its range, an unknown event or mode, a missing member and a
  // document that is not an object.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"event":"progress","percent":256})", "expected u8"},
      {R"({"event":"progress","percent":42.5})", "expected u8"},
      {R"({"event":"paused"})", "unknown variant `paused`, expected one of `started`, `progress`, `complete`, `cancelled`"},
      {R"({"percent":1})", "missing field `event`"},
      {R"({"event":"started","mode":"fast","udid":"u"})", "unknown variant `fast`"},
      {R"({"event":"complete","backupPath":"/b"})", "missing field `durationSec`"},
      {"7", "expected internally tagged enum BackupEvent"},
  };
  for (const auto& [text, phrase] : bad) {
    auto e = read_backup_event(parse(text));
    ASSERT_FALSE(e) << text;
    // Searches for the phrase instead of comparing the whole text, so the message may carry more
    // around it.
    EXPECT_NE(e.error().find(phrase), std::string::npos) << e.error();
  }
  EXPECT_EQ(to_string(BackupPhase::in_progress), "in_progress");
  EXPECT_EQ(to_string(DeviceState::needs_pairing), "needs_pairing");
  EXPECT_EQ(to_string(BackupMode::Incremental), "incremental");
}

TEST(DeviceEvents, DeviceStatusWritesAllFourKeys) {
  // An absent device is written as null, so the payload keeps its four keys whether or not a phone
  // is known.
  EXPECT_EQ(to_json(DeviceStatusPayload{DeviceState::detecting, std::nullopt, "InfoFailed", "x"}).dump(),
            R"({"state":"detecting","device":null,"errorCode":"InfoFailed","errorDetail":"x"})");
  DeviceRecord record;
  record.udid = "u";
  record.name = "n";
  record.ios = "i";
  record.product_type = "p";
  record.paired = true;
  // Members of the record that were not set show their defaults: willEncrypt is false and the
  // optional ones are null. The empty error code and detail become null as well.
  EXPECT_EQ(to_json(DeviceStatusPayload{DeviceState::ready, record, {}, {}}).dump(),
            R"({"state":"ready","device":{"udid":"u","name":"n","ios":"i","productType":"p","buildVersion":null,)"
            R"("serialNumber":null,"willEncrypt":false,"paired":true,"deviceFreeBytes":null,"deviceTotalBytes":null,)"
            R"("deviceRestoreAvailableBytes":null},"errorCode":null,"errorDetail":null})");
}

TEST(DeviceEvents, BackupPayloadsInTheirKeyOrder) {
  // JSON has no form for NaN or infinity, so both durations become null. A whole duration keeps
  // its decimal, 61 becoming 61.0, and an empty detail stays an empty string instead of null.
  const std::pair<Json, std::string> cases[] = {
      {to_json(BackupReconnectingPayload{3, 3, "DeviceDisconnectedOrTimeout"}),
       R"({"attempt":3,"maxAttempts":3,"errorCode":"DeviceDisconnectedOrTimeout"})"},
      {to_json(BackupProgressPayload{BackupPhase::in_progress, 255, BackupMode::Incremental}),
       R"({"phase":"in_progress","percent":255,"mode":"incremental"})"},
      {to_json(BackupCompletePayload{"b", 61, "u"}), R"({"backupPath":"b","durationSec":61.0,"udid":"u"})"},
      {to_json(BackupCompletePayload{"b", 12.5, "u"}), R"({"backupPath":"b","durationSec":12.5,"udid":"u"})"},
      {to_json(BackupCompletePayload{"b", std::numeric_limits<double>::quiet_NaN(), "u"}),
       R"({"backupPath":"b","durationSec":null,"udid":"u"})"},
      {to_json(BackupCompletePayload{"b", std::numeric_limits<double>::infinity(), "u"}),
       R"({"backupPath":"b","durationSec":null,"udid":"u"})"},
      {to_json(BackupErrorPayload{"DiskFull", "", true}), R"({"errorCode":"DiskFull","detail":"","isRetryable":true})"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(json.dump(), text);
}

TEST(Redaction, MasksIdentifiersSerialsAndTheProfileAndCapsTheLength) {
  test::TempFolder temp;
  const std::string home = temp.home().string();
  // Forty hex digits are the shortest such run that is masked: 39 stay as they are, and with 41
  // the first 40 are replaced and the last digit remains.
  const std::string hex40(40, 'a');
  // Serials of 10, 12 and 14 characters are masked, one of 9 is not, and a quoted JSON member is
  // left alone. The ideographic space literal is split because the hex escape would otherwise take
  // the following letters as digits. The limit counts bytes: 4094 plus a three-byte euro sign is
  // 4097, and cutting at 4096 would split that character, so the whole character goes. Exactly
  // 4096 bytes get no mark.
  const std::pair<std::string, std::string> cases[] = {
      {"serialno:abc123def45 x", "serialno:<SERIAL_REDACTED> x"},
      {"serial = 0123456789", "serial = <SERIAL_REDACTED>"},
      {"SerialNumber=\xE3\x80\x80" "ABCDEFGHIJKLMN", "SerialNumber=\xE3\x80\x80<SERIAL_REDACTED>"},
      {"serialnum:ABCDEFGHI", "serialnum:ABCDEFGHI"},
      {"\"serialNumber\": \"ABCDEFGHIJ\"", "\"serialNumber\": \"ABCDEFGHIJ\""},
      {"/var/lib/lockdown/" + hex40 + ".plist", "/var/lib/lockdown/<UDID_REDACTED>.plist"},
      {hex40 + "b", "<UDID_REDACTED>b"},
      {std::string(39, 'f'), std::string(39, 'f')},
      {"id 00008101-000A1B2C3D4E5F60 up", "id <UDID_REDACTED> up"},
      {home + "/Library/x", "~/Library/x"},
      {std::string(5000, 'x'), std::string(4096, 'x') + " <…truncated>"},
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4094, 'x') + "€", std::string(4094, 'x') + " <…truncated>"},
      {"", ""},
  };
  // The failure message is cut to 60 characters, since some rows are thousands of bytes long.
  for (const auto& [in, out] : cases) EXPECT_EQ(sidecar::redact_diagnostics(in), out) << in.substr(0, 60);

  ::setenv("USERPROFILE", "/srv/u", 1);
  // The profile folder is looked up on each call and not remembered: the same input is shortened
  // while the variable is set and comes back unchanged once it is cleared.
  EXPECT_EQ(sidecar::redact_diagnostics("/srv/u/a"), "~/a");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(sidecar::redact_diagnostics("/srv/u/a"), "/srv/u/a");
}

}  // namespace
}  // namespace qm::device
