/*
 * Drives the diagnostics commands against a temporary home and checks what they leave behind:
 * captured log records, zip archives, marker files and opener calls. Every test shares one
 * fixture, which captures log output from the lowest level up and builds the application state
 * that the exports take. The frontend tests call one logging command and read the captured record
 * back, clearing the capture between table rows so that the counts stay per call. The export tests
 * fill the log folder first, then look at the archive, the opener and the temporary folder. The
 * update tests go through files in the app folder, and the outcome read from them can be taken
 * once.
 */
#include <sys/stat.h>
#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "commands/auth_commands.h"
#include "program/log_dir.h"
#include "settings/first_run.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_opener.h"
#include "support/temp_folder.h"

namespace qm::auth::command_tests {
namespace {

using qm::test::read_file;
using qm::test::write_file;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The archive's entry names: "system-info.txt" must come first, the rest (in directory listing order)
// is given sorted. Empty when the file does not open as a zip.
std::vector<std::string> entry_names(const fs::path& archive) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's headers while opening, so an inconsistent
  // archive also ends as an empty list and fails the callers' comparisons.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (za == nullptr) return {};
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  // Closes the handle without writing anything back; the names were copied into strings before
  // this, as libzip owns the originals.
  zip_discard(za);
  // Sorting starts at the second name so that a misplaced first entry still shows. The guard is
  // needed because begin() + 1 is undefined for an empty vector.
  if (!names.empty()) std::sort(names.begin() + 1, names.end());
  return names;
}

// Gives each test its own settings file, log capture and opener. The backend URL points at the
// loopback host, so the tests need no server elsewhere.
class Diagnostics : public test::TempFolderClockTest {
 protected:
  void SetUp() override {
    // FrontendLevel expects debug records to be captured, so the filter must let through more than
    // info.
    logs_.set_filter("trace");
    auto created = state::AppState::create(nullptr, "http://127.0.0.1:9/api/", temp_.local() / "settings.json");
    ASSERT_TRUE(created) << created.error().message;
    state_ = *created;
  }
  // The pending update outcome lives outside the fixture. Taking it here keeps one that a failed
  // test left behind from reaching the next test.
  void TearDown() override { settings::first_run::take_update_outcome(); }

  fs::path app_dir() const { return temp_.local() / "Quillmere"; }
  fs::path log_folder() const { return program::log_dir(); }
  // Three of these four files belong in a bundle; notes.txt is there to be left out. With
  // system-info.txt that makes the 4 entries the export tests count.
  void fill_log_folder() {
    write_file(log_folder() / "quillmere.2025-03-01", "day one\n");
    write_file(log_folder() / "quillmere.2025-03-02", "day two\n");
    write_file(log_folder() / "msi-update.log", "installer\n");
    write_file(log_folder() / "notes.txt", "not a log\n");
  }
  // Lists the working copies an export has left in the temporary folder. The prefix has to match
  // the one the export uses, or the list would be empty whatever was left.
  std::vector<fs::path> snapshots_left() const {
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(temp_.tmp())) {
      if (e.path().filename().string().starts_with("quillmere_logs_export_")) left.push_back(e.path());
    }
    return left;
  }

  test::LogCapture logs_;
  std::shared_ptr<state::AppState> state_;
  test::RecordingOpener opener_;
};

TEST_F(Diagnostics, FrontendLine) {
  ASSERT_EQ(*commands::log_from_frontend("error", "frontend::ui", "a\r\nb",
                                         ordered_json{{"z", 1}, {"a", {true, nullptr}}}),
            nullptr);
  const auto events = logs_.for_target("frontend::ui");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::error);
  // CR and LF are dropped, not replaced by a space, so one call gives one log line.
  EXPECT_EQ(events[0].message, "ab");
  // The fields are compact JSON in the order the caller gave, z before a. In the written line
  // below, the same text is quoted and its inner quotes are escaped.
  EXPECT_EQ(events[0].field("fields"), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(events[0].field("fields_truncated"), "false");
  EXPECT_NE(events[0].line.find("[ERR]"), std::string::npos) << events[0].line;
  EXPECT_NE(events[0].line.find(R"(fields="{\"z\":1,\"a\":[true,null]}")"), std::string::npos) << events[0].line;

  commands::log_from_frontend("warn", std::nullopt, "a\nb\r\nc", std::nullopt);
  // No clear is needed before this count: the first record went to "frontend::ui", while a call
  // without a target is filed under "frontend".
  const auto plain = logs_.for_target("frontend");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].message, "abc");
  EXPECT_EQ(plain[0].field("fields"), "");
  EXPECT_EQ(plain[0].field("fields_truncated"), "false");
}

TEST_F(Diagnostics, FrontendLevel) {
  // Level names match exactly, in lower case. Anything else becomes info, and that includes
  // "trace", "Error" and the empty string.
  const std::pair<const char*, log::Level> rows[] = {
      {"warn", log::Level::warn},  {"error", log::Level::error}, {"debug", log::Level::debug},
      {"Error", log::Level::info}, {"WARN", log::Level::info},   {"trace", log::Level::info},
      {"info", log::Level::info},  {"", log::Level::info},
  };
  for (const auto& [level, expected] : rows) {
    SCOPED_TRACE(level);
    logs_.clear();
    commands::log_from_frontend(level, "frontend::sync", "m", std::nullopt);
    const auto events = logs_.for_target("frontend::sync");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, expected);
  }
}

TEST_F(Diagnostics, FrontendTarget) {
  // Four targets are accepted as they stand. Others fall back to "frontend", even when they differ
  // just by case or a trailing space.
  const std::pair<std::optional<std::string>, const char*> rows[] = {
      {"frontend::auth", "frontend::auth"}, {"frontend::sync", "frontend::sync"}, {"frontend::ui", "frontend::ui"},
      {"frontend", "frontend"},             {"frontend::settings", "frontend"},   {"Frontend", "frontend"},
      {"frontend::ui ", "frontend"},        {std::nullopt, "frontend"},
  };
  for (const auto& [target, expected] : rows) {
    SCOPED_TRACE(target.value_or("(none)"));
    logs_.clear();
    commands::log_from_frontend("info", target, "m", std::nullopt);
    // Reads all events instead of filtering by target, so a record filed under a wrong target
    // shows up as a mismatch and not as a missing event.
    const auto events = logs_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, expected);
  }
}

TEST_F(Diagnostics, FrontendFieldsLimit) {
  // {"k":"xxx..."} is 8 bytes around the string.
  const auto object_of = [](std::size_t total) { return ordered_json{{"k", std::string(total - 8, 'x')}}; };
  // `kept` and `truncated` are separate because JSON null is neither: its field is empty, yet
  // nothing counts as cut.
  struct Row {
    const char* name;
    std::optional<ordered_json> fields;
    bool kept;
    bool truncated;
  };
  // The limit is 2048 bytes of serialized JSON. object_of(2048) holds 2040 x's and fits; one more
  // byte drops the whole object, since a cut one would no longer be valid JSON.
  const Row rows[] = {
      {"2048 bytes", object_of(2048), true, false},
      {"2049 bytes", object_of(2049), false, true},
      {"4000-character string", ordered_json{{"s", std::string(4000, 'y')}}, false, true},
      {"null", ordered_json(nullptr), false, false},
      {"text that is not UTF-8", ordered_json{{"s", std::string("\xff\xfe")}}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    commands::log_from_frontend("info", "frontend", "m", row.fields);
    const auto events = logs_.for_target("frontend");
    ASSERT_EQ(events.size(), 1u);
    // dump() must run for kept rows only: by default it throws on the row whose text is not UTF-8.
    EXPECT_EQ(events[0].field("fields"), row.kept ? row.fields->dump() : std::string());
    EXPECT_EQ(events[0].field("fields_truncated"), row.truncated ? "true" : "false");
  }
}

TEST_F(Diagnostics, FrontendControlCharactersAreEscapedAndLongMessagesCut) {
  // NUL, ESC, vertical tab, NEL, U+2028 and U+2029, in the message and in a field.
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL. The literal is split after \x85 and \xA8 because
  // the following e and f are hex digits and would be read as part of the escape.
  const std::string hostile = "a\0b\x1b[2Jc\vd\xC2\x85"s + "e\xE2\x80\xA8" "f\xE2\x80\xA9g\th";
  commands::log_from_frontend("info", "frontend", hostile, ordered_json{{"k", hostile}});
  auto events = logs_.for_target("frontend");
  ASSERT_EQ(events.size(), 1u);
  const std::string& line = events[0].line;
  // The tab is the one control character that stays as it is in the message.
  EXPECT_NE(line.find(R"(a\u{0}b\u{1b}[2Jc\u{b}d\u{85}e\u{2028}f\u{2029}g)" "\th fields="), std::string::npos) << line;
  EXPECT_NE(line.find(R"(\u{85}e\u{2028}f\u{2029}g\\th\"})"), std::string::npos) << line;
  // The last byte is left out to allow for a line end. Writing i + 1 < size() also holds for an
  // empty line, where size() - 1 would wrap round.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    // Without the cast, bytes above 0x7F could be negative and fail the comparison.
    const auto c = static_cast<unsigned char>(line[i]);
    EXPECT_TRUE(c >= 0x20 || c == '\t') << "byte " << int(c) << " at " << i << ": " << line;
  }
  EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(line.find("\xC2\x85"), std::string::npos);
  EXPECT_FALSE(events[0].has_field("message_truncated"));

  // A character that would be cut in half is left out whole.
  const std::string long_message = std::string(commands::kMaxFrontendMessageBytes - 1, 'x') + "\xC3\xA9" + "tail";
  // A message of exactly the limit is kept whole. In the second, the two-byte character starts at
  // the last allowed byte, so the cut moves back one and limit - 1 bytes remain.
  for (const auto& [message, kept] :
       {std::pair{std::string(commands::kMaxFrontendMessageBytes, 'y'), commands::kMaxFrontendMessageBytes},
        std::pair{long_message, commands::kMaxFrontendMessageBytes - 1}}) {
    logs_.clear();
    commands::log_from_frontend("info", "frontend", message, std::nullopt);
    events = logs_.for_target("frontend");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, message.substr(0, kept));
    // This field is absent when nothing was cut, unlike fields_truncated, which is then "false".
    EXPECT_EQ(events[0].field("message_truncated"),
              message.size() > commands::kMaxFrontendMessageBytes ? std::optional<std::string>("true") : std::nullopt);
  }
}

TEST_F(Diagnostics, SupportBundleBesideTheLogs) {
  fill_log_folder();
  auto answer = commands::export_logs(*state_, std::nullopt, opener_);
  ASSERT_TRUE(answer) << answer.error().display();
  // The name carries a timestamp, so it can be predicted only because the fixture controls the
  // clock.
  const fs::path archive = app_dir() / "logs_export_20260101T000000Z.zip";
  EXPECT_EQ(*answer, archive.string());
  EXPECT_EQ(entry_names(archive), (std::vector<std::string>{"system-info.txt", "msi-update.log",
                                                            "quillmere.2025-03-01", "quillmere.2025-03-02"}));
  // The finished archive is revealed once when the caller names no destination; with a chosen
  // destination the opener stays unused.
  EXPECT_EQ(opener_.calls(), (std::vector<test::OpenerCall>{{"reveal_item_in_dir", archive.string()}}));
  EXPECT_TRUE(snapshots_left().empty());
}

TEST_F(Diagnostics, SupportBundleAtAChosenPlace) {
  fill_log_folder();
  const fs::path out = temp_.home() / "out";
  fs::create_directories(out);
  write_file(out / "target.txt", "keep");
  // The link tests that an export replaces the link itself: writing through it would overwrite
  // target.txt.
  fs::create_symlink(out / "target.txt", out / "link.zip");

  struct Row {
    const char* name;
    std::string destination;
    std::string answer;   // empty: an error with `error`
    std::string error;
  };
  // The answer has its folder resolved but its last part as given, so link.zip is not turned into
  // target.txt. Resolving here also covers a temporary folder that is itself reached through a
  // link.
  const std::string canonical = fs::canonical(out).string();
  const Row rows[] = {
      {"upper-case extension", (out / "Support.ZIP").string(), canonical + "/Support.ZIP", ""},
      {"existing symbolic link", (out / "link.zip").string(), canonical + "/link.zip", ""},
      {"not a zip", (out / "x.txt").string(), "", "export_logs: destination_path must end in .zip"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = commands::export_logs(*state_, row.destination, opener_);
    if (row.answer.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().serialize(),
                (ordered_json{{"kind", "Other"}, {"code", "other.unspecified"}, {"message", row.error}}));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, row.answer);
    EXPECT_EQ(entry_names(row.answer).size(), 4u);
  }
  EXPECT_FALSE(fs::is_symlink(out / "link.zip"));
  EXPECT_TRUE(fs::is_regular_file(out / "link.zip"));
  EXPECT_EQ(read_file(out / "target.txt"), "keep");
  EXPECT_TRUE(opener_.calls().empty());
  EXPECT_TRUE(snapshots_left().empty());
}

TEST_F(Diagnostics, ExportsRunOneAtATime) {
  fill_log_folder();
  // launch::async forces a thread for each call; the default policy may defer the work until get()
  // and so never overlap the two. If an assertion ends the test early, the futures' destructors
  // wait, which keeps the captured references valid.
  auto first = std::async(std::launch::async, [&] { return commands::export_logs(*state_, std::nullopt, opener_); });
  auto second = std::async(std::launch::async, [&] { return commands::export_logs(*state_, std::nullopt, opener_); });
  for (auto* call : {&first, &second}) {
    auto answer = call->get();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(entry_names(answer->get<std::string>()).size(), 4u);
  }
  EXPECT_EQ(opener_.calls().size(), 2u);
  EXPECT_TRUE(snapshots_left().empty());
}

TEST_F(Diagnostics, UpdatePendingMarker) {
  const fs::path marker = app_dir() / ".update_pending";
  // The version is stored without its surrounding spaces. Setting the marker again without a
  // version empties the file but keeps it.
  ASSERT_EQ(*commands::set_update_pending(true, " 2.0.1 "), nullptr);
  EXPECT_EQ(read_file(marker), "2.0.1");
  ASSERT_EQ(*commands::set_update_pending(true, std::nullopt), nullptr);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_file(marker), "");
  // The second round clears a marker that is already gone, which must succeed too.
  for (int i = 0; i < 2; ++i) {
    auto cleared = commands::set_update_pending(false, std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_EQ(*cleared, nullptr);
    EXPECT_FALSE(fs::exists(marker));
  }

  // An app folder that cannot be made (a file holds its name) even for a privileged user.
  fs::remove_all(app_dir());
  write_file(app_dir(), "not a folder");
  auto failed = commands::set_update_pending(true, "2.0.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(failed.error().code, "internal.unspecified");
  EXPECT_TRUE(failed.error().message.starts_with("set_update_pending failed: ")) << failed.error().message;
}

TEST_F(Diagnostics, UpdateOutcomeIsAnsweredOnce) {
  struct Row {
    const char* name;
    std::string marker;
    std::string flag;
    int flag_age_s;
    ordered_json outcome;
  };
  // In the first row 1.1.7 stands in neither file, so toVersion comes from elsewhere and the row
  // depends on that value. In the second, the flag names 2.0.0 while the marker still has 1.1.7,
  // and the flag is 601 seconds old.
  const Row rows[] = {
      {"installed", "v2\nfile_id=803-1a2b\napp_version=1.0.9\nupdate_flag=1\n", "", 0,
       {{"installed", true}, {"fromVersion", "1.0.9"}, {"toVersion", "1.1.7"}}},
      {"not installed", "v2\nfile_id=803-1a2b\napp_version=1.1.7\nupdate_flag=1\n", "2.0.0", 601,
       {{"installed", false}, {"fromVersion", "1.1.7"}, {"toVersion", "2.0.0"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(app_dir() / ".install_marker", row.marker);
    const fs::path flag = app_dir() / ".update_pending";
    write_file(flag, row.flag);
    // The flag's age is set against the fixture's clock, not the real one. This must follow
    // write_file, which would reset the modification time.
    const auto when = temp_.clock().now_utc() - std::chrono::seconds(row.flag_age_s);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // utimensat takes access time and modification time, each split into whole seconds and the
    // remaining nanoseconds.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, flag.c_str(), times, 0), 0);
    ::testing::internal::CaptureStderr();
    settings::first_run::check();
    (void)::testing::internal::GetCapturedStderr();

    EXPECT_EQ(*commands::take_update_outcome(), row.outcome);
    // Taking the outcome uses it up, so a second request gets null.
    EXPECT_EQ(*commands::take_update_outcome(), nullptr);
  }
}

}  // namespace
}  // namespace qm::auth::command_tests
