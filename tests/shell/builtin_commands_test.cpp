/*
 * Drives run_builtin by command name and checks which of three kinds of answer comes back: a JSON
 * value, a Refusal with a text, or an AppError. Each test fills a BuiltinServices with recording
 * doubles or lambdas, sends commands through run_one, and then compares both the answer and what
 * the double recorded. Services left unset matter too, since some commands are refused for lack of
 * them. Arguments travel as pairs of a key and a JSON text, not as plain strings.
 */
#include "shell/builtin_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/recording_opener.h"
#include "support/recording_shell.h"

namespace qm::shell {
namespace {

using nlohmann::ordered_json;

// Runs one built-in and returns its answer (the built-ins here answer before returning).
Answer run_one(std::string name, std::vector<std::pair<std::string, std::string>> args,
               const BuiltinServices& services) {
  // The reply lambda captures these locals by reference, so it must not be called after run_one
  // has returned.
  std::optional<Answer> answer;
  int replies = 0;
  Invocation invocation{.name = std::move(name), .args = std::move(args), .reply = [&](Answer a) {
                          answer = std::move(a);
                          ++replies;
                        }};
  run_builtin(invocation, services);
  // Each command owes exactly one reply. With none, the check fails and the caller gets the "no
  // answer" refusal; with two, the later answer is the one kept.
  EXPECT_EQ(replies, 1) << invocation.name;
  return answer.value_or(Refusal{"no answer"});
}

// Gives an empty text for anything that is not a Refusal. Comparing with "" therefore shows that a
// command was not refused, but does not tell a JSON value from an AppError; tests that care check
// the variant as well.
std::string refusal_text(const Answer& answer) {
  const auto* refusal = std::get_if<Refusal>(&answer);
  return refusal != nullptr ? refusal->text : "";
}

TEST(BuiltinCommands, OpenerChecksTheScopeBeforeOpening) {
  test::RecordingOpener opener;
  BuiltinServices services;
  services.opener = &opener;
  const struct {
    std::string url;
    std::string refusal;  // empty: opened
  } cases[] = {
      {"https://example.com/x", ""},
      {"mailto:help@example.com", ""},
      {"file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", "Not allowed to open url javascript:alert(1)"},
  };
  std::vector<test::OpenerCall> expected;
  for (const auto& c : cases) {
    const auto answer = run_one("plugin:opener|open_url", {{"url", ordered_json(c.url).dump()}}, services);
    EXPECT_EQ(refusal_text(answer), c.refusal) << c.url;
    // Only accepted URLs join the expected log, so a refused URL that still reached the opener
    // would show up as an extra call below.
    if (c.refusal.empty()) expected.push_back({"open_url", c.url});
  }
  EXPECT_EQ(refusal_text(run_one("plugin:opener|open_url", {}, services)),
            "missing required key url for command `plugin:opener|open_url`");
  // 7 is valid JSON of the wrong type, which gets another text than the absent key above.
  EXPECT_EQ(refusal_text(run_one("plugin:opener|open_url", {{"url", "7"}}, services)),
            "invalid args `url` for command `plugin:opener|open_url`: expected a string");
  const auto revealed = run_one("plugin:opener|reveal_item_in_dir", {{"path", R"("/tmp/export.zip")"}}, services);
  EXPECT_TRUE(std::holds_alternative<ordered_json>(revealed));
  expected.push_back({"reveal_item_in_dir", "/tmp/export.zip"});
  // Compares the whole log in order: the https URL, the mailto URL, then the revealed path. The
  // calls with a missing or mistyped url must have left no entry either.
  EXPECT_EQ(opener.calls(), expected);

  // Set only after the successful calls were checked. From here on the opener fails, and its error
  // must come back as an AppError with the message unchanged, not as a Refusal.
  opener.set_failure(error::AppError::make(error::ErrorKind::Io, "io.open_failed", "no opener"));
  const auto failed = run_one("plugin:opener|open_url", {{"url", R"("https://example.com")"}}, services);
  ASSERT_TRUE(std::holds_alternative<error::AppError>(failed));
  EXPECT_EQ(std::get<error::AppError>(failed).message, "no opener");
}

TEST(BuiltinCommands, WindowAppEventProcessAndTheRest) {
  test::RecordingShell shell;
  // Starts at a value the test never sends, so the 3 expected later can only have come through the
  // exit callback.
  int exit_code = -1;
  int restarts = 0;
  BuiltinServices services;
  services.window = shell.window("main");
  services.app_version = "1.1.7";
  services.shell_version = "webkitgtk 2.50.6";
  services.exit = [&](int code) { exit_code = code; };
  services.restart = [&] { ++restarts; };
  // RecordingShell's window refuses every operation, as a shell may: the text comes back.
  for (const char* op : {"show", "set_focus", "minimize", "toggle_maximize", "internal_toggle_maximize", "close",
                         "start_dragging"}) {
    EXPECT_EQ(refusal_text(run_one(std::string("plugin:window|") + op, {}, services)), "window op refused") << op;
  }
  // Seven commands leave seven entries, because internal_toggle_maximize reaches the window as a
  // second toggle_maximize. The operations are recorded even though the window refuses them.
  EXPECT_EQ(shell.window_ops(), (std::vector<std::string>{"show", "set_focus", "minimize", "toggle_maximize",
                                                          "toggle_maximize", "close", "start_dragging"}));
  const auto maximized = run_one("plugin:window|is_maximized", {}, services);
  ASSERT_TRUE(std::holds_alternative<ordered_json>(maximized));
  EXPECT_EQ(std::get<ordered_json>(maximized), false);

  // listen and unlisten answer JSON null. That is still a value and so a success, which is why the
  // variant is checked before the content.
  const struct {
    std::string name;
    ordered_json result;
  } values[] = {
      {"plugin:app|version", "1.1.7"},
      {"plugin:app|shell_version", "webkitgtk 2.50.6"},
      {"plugin:event|listen", nullptr},
      {"plugin:event|unlisten", nullptr},
  };
  for (const auto& v : values) {
    const auto answer = run_one(v.name, {}, services);
    ASSERT_TRUE(std::holds_alternative<ordered_json>(answer)) << v.name;
    EXPECT_EQ(std::get<ordered_json>(answer), v.result) << v.name;
  }

  EXPECT_TRUE(std::holds_alternative<ordered_json>(run_one("plugin:process|exit", {{"code", "3"}}, services)));
  EXPECT_EQ(exit_code, 3);
  // The code here is a JSON string instead of a number. The command must be refused before the
  // callback runs, so exit_code keeps the 3 from the call before.
  EXPECT_EQ(refusal_text(run_one("plugin:process|exit", {{"code", R"("x")"}}, services)),
            "invalid args `code` for command `plugin:process|exit`");
  EXPECT_EQ(exit_code, 3);
  EXPECT_TRUE(std::holds_alternative<ordered_json>(run_one("plugin:process|restart", {}, services)));
  EXPECT_EQ(restarts, 1);

  // Three separate reasons for refusal: the command is not found, it is known but not available in
  // this build, or it needs a window. The dialog commands fall into the last group because this
  // test sets neither open_dialog nor save_dialog.
  const struct {
    std::string name;
    std::string refusal;
  } refused[] = {
      {"plugin:updater|check", "Command plugin:updater|check not found"},
      {"plugin:resources|close", "Command plugin:resources|close not found"},
      {"plugin:image|from_path", "Command plugin:image|from_path is not available in this build"},
      {"plugin:webview|internal_toggle_devtools",
       "Command plugin:webview|internal_toggle_devtools is not available in this build"},
      {"plugin:window|title", "Command plugin:window|title is not available in this build"},
      {"plugin:dialog|open", "Command plugin:dialog|open needs a window"},
      {"plugin:dialog|save", "Command plugin:dialog|save needs a window"},
  };
  for (const auto& r : refused) {
    // Each command gets a path, so image|from_path is refused although it has an argument to work
    // with.
    EXPECT_EQ(refusal_text(run_one(r.name, {{"path", R"("/etc/hostname")"}}, services)), r.refusal) << r.name;
  }
}

TEST(BuiltinCommands, DialogsReadTheirOptions) {
  std::optional<OpenDialogRequest> opened;
  std::optional<SaveDialogRequest> saved;
  BuiltinServices services;
  // The stubs reply before they return, as run_one requires. The request is copied out because the
  // reference need not outlive the call.
  services.open_dialog = [&](const OpenDialogRequest& r, DialogReply reply) {
    opened = r;
    reply(std::optional<std::string>("/backups/one"));
  };
  services.save_dialog = [&](const SaveDialogRequest& r, DialogReply reply) {
    saved = r;
    // An empty optional stands for a dialog closed without a choice.
    reply(std::optional<std::string>());
  };
  const auto folder = run_one("plugin:dialog|open",
                              {{"directory", "true"}, {"title", R"("Pick a backup")"}, {"defaultPath", R"("/backups")"}},
                              services);
  ASSERT_TRUE(std::holds_alternative<ordered_json>(folder));
  EXPECT_EQ(std::get<ordered_json>(folder), "/backups/one");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->directory);
  EXPECT_EQ(opened->title, "Pick a backup");
  EXPECT_EQ(opened->default_path, "/backups");

  // Cancelling is not a failure: the answer is JSON null, where a choice gives the path as a
  // string.
  const auto cancelled = run_one(
      "plugin:dialog|save",
      {{"defaultPath", R"("quillmere-logs.zip")"}, {"filters", R"([{"name":"Zip","extensions":["zip"]}])"}}, services);
  ASSERT_TRUE(std::holds_alternative<ordered_json>(cancelled));
  EXPECT_TRUE(std::get<ordered_json>(cancelled).is_null());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->default_path, "quillmere-logs.zip");
  ASSERT_EQ(saved->filters.size(), 1u);
  EXPECT_EQ(saved->filters[0].name, "Zip");
  EXPECT_EQ(saved->filters[0].extensions, std::vector<std::string>{"zip"});

  // A string where a boolean belongs, a number where a string belongs, and text that is not JSON.
  // Only the presence of a refusal is checked, so the wording for these may change freely.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"directory", R"("yes")"}, {"title", "1"}, {"defaultPath", "{"}}) {
    EXPECT_FALSE(refusal_text(run_one("plugin:dialog|open", {{key, value}}, services)).empty()) << key;
  }
  // The list itself is well formed but its filter has a number for a name and no extensions; the
  // refusal names the whole filters argument, not the inner field.
  EXPECT_EQ(refusal_text(run_one("plugin:dialog|save", {{"filters", R"([{"name":1}])"}}, services)),
            "invalid args `filters` for command `plugin:dialog|save`");
}

}  // namespace
}  // namespace qm::shell
