/*
 * Checks how a named invocation with JSON arguments finds its command, has those arguments read,
 * and is answered from another thread. The fixture's call() builds an Invocation whose reply
 * fulfils a promise, hands it to invoke_handler and waits, so most tests compare one returned
 * Answer: a Refusal for bad arguments, or an AppError or JSON value from a body. The AppState has
 * to be created, marked session-ready and managed by the recording shell before a command is
 * called, and let go of afterwards. The name index and the argument reader are also driven
 * directly, without a shell, and start_command is given bodies written in the tests to check
 * threading and panics.
 */
#include "app/command_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/credential_backend.h"
#include "auth/credential_backend_memory.h"
#include "auth/token_store.h"
#include "json/reader.h"
#include "runtime/panic.h"
#include "support/recording_shell.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/scripted_driver.h"
#include "support/temp_folder.h"

namespace qm::app {
namespace {

using shell::Answer;
using shell::Invocation;
using shell::Refusal;

// A generous bound so a lost answer fails the test instead of hanging it.
constexpr auto kAnswerBound = std::chrono::seconds(30);

using Members = std::vector<std::pair<std::string, std::string>>;

// Splits a JSON object into the key and raw-value pairs an Invocation carries. Values stay JSON
// text, so a string keeps its quotes. Text that cannot be split fails the test but yields an empty
// list, so the caller still runs on and reports what it sees.
Members members(std::string_view args) {
  auto split = json::top_level_members(args);
  EXPECT_TRUE(split.has_value()) << args;
  return split ? std::move(*split) : Members{};
}

// Gives each test its own AppState, with settings in a temporary folder, credentials in memory and
// a loopback base address, so requests to that address do not leave the machine.
class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account commands have real bodies: keep them off the user's credential store and let them
    // see a finished session restore.
    auto created = state::AppState::create(
        app_, "http://127.0.0.1:1/api", temp_.local() / "settings.json",
        std::make_shared<auth::TokenStore>(std::make_shared<auth::MemoryCredentialBackend>()));
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // No start-up task runs in this fixture, so nothing else would set the flag. It is set before
    // manage() makes the state reachable for commands.
    state::mark_session_ready(**created);
    app_->manage(*created);
  }
  // The state holds the shell's handle; the shell lets go of the state so both are freed.
  void TearDown() override { app_->manage(nullptr); }

  // The answer to `name` with `args`, or nothing when the table does not claim the name.
  std::optional<Answer> call(std::string name, std::string_view args = "{}") {
    // The promise is shared with the reply because the two can outlive each other: after a timeout
    // call() has returned, while the command may still hold the reply and use it later.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    Invocation invocation{.name = std::move(name), .args = members(args), .reply = [answered](Answer a) {
                            answered->set_value(std::move(a));
                          }};
    // An unclaimed name gets no reply, so waiting on the future would only run into the time
    // bound. The early return keeps that case apart from a lost answer, which also gives nothing
    // but fails the test.
    if (!invoke_handler(invocation, app_)) return std::nullopt;
    if (future.wait_for(kAnswerBound) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return future.get();
  }

  // Declared ahead of the shell so that it is destroyed after it; members go in reverse order, and
  // the folder has to outlast whatever still uses paths inside it.
  test::TempFolder temp_;
  std::shared_ptr<test::RecordingShell> app_ = std::make_shared<test::RecordingShell>();
};

// Names are compared whole and byte by byte. The list holds near misses of real commands: another
// case, a blank before or after, one character too few or too many, and a bare prefix.
TEST_F(CommandTable, NamesOutsideTheTableAreLeftToTheBridge) {
  // The entry with the explicit length 6 keeps its trailing NUL as part of the name. Without the
  // length the string would end at the NUL and become `login`, which the table does claim.
  const std::string names[] = {"Logout",
                               "login ",
                               "log",
                               "ping",
                               "cancel_sync ",
                               "Cancel_sync",
                               " logout",
                               "count_pending_failed_attachments_",
                               "count_pending_failed_attachment",
                               "",
                               "list_sync_run",
                               "get_backup_dir\n",
                               std::string("login\0", 6),
                               std::string(40, 'x'),
                               "plugin:event|listen"};
  for (const auto& name : names) {
    bool replied = false;
    // Capturing `replied` by reference relies on an unclaimed name starting no work: a reply
    // arriving after this iteration would write to a variable that is gone.
    Invocation invocation{.name = name, .args = {{"udid", "\"a\""}}, .reply = [&](Answer) { replied = true; }};
    EXPECT_FALSE(invoke_handler(invocation, app_)) << name;
    // Handed back untouched.
    EXPECT_EQ(invocation.name, name);
    EXPECT_EQ(invocation.args.size(), 1u);
    // The reply has to be still callable and not moved from, because whoever handles the name next
    // must answer through it.
    ASSERT_TRUE(invocation.reply);
    EXPECT_FALSE(replied);
  }
}

// Fills the handler slot of the tables below. The lookup tests compare names only and do not call
// it.
shell::Answer unused_handler(const ArgReader&, state::AppState*) { return error::AppError::internal("unused"); }

// More names of one length than the table has ever held (17 characters), and lengths from 1 to 64.
constexpr auto kWideTable = std::to_array<Command>({
    {"list_backup_chats", unused_handler}, {"log_from_frontend", unused_handler}, {"z", unused_handler},
    {"count_new_content", unused_handler}, {"open_external_url", unused_handler}, {"get", unused_handler},
    {"get_gallery_stats", unused_handler}, {"list_album_assets", unused_handler}, {"list", unused_handler},
    {"list_album_assetz", unused_handler}, {"count_pending_failed_attachments_", unused_handler},
    {"a_name_longer_than_any_the_front_end_calls_today_sixty_four_char", unused_handler},
});
// The width of the index is a template argument, so the longest name must be known at compile
// time; here it is 64 characters. Seven of the names are 17 characters long, so length alone
// cannot tell them apart.
constexpr auto kWideIndex = index_commands<longest_name(kWideTable)>(kWideTable);
// Being checked at compile time, a repeated name stops the build and never becomes a lookup that
// silently prefers one of two entries.
static_assert(kWideIndex.names_are_distinct());
constexpr auto kTwiceTable = std::to_array<Command>({
    {"login", unused_handler}, {"logout", unused_handler}, {"login", unused_handler}});
// The counterpart to the check above: `login` stands first and last in a table of three, so the
// entries are not neighbours and the answer must be false. Without this, a check that always said
// true would go unnoticed.
static_assert(!index_commands<longest_name(kTwiceTable)>(kTwiceTable).names_are_distinct());

// Each name must lead to its own entry, not merely to some entry. `list_album_assets` and
// `list_album_assetz` differ in their last character alone, so a lookup that stopped comparing
// early would return the wrong one and fail on the name.
TEST(CommandLookup, FindsEveryNameOfAnyLengthAndOnlyWholeNames) {
  for (const auto& command : kWideTable) {
    const Command* found = kWideIndex.find(command.name);
    ASSERT_NE(found, nullptr) << command.name;
    EXPECT_EQ(found->name, command.name);
  }
  // The misses sit close to real entries: `ge` and `get_` are one character away from `get`, and
  // `count_new_contenu` has the right length but a wrong last letter. The final one is 65
  // characters, one more than the longest name, so it lies outside the range of lengths the index
  // was built for.
  const std::string_view misses[] = {"",
                                     "a",
                                     "zz",
                                     "ge",
                                     "get_",
                                     std::string_view("get\0", 4),
                                     "list_album_asset",
                                     "list_album_assets_",
                                     "List_album_assets",
                                     "count_new_contenu",
                                     "x_name_longer_than_any_the_front_end_calls_today_sixty_four_char_"};
  for (const auto miss : misses) {
    EXPECT_EQ(kWideIndex.find(miss), nullptr) << miss;
  }
}

// Commands whose owners have landed: their bodies answer for themselves.
bool has_body(std::string_view name) {
  // A command named here only has to avoid a Refusal; a value and an AppError both pass. A command
  // left out is held to the exact placeholder error, so its name must be added when its body
  // lands.
  constexpr std::string_view kLanded[] = {"login",       "logout",           "get_current_session",
                                          "get_user_profile", "export_logs", "log_from_frontend",
                                          "set_update_pending", "take_update_outcome", "list_existing_backups",
                                          "validate_existing_backup", "check_backup_completeness", "open_external_url",
                                          "list_backup_chats", "list_backup_chat_names", "cancel_chat_list",
                                          "check_env", "validate_pair", "pair_device", "disable_encryption",
                                          "check_disk_space", "get_backup_dir", "set_backup_dir", "delete_backup",
                                          "clean_encrypted_backup", "start_device_polling", "stop_device_polling",
                                          "start_backup", "cancel_backup", "install_apple_devices",
                                          "start_apple_devices", "count_new_content", "count_backup_messages",
                                          "list_gallery_albums", "list_album_assets", "get_gallery_stats",
                                          "count_gallery_breakdown", "count_gallery_pending_retry", "sync_all_sources",
                                          "cancel_sync", "get_running_sync", "list_sync_runs", "get_chat_sync_summary",
                                          "get_server_chat_sync_state", "count_pending_failed_attachments",
                                          "detect_available_sources"};

  return std::find(std::begin(kLanded), std::end(kLanded), name) != std::end(kLanded);
}

// Every command, with arguments it accepts, reaches its body: the placeholder until its owner lands.
TEST_F(CommandTable, EveryCommandReachesItsBodyOnceItsArgumentsAreRead) {
  // The export destination lies inside the temporary folder, so a body that writes the bundle
  // leaves nothing behind. Building the object through the JSON library escapes characters in the
  // path that could not stand in a hand-written literal.
  const std::string bundle_args = nlohmann::json{{"destinationPath", (temp_.root() / "bundle.zip").string()}}.dump();
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"login", R"({"email":"a@b.c","password":"pw"})"},
      {"logout", "{}"},
      {"get_current_session", "{}"},
      {"get_user_profile", "{}"},
      {"export_logs", bundle_args},
      {"log_from_frontend", R"({"level":"info","message":"m"})"},
      {"set_update_pending", R"({"pending":false})"},
      {"take_update_outcome", "{}"},
      {"list_gallery_albums", R"({"backupPath":"/b"})"},
      {"list_album_assets", R"({"backupPath":"/b","albumId":"a"})"},
      {"get_gallery_stats", "{}"},
      {"count_gallery_breakdown", R"({"backupPath":"/b"})"},
      {"count_gallery_pending_retry", R"({"backupPath":"/b"})"},
      {"sync_all_sources", R"({"backupPath":"/b","selection":{"imessage":false,"whatsapp":false},"mode":"backfill"})"},
      {"cancel_sync", "{}"},
      {"get_running_sync", "{}"},
      {"list_sync_runs", "{}"},
      {"get_chat_sync_summary", R"({"source":"imessage","chatRef":"c"})"},
      {"get_server_chat_sync_state", "{}"},
      {"count_pending_failed_attachments", "{}"},
      {"detect_available_sources", R"({"backupPath":"/b"})"},
      {"check_env", "{}"},
      {"install_apple_devices", "{}"},
      {"start_apple_devices", "{}"},
      {"start_device_polling", "{}"},
      {"stop_device_polling", "{}"},
      {"validate_pair", R"({"udid":"u"})"},
      {"pair_device", R"({"udid":"u"})"},
      {"start_backup", R"({"udid":"u"})"},
      {"cancel_backup", "{}"},
      {"delete_backup", R"({"backupPath":"/b"})"},
      {"clean_encrypted_backup", R"({"udid":"u"})"},
      {"disable_encryption", R"({"udid":"u","password":"pw"})"},
      {"check_disk_space", R"({"path":"/"})"},
      {"get_backup_dir", "{}"},
      {"set_backup_dir", R"({"path":""})"},
      {"list_backup_chats", R"({"backupPath":"/b"})"},
      {"list_backup_chat_names", R"({"backupPath":"/b","fromDate":null,"toDate":"2024-01-01"})"},
      {"cancel_chat_list", "{}"},
      {"count_backup_messages", R"({"backupPath":"/b"})"},
      {"count_new_content", R"({"backupPath":"/b"})"},
      {"list_existing_backups", "{}"},
      {"validate_existing_backup", R"({"backupPath":"/b"})"},
      {"check_backup_completeness", R"({"backupPath":"/b"})"},
      {"open_external_url", R"({"url":"ftp://example.org/"})"},  // refused by scheme: nothing is opened
  };
  // Both name lists are sorted so that their order in the source does not matter. They are
  // compared as vectors, not sets, so a name given twice is noticed too. A command added to the
  // table without an example above stops the test here, before anything is called.
  std::vector<std::string_view> listed;
  for (const auto& command : commands) listed.push_back(command.first);
  std::ranges::sort(listed);
  std::vector<std::string_view> table;
  for (const auto& command : command_table()) table.push_back(command.name);
  std::ranges::sort(table);
  ASSERT_EQ(listed, table);
  for (const auto& [name, args] : commands) {
    // The calls share one AppState and run in the order listed, each answered before the next is
    // sent. What one command leaves in the state is therefore there for those after it.
    const auto answer = call(std::string(name), args);
    ASSERT_TRUE(answer.has_value()) << name;
    // Only a Refusal would mean the arguments were turned down. An AppError still proves the body
    // was reached, as when a path such as `/b` does not exist.
    if (has_body(name)) {
      EXPECT_EQ(std::get_if<Refusal>(&*answer), nullptr) << name;
      continue;
    }
    const auto* error = std::get_if<error::AppError>(&*answer);
    ASSERT_NE(error, nullptr) << name;
    EXPECT_EQ(error->serialize(), (nlohmann::ordered_json{{"kind", "Other"},
                                                          {"code", "other.unspecified"},
                                                          {"message", fmt::format("not implemented: {}", name)}}))
        << name;
  }
}

// One call and the answer it should get. The fields are views, so a case has to be built from
// literals or other text that outlives it.
struct ArgCase {
  std::string_view command;
  std::string_view args;
  // The refusal text, or empty when the arguments are accepted (the placeholder then answers).
  std::string_view refusal;
};

// Keys are judged in the order the command reads them, not the order they were sent. With `mode`
// and `selection` both wrong and `backupPath` absent, the refusal names `backupPath`; with
// `backupPath` present and `selection` empty, it names the selection although `mode` is wrong as
// well. A repeated key matters only if the command reads it: `udid` twice is refused, while `x`
// twice beside one `udid` is accepted.
TEST_F(CommandTable, ArgumentsAreReadByKindAndTheFirstFailureInOrderDecides) {
  // The `limit` rows mark the edges of an optional unsigned number. 18446744073709551615 is the
  // largest 64-bit value and passes; one more is refused and does not wrap to 0. 2.0 is refused
  // although it is whole, because the written form decides. A null counts as absent for an
  // optional key such as `limit` or `full`, but is refused for a required one such as `udid` or
  // `mode`.
  const ArgCase cases[] = {
      {"validate_pair", "{}", "invalid args `udid` for command `validate_pair`: missing required key"},
      {"pair_device", R"({"udid":null})", "invalid args `udid` for command `pair_device`: null for a required key"},
      {"pair_device", R"({"udid":7})", "invalid args `udid` for command `pair_device`: expected a string"},
      {"pair_device", R"({"udid":"a","udid":"b"})", "invalid args `udid` for command `pair_device`: duplicate key"},
      {"pair_device", R"({"udid":"a","x":1,"x":2})", ""},
      {"set_update_pending", R"({"pending":"yes"})",
       "invalid args `pending` for command `set_update_pending`: expected true or false"},
      {"set_update_pending", R"({"pending":true,"targetVersion":1})",
       "invalid args `targetVersion` for command `set_update_pending`: expected a string"},
      {"list_sync_runs", R"({"limit":-1})",
       "invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"},
      {"list_sync_runs", R"({"limit":2.5})",
       "invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"},
      {"list_sync_runs", R"({"limit":2.0})",
       "invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"},
      {"list_sync_runs", R"({"limit":"3"})",
       "invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"},
      {"list_sync_runs", R"({"limit":18446744073709551616})",
       "invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"},
      {"list_sync_runs", R"({"limit":18446744073709551615})", ""},
      {"list_sync_runs", R"({"limit":null})", ""},
      {"list_sync_runs", "{}", ""},
      {"sync_all_sources", R"({"backupPath":"/srv/bk","mode":"sideways"})",
       "invalid args `selection` for command `sync_all_sources`: missing required key"},
      {"sync_all_sources", R"({"backupPath":"/srv/bk","selection":{},"mode":"sideways"})",
       "invalid args `selection` for command `sync_all_sources`: missing field `imessage`"},
      {"sync_all_sources", R"({"backupPath":"/srv/bk","selection":{"imessage":true,"whatsapp":false},"mode":"sideways"})",
       R"(invalid args `mode` for command `sync_all_sources`: expected one of "forward", "backfill")"},
      {"sync_all_sources", R"({"backupPath":"/srv/bk","selection":[],"mode":"forward"})",
       "invalid args `selection` for command `sync_all_sources`: expected an object"},
      {"sync_all_sources", R"({"backupPath":"/srv/bk","selection":{"imessage":true,"whatsapp":false,"a":1,"a":2},"mode":null})",
       "invalid args `mode` for command `sync_all_sources`: null for a required key"},
      {"sync_all_sources", R"({"backupPath":"/srv/bk","selection":{"a":1,"a":2},"mode":"forward"})",
       "invalid args `selection` for command `sync_all_sources`: missing field `imessage`"},
      {"sync_all_sources", R"({"mode":"x","selection":5})",
       "invalid args `backupPath` for command `sync_all_sources`: missing required key"},
      {"log_from_frontend", R"({"level":"info","target":7,"message":"m"})",
       "invalid args `target` for command `log_from_frontend`: expected a string"},
      {"log_from_frontend", R"({"level":"info","message":"m","fields":[1,{"a":{"b":null}},"x"]})", ""},
      {"log_from_frontend", R"({"level":"info","message":"m","fields":{"k":1,"k":2}})", ""},
      {"log_from_frontend", R"({"message":"m"})",
       "invalid args `level` for command `log_from_frontend`: missing required key"},
      {"login", R"({"password":"pw"})", "invalid args `email` for command `login`: missing required key"},
      {"login", R"({"email":"a@b.c","password":5})", "invalid args `password` for command `login`: expected a string"},
      {"start_backup", R"({"full":true})", "invalid args `udid` for command `start_backup`: missing required key"},
      {"start_backup", R"({"udid":"u","full":null})", ""},
      {"start_backup", R"({"udid":"u","full":"yes"})",
       "invalid args `full` for command `start_backup`: expected true or false"},
      {"list_backup_chat_names", R"({"backupPath":"/b","fromDate":null})", ""},
      {"export_logs", R"({"destinationPath":false})",
       "invalid args `destinationPath` for command `export_logs`: expected a string"},
      {"count_backup_messages", R"({"backupPath":"/srv/bk","other":true})", ""},
      {"get_backup_dir", R"({"x":1,"x":2})", ""},
  };
  for (const auto& c : cases) {
    const auto answer = call(std::string(c.command), c.args);
    ASSERT_TRUE(answer.has_value()) << c.command << " " << c.args;
    // An empty refusal text means the arguments are good. A command that has a body may then
    // succeed or fail in its own way, as long as it does not refuse.
    if (c.refusal.empty() && has_body(c.command)) {
      EXPECT_EQ(std::get_if<Refusal>(&*answer), nullptr) << c.args;
    } else if (c.refusal.empty()) {
      const auto* error = std::get_if<error::AppError>(&*answer);
      ASSERT_NE(error, nullptr) << c.args;
      EXPECT_EQ(error->message, fmt::format("not implemented: {}", c.command)) << c.args;
    } else {
      const auto* refusal = std::get_if<Refusal>(&*answer);
      ASSERT_NE(refusal, nullptr) << c.args;
      // The whole text is compared, so the key, the command and the wording are all fixed by the
      // table above; rewording a refusal means changing its rows too.
      EXPECT_EQ(refusal->text, c.refusal) << c.args;
    }
  }
}

// The selection goes through its owner's strict reader; a refusal keeps the body from running and
// leaves the in-flight flag alone.
class SelectionArgument : public CommandTable {};

// Each refused call is followed by an accepted one. If a refusal left the in-flight flag set, the
// accepted call would not reach the driver and its count would fall behind.
TEST_F(SelectionArgument, RefusalsNameTheSelectionOrTheModeAndTheNextCallRuns) {
  test::ScriptedDriver driver;
  // The scripted driver replaces the sync itself, so runs can be counted and the selection read
  // back. It has to be in place before the first call.
  app_->managed_state<state::AppState>()->sync_driver = driver.as_driver();
  // The selection is read from left to right and the first fault wins. In the last case `imessage`
  // is the wrong type and also repeated; the type is reported because the bad value comes first.
  // In the second case both values are valid, so the repetition is what remains to report.
  const ArgCase cases[] = {
      {"sync_all_sources", R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false},"mode":"full"})",
       R"(invalid args `mode` for command `sync_all_sources`: expected one of "forward", "backfill")"},
      {"sync_all_sources", R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false,"imessage":true},"mode":"forward"})",
       "invalid args `selection` for command `sync_all_sources`: duplicate field `imessage`"},
      {"sync_all_sources", R"({"backupPath":"/b","selection":{"imessage":"yes","whatsapp":false},"mode":"forward"})",
       "invalid args `selection` for command `sync_all_sources`: invalid type for `imessage`: expected a boolean"},
      {"sync_all_sources", R"({"backupPath":"/b","selection":{"whatsapp":true},"mode":"forward"})",
       "invalid args `selection` for command `sync_all_sources`: missing field `imessage`"},
      {"sync_all_sources", R"({"backupPath":"/b","selection":{"imessage":"yes","imessage":true,"whatsapp":false},"mode":"forward"})",
       "invalid args `selection` for command `sync_all_sources`: invalid type for `imessage`: expected a boolean"},
  };
  int runs = 0;
  for (const auto& c : cases) {
    const auto answer = call(std::string(c.command), c.args);
    ASSERT_TRUE(answer.has_value()) << c.args;
    const auto* refusal = std::get_if<Refusal>(&*answer);
    ASSERT_NE(refusal, nullptr) << c.args;
    EXPECT_EQ(refusal->text, c.refusal) << c.args;
    // The count must still equal the accepted calls made so far, which shows that the refused call
    // never got to the driver.
    EXPECT_EQ(driver.calls(), runs);
    // The unknown key `x` appears twice and is let through, unlike the repeated `imessage` above:
    // the strict reading covers only the fields the selection knows.
    const auto ok = call("sync_all_sources",
                         R"({"backupPath":"/b","selection":{"imessage":true,"whatsapp":false,"x":1,"x":2},"mode":"forward"})");
    ASSERT_TRUE(ok.has_value());
    ASSERT_NE(std::get_if<nlohmann::ordered_json>(&*ok), nullptr) << c.args;
    // EXPECT_EQ evaluates its arguments once, so the increment is counted once per case; after the
    // five cases both sides are 5.
    EXPECT_EQ(driver.calls(), ++runs);
    EXPECT_TRUE(driver.selection().imessage);
  }
}

TEST(CommandArgs, ValuesReachTheBodyAsWritten) {
  const auto args =
      members(R"({"selection":{"a":1, "a":2},"fields":{"x":[1,2]},"s":"a\u00e9\n","mode":"back\u0066ill"})");
  const ArgReader reader("sync_all_sources", args);
  // The expected text keeps the blank after the comma and both `a` entries. Parsing and writing
  // the object again would lose them, and with them the owner's chance to judge duplicates.
  EXPECT_EQ(reader.object("selection"), (RawObject{R"({"a":1, "a":2})"}));
  EXPECT_EQ(reader.optional_json("fields"), (nlohmann::ordered_json{{"x", {1, 2}}}));
  EXPECT_EQ(reader.text("s"), "a\xC3\xA9\n");
  EXPECT_EQ(reader.sync_mode("mode"), SyncMode::backfill);
  EXPECT_EQ(reader.optional_json("absent"), std::nullopt);

  // The 200 opening and 200 closing brackets match, so the text is well formed and only its depth
  // can be refused. Splitting the outer object still succeeds; the limit applies when the value
  // itself is parsed.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const auto nested = members(R"({"fields":)" + deep + "}");
  const auto refused = ArgReader("log_from_frontend", nested).optional_json("fields");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "invalid args `fields` for command `log_from_frontend`: nested too deeply");
}

TEST_F(CommandTable, DispatchReturnsBeforeTheBodyRuns) {
  // The body passed to start_command captures nothing, so static variables are its way to the gate
  // and back to the test.
  static std::promise<void>* release = nullptr;
  // The gate lives in this stack frame while another thread waits on it, so the test has to
  // receive the answer before it returns.
  std::promise<void> gate;
  release = &gate;
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  const auto caller = std::this_thread::get_id();
  static std::thread::id body_thread;

  start_command(
      [](const ArgReader&, state::AppState*) -> Answer {
        body_thread = std::this_thread::get_id();
        release->get_future().wait();
        return nlohmann::ordered_json{{"done", true}};
      },
      Invocation{.name = "blocking", .args = {}, .reply = [answered](Answer a) { answered->set_value(std::move(a)); }},
      app_);
  // start_command has returned while the body is still blocked.
  EXPECT_NE(future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Only now may the body go on. Had start_command run it on the calling thread, the test would
  // never have got here, because the body waits for this very line.
  gate.set_value();
  ASSERT_EQ(future.wait_for(kAnswerBound), std::future_status::ready);
  const Answer answer = future.get();
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer), (nlohmann::ordered_json{{"done", true}}));
  // The body wrote its thread id before its answer was delivered, and the future was read before
  // this line. That order makes the plain static readable here without a lock.
  EXPECT_NE(body_thread, caller);
}

class Panic : public CommandTable {};

// A panic inside a body must still produce an answer, or the caller would wait for ever. The
// caller learns only that the error is internal; the log gets the payload type and the place, and
// neither gets the message.
TEST_F(Panic, CommandBodyAnswersInternalWithoutItsText) {
  // Capturing starts before the command does, since the report is logged from another thread.
  test::LogCapture cap;
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  static int panic_line = 0;
  start_command(
      [](const ArgReader&, state::AppState*) -> Answer {
        // Adding 1 names the line holding QM_PANIC, so the two statements must stay on
        // neighbouring lines; anything put between them breaks the location check below.
        panic_line = __LINE__ + 1;
        QM_PANIC(fmt::format("secret-{}-marker", 42));
      },
      Invocation{.name = "panicking", .args = {}, .reply = [answered](Answer a) { answered->set_value(std::move(a)); }},
      app_);
  ASSERT_EQ(future.wait_for(kAnswerBound), std::future_status::ready);
  const Answer answer = future.get();
  const auto* error = std::get_if<error::AppError>(&answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, error::ErrorKind::Internal);
  EXPECT_EQ(error->code, "internal.unspecified");
  // The marker exists only once 42 has been formatted into `secret-{}-marker`, so finding it would
  // mean the finished message had leaked.
  EXPECT_EQ(error->message.find("secret-42-marker"), std::string::npos);

  // The log is read as soon as the answer is in, so the report has to be written before the reply
  // is sent.
  const auto* report = cap.find("panic caught", "panic");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->level, log::Level::error);
  EXPECT_EQ(report->field("payload_type"), "formatted");
  EXPECT_EQ(report->field("location"), fmt::format("tests/app/command_table_test.cpp:{}", panic_line));
  EXPECT_FALSE(cap.any_line_contains("secret-42-marker"));
}

}  // namespace
}  // namespace qm::app
