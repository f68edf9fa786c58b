// A refresh refused while the program runs, end to end: `quillmere --headless` as a child, signed in
// against the stand-in service and keeping its session in the real Secret Service of the private
// keyring. Run through tests/support/with-keyring; without it these tests skip.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credential_backend.h"
#include "auth/token_store.h"
#include "support/fake_service.h"
#include "support/keyring_items.h"
#include "support/program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Written without a leading slash, the form push_fault is given; refreshes() puts the slash in
// front before it compares with the recorded request paths.
constexpr std::string_view kRefresh = "v2/users/refresh";
constexpr std::string_view kEmail = "ada@example.org";
constexpr std::string_view kPassword = "pw-1";
// The program in headless mode; its answers and events are JSON lines on standard output.
class Child {
 public:
  // The child is started here, with nothing asserted. A test has to look at start_error() before
  // it sends anything, as login() and the relaunch do.
  explicit Child(const qm::test::EnvVars& env) : program_(qm::test::quillmere_program(), {"--headless"}, env) {}

  const std::string& start_error() const { return program_.start_error(); }
  // Every line read so far, for failure messages and counts.
  const std::vector<std::string>& transcript() const { return lines_; }

  // dump() without an indent gives one line and escapes newlines inside strings, so the added
  // newline is the only one and ends the request.
  void send(const ordered_json& request) { program_.send(request.dump() + "\n"); }

  // Reads lines until the answer to `id`; nothing at end of output or past the bound.
  std::optional<ordered_json> answer(int id) {
    // Events that arrive before the answer are kept in lines_ too, so the tests can count them
    // later. A line read here is not offered again: waiting for id 2 first would swallow the
    // answer to id 1.
    while (auto line = program_.next_line()) {
      lines_.push_back(*line);
      // With exceptions off, a line that is not JSON parses to a discarded value, which is not an
      // object and is passed over. The contains check has to come before the lookup, because
      // events carry no "id" and indexing a const object with a missing key is undefined.
      const auto parsed = ordered_json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
    }
    return std::nullopt;
  }

  // Closes the input, reads the rest of the output and reaps the child; its exit status.
  int finish() {
    const auto outcome = program_.finish();
    const auto all = outcome.out_lines();
    // The outcome is treated as the whole output from the start, so the lines answer() has already
    // read are skipped. With 3 lines read and 5 in all, the last 2 are added. The min keeps the
    // start iterator in range if the outcome has fewer lines than were read.
    lines_.insert(lines_.end(), all.begin() + static_cast<std::ptrdiff_t>(std::min(lines_.size(), all.size())),
                  all.end());
    // Filled only here, so joined() shows the child's error output only after finish(); before
    // that it gives just the lines read so far.
    stderr_ = outcome.err;
    return outcome.status;
  }

  std::string joined() const {
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text + stderr_;
  }

 private:
  qm::test::RunningProgram program_;
  std::vector<std::string> lines_;
  std::string stderr_;
};

// Compares whole lines, so the event's key order and spacing must match exactly. count_containing
// is the loose counterpart that finds an event whatever its payload.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view wanted) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l == wanted ? 1 : 0;
  return n;
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Gives each test an empty keyring entry, fresh data folders and a service of its own with one
// account. The child process and the test both reach the same keyring, so the test can check from
// outside what the child stored or removed.
class AccountDeleted : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, which is why it
    // repeats this check before it touches the keyring.
    if (std::getenv("QM_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a private keyring: run through tests/support/with-keyring";
    }
    ASSERT_TRUE(fs::exists(qm::test::quillmere_program()))
        << qm::test::quillmere_program() << " is missing: build the quillmere target first";
    // Removes a session left by an earlier run; login() expects to find exactly one item
    // afterwards.
    ASSERT_TRUE(tokens_.clear());
    for (const char* sub : {"local", "roaming", "home", "tmp"}) fs::create_directories(scratch_.path() / sub);
    // Replacing the permissions gives the folder mode 0700 whatever the umask was when it was
    // created.
    fs::permissions(scratch_.path() / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    service_.emplace(ordered_json{{"accounts", ordered_json::array({{{"email", kEmail},
                                                                     {"password", kPassword},
                                                                     {"id", "u-42"},
                                                                     {"first_name", "Ada"},
                                                                     {"last_name", ""}}})}});
    ASSERT_TRUE(service_->running()) << service_->start_error();
    // Short enough that the first profile fetch after sign-in refreshes first.
    ASSERT_TRUE(service_->set_config({{"token_lifetime_s", 20}}));
  }

  void TearDown() override {
    if (std::getenv("QM_PRIVATE_KEYRING") == nullptr) return;
    EXPECT_TRUE(tokens_.clear());
    // Counts through the separate listing as well, so that a clear which reports success but
    // leaves the item behind is noticed.
    EXPECT_EQ(qm::test::listed_item_count(qm::test::search_session_items()), 0u);
  }

  // Needs service_ to be set, so it can be called only after SetUp has got that far. Within one
  // test it names the same folders each time, which is what lets a second child stand for a
  // relaunch.
  std::vector<std::pair<std::string, std::string>> env() const {
    const fs::path& root = scratch_.path();
    return {{"QUILLMERE_LOCAL_DATA_DIR", (root / "local").string()},
            {"QUILLMERE_ROAMING_DATA_DIR", (root / "roaming").string()},
            {"QUILLMERE_HOME_DIR", (root / "home").string()},
            {"QUILLMERE_TEMP_DIR", (root / "tmp").string()},
            {"QUILLMERE_SERVICE_URL", service_->base_url()}};
  }

  // Signs Ada in; the test stops when the answer is not a session.
  void login(Child& child) {
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(child.start_error().empty()) << child.start_error();
    child.send({{"id", 1}, {"cmd", "login"}, {"args", {{"email", kEmail}, {"password", kPassword}}}});
    const auto answer = child.answer(1);
    ASSERT_TRUE(answer.has_value()) << "no answer to login:\n" << child.joined();
    ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    // The session must already be in the keyring when the answer arrives; the later counts of 0 or
    // 1 items mean something only from this starting point.
    ASSERT_EQ(qm::test::listed_item_count(qm::test::search_session_items()), 1u) << qm::test::search_session_items();
  }

  // The error of a `get_user_profile` answered after the refresh was refused with `fault`.
  ordered_json refused_profile(Child& child, const ordered_json& fault) {
    // The fault has to be queued before the profile request, because that request is what sets off
    // the refresh. ASSERT macros cannot be used in a function that returns a value, so failures
    // are recorded and the function returns by itself.
    EXPECT_TRUE(service_->push_fault(kRefresh, fault));
    child.send({{"id", 2}, {"cmd", "get_user_profile"}});
    const auto answer = child.answer(2);
    EXPECT_TRUE(answer.has_value()) << "no answer to get_user_profile:\n" << child.joined();
    if (!answer || !answer->contains("err")) {
      ADD_FAILURE() << (answer ? answer->dump() : "none");
      return nullptr;
    }
    return (*answer)["err"];
  }

  std::size_t refreshes() {
    std::size_t n = 0;
    // kRefresh lacks the slash that the relative path begins with, so it is added for the
    // comparison.
    for (const auto& r : service_->requests()) n += service_->relative_path(r) == "/" + std::string(kRefresh) ? 1 : 0;
    return n;
  }

  qm::auth::TokenStore tokens_{qm::auth::make_credential_backend("")};
  qm::test::ScratchDir scratch_;
  std::optional<qm::test::FakeService> service_;
};

TEST_F(AccountDeleted, RefreshAnswered410EndsTheSessionAndRemovesTheItem) {
  Child child(env());
  ASSERT_NO_FATAL_FAILURE(login(child));

  const ordered_json err = refused_profile(child, {{"status", 410}, {"body", "bye"}});
  EXPECT_EQ(err.value("kind", ""), "Auth") << err.dump();
  EXPECT_EQ(err.value("code", ""), "auth.user_not_found") << err.dump();
  // Finishing comes before the counts below, since events printed after the answer are read only
  // here.
  EXPECT_EQ(child.finish(), 0) << child.joined();

  // One request means the refused refresh was not tried again.
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(count_lines(child.transcript(),
                        R"({"event":"auth://session-expired","payload":{"reason":"account_deleted"}})"),
            1u)
      << child.joined();
  // Together with the exact match above, this shows that no second expiry event came with a
  // different reason.
  EXPECT_EQ(count_containing(child.transcript(), "auth://session-expired"), 1u) << child.joined();
  const std::string listing = qm::test::search_session_items();
  EXPECT_EQ(qm::test::listed_item_count(listing), 0u) << listing;
}

TEST_F(AccountDeleted, RefreshAnswered404ExpiresTheSessionButKeepsTheItem) {
  {
    Child child(env());
    ASSERT_NO_FATAL_FAILURE(login(child));

    const ordered_json err = refused_profile(child, {{"status", 404}, {"body", "gone"}});
    EXPECT_EQ(err.value("kind", ""), "Auth") << err.dump();
    EXPECT_EQ(err.value("code", ""), "auth.session_expired") << err.dump();
    // Only the beginning of the message is fixed; what follows the last colon is left open.
    EXPECT_TRUE(err.value("message", "").starts_with(
        "Your session has expired. Please sign in again. (Refresh rejected (404 Not Found): "))
        << err.dump();
    EXPECT_EQ(child.finish(), 0) << child.joined();

    EXPECT_EQ(count_lines(child.transcript(),
                          R"({"event":"auth://session-expired","payload":{"reason":"expired"}})"),
              1u)
        << child.joined();
    EXPECT_EQ(count_containing(child.transcript(), "auth://session-expired"), 1u) << child.joined();
    const std::string listing = qm::test::search_session_items();
    // The item outlives the expired session here, where a 410 removes it; the relaunch below
    // depends on it.
    EXPECT_EQ(qm::test::listed_item_count(listing), 1u) << listing;
  }

  // A relaunch on the same folders takes the session back from the keyring.
  Child relaunch(env());
  ASSERT_TRUE(relaunch.start_error().empty()) << relaunch.start_error();
  // Ids are matched per child, so 1 can be used again.
  relaunch.send({{"id", 1}, {"cmd", "get_current_session"}});
  const auto answer = relaunch.answer(1);
  ASSERT_TRUE(answer.has_value()) << "no answer to get_current_session:\n" << relaunch.joined();
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  // An "ok" holding null would pass the check above, so the session itself must be an object.
  EXPECT_TRUE((*answer)["ok"].is_object()) << answer->dump();
  EXPECT_EQ(relaunch.finish(), 0) << relaunch.joined();
}

}  // namespace
