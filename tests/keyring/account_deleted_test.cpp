// A refresh refused while the program runs, end to end: `quillmere --headless` as a child, signed in
// against the stand-in service and keeping its session in the real Secret Service of the private
// keyring. Run through tests/support/with-keyring; without it these tests skip.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "build_config.h"
#include "support/fake_service.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kRefresh = "v2/users/refresh";
constexpr std::string_view kEmail = "ada@example.org";
constexpr std::string_view kPassword = "pw-1";
// Generous for a sanitizer build; a hang fails the test instead of blocking it.
constexpr auto kLineBound = std::chrono::seconds(30);

fs::path quillmere_program() { return fs::path(QM_BINARY_DIR) / "quillmere"; }

// What `secret-tool search --all target token_session.quillmere` prints (both streams).
std::string search_items() {
  FILE* pipe = ::popen("secret-tool search --all target token_session.quillmere 2>&1", "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  std::array<char, 512> chunk{};
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

std::size_t item_count(const std::string& listing) {
  std::size_t n = 0;
  for (std::size_t at = listing.find("[/"); at != std::string::npos; at = listing.find("[/", at + 1)) {
    if (at == 0 || listing[at - 1] == '\n') ++n;
  }
  return n;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program as a child on pipes. The child gets this process's environment without its
// QUILLMERE_* and XDG_* variables, plus `env`; the session bus address passes through.
class Child {
 public:
  explicit Child(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("QUILLMERE_") || entry.starts_with("XDG_")) continue;
      env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = quillmere_program().string();
    std::string flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start " + program + ": " + std::strerror(rc);
    }
  }

  ~Child() {
    close_fd(in_);
    close_fd(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& start_error() const { return error_; }
  // Every line read so far, for failure messages and counts.
  const std::vector<std::string>& transcript() const { return lines_; }

  void send(const ordered_json& request) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that is gone must fail the test, not end it
    std::string text = request.dump() + "\n";
    std::string_view rest = text;
    while (!rest.empty() && in_ >= 0) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads lines until the answer to `id`; nothing at end of output or past the bound.
  std::optional<ordered_json> answer(int id) {
    while (auto line = next_line()) {
      const auto parsed = ordered_json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
    }
    return std::nullopt;
  }

  // Closes the input, reads the rest of the output and reaps the child; its exit status, or -1
  // when it had to be killed.
  int finish() {
    close_fd(in_);
    while (next_line()) {
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    if (out_ >= 0) ::kill(pid_, SIGKILL);  // the bound passed with output still open
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string joined() const {
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  }

 private:
  std::optional<std::string> next_line() {
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        lines_.push_back(buffer_.substr(0, at));
        buffer_.erase(0, at + 1);
        return lines_.back();
      }
      if (out_ < 0) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready == 0) return std::nullopt;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        close_fd(out_);
        continue;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::string error_;
};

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

class AccountDeleted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QM_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a private keyring: run through tests/support/with-keyring";
    }
    ASSERT_TRUE(fs::exists(quillmere_program()))
        << quillmere_program() << " is missing: build the quillmere target first";
    qm::auth::set_credential_backend(qm::auth::make_credential_backend(""));
    ASSERT_TRUE(qm::auth::TokenStore::clear());
    for (const char* sub : {"local", "roaming", "home", "tmp"}) fs::create_directories(scratch_.path() / sub);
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
    EXPECT_TRUE(qm::auth::TokenStore::clear());
    EXPECT_EQ(item_count(search_items()), 0u);
    qm::auth::set_credential_backend(nullptr);
  }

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
    ASSERT_TRUE(child.start_error().empty()) << child.start_error();
    child.send({{"id", 1}, {"cmd", "login"}, {"args", {{"email", kEmail}, {"password", kPassword}}}});
    const auto answer = child.answer(1);
    ASSERT_TRUE(answer.has_value()) << "no answer to login:\n" << child.joined();
    ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    ASSERT_EQ(item_count(search_items()), 1u) << search_items();
  }

  // The error of a `get_user_profile` answered after the refresh was refused with `fault`.
  ordered_json refused_profile(Child& child, const ordered_json& fault) {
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
    for (const auto& r : service_->requests()) n += service_->relative_path(r) == "/" + std::string(kRefresh) ? 1 : 0;
    return n;
  }

  qm::test::ScratchDir scratch_;
  std::optional<qm::test::FakeService> service_;
};

TEST_F(AccountDeleted, RefreshAnswered410EndsTheSessionAndRemovesTheItem) {
  Child child(env());
  ASSERT_NO_FATAL_FAILURE(login(child));

  const ordered_json err = refused_profile(child, {{"status", 410}, {"body", "bye"}});
  EXPECT_EQ(err.value("kind", ""), "Auth") << err.dump();
  EXPECT_EQ(err.value("code", ""), "auth.user_not_found") << err.dump();
  EXPECT_EQ(child.finish(), 0) << child.joined();

  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(count_lines(child.transcript(),
                        R"({"event":"auth://session-expired","payload":{"reason":"account_deleted"}})"),
            1u)
      << child.joined();
  EXPECT_EQ(count_containing(child.transcript(), "auth://session-expired"), 1u) << child.joined();
  const std::string listing = search_items();
  EXPECT_EQ(item_count(listing), 0u) << listing;
}

TEST_F(AccountDeleted, RefreshAnswered404ExpiresTheSessionButKeepsTheItem) {
  {
    Child child(env());
    ASSERT_NO_FATAL_FAILURE(login(child));

    const ordered_json err = refused_profile(child, {{"status", 404}, {"body", "gone"}});
    EXPECT_EQ(err.value("kind", ""), "Auth") << err.dump();
    EXPECT_EQ(err.value("code", ""), "auth.session_expired") << err.dump();
    EXPECT_TRUE(err.value("message", "").starts_with(
        "Your session has expired. Please sign in again. (Refresh rejected (404 Not Found): "))
        << err.dump();
    EXPECT_EQ(child.finish(), 0) << child.joined();

    EXPECT_EQ(count_lines(child.transcript(),
                          R"({"event":"auth://session-expired","payload":{"reason":"expired"}})"),
              1u)
        << child.joined();
    EXPECT_EQ(count_containing(child.transcript(), "auth://session-expired"), 1u) << child.joined();
    const std::string listing = search_items();
    EXPECT_EQ(item_count(listing), 1u) << listing;
  }

  // A relaunch on the same folders takes the session back from the keyring.
  Child relaunch(env());
  ASSERT_TRUE(relaunch.start_error().empty()) << relaunch.start_error();
  relaunch.send({{"id", 1}, {"cmd", "get_current_session"}});
  const auto answer = relaunch.answer(1);
  ASSERT_TRUE(answer.has_value()) << "no answer to get_current_session:\n" << relaunch.joined();
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  EXPECT_TRUE((*answer)["ok"].is_object()) << answer->dump();
  EXPECT_EQ(relaunch.finish(), 0) << relaunch.joined();
}

}  // namespace
