// The session against a real Secret Service. Run through tests/support/with-keyring, which gives a
// private bus and keyring; without it these tests skip, so they never touch a real user's keyring.
// The test without a session bus runs everywhere.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/credential_backend.h"
#include "auth/credential_backend_blob.h"
#include "auth/token_store.h"
#include "settings/first_run.h"
#include "support/keyring_items.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "time/rfc3339.h"

namespace {

namespace auth = qm::auth;
using Store = auth::TokenStore;

// The common start of both errors in the test without a bus: load logs it as it stands, while save
// puts "Token store error: " before it.
constexpr const char* kUnavailable = "Couldn't access platform secure storage: Secret Service unavailable: ";

// The values are picked to show losses in a round trip: the expiry has 250 microseconds, which
// rounding to milliseconds would drop, and the name has a non-ASCII letter. user_id and token_type
// are left at their defaults.
auth::TokenSession sample() {
  auth::TokenSession s;
  s.access_token = "access-0123456789abcdef";
  s.refresh_token = "refresh-0123456789abcdef";
  s.expires_utc = *qm::time::parse_rfc3339("2026-03-01T10:15:30.000250Z");
  s.session_id = "sess-1";
  s.device_id = "dev-1";
  s.user_name = "Zoë Keyring";
  return s;
}

// Installs the Secret Service backend; skips unless a private keyring is running.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QM_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a private keyring: run through tests/support/with-keyring";
    }
    ASSERT_TRUE(tokens_.clear());
  }
  void TearDown() override {
    // TearDown also runs after a skip, and without this check it would clear the session in the
    // user's own keyring.
    if (std::getenv("QM_PRIVATE_KEYRING") != nullptr) {
      EXPECT_TRUE(tokens_.clear());
    }
  }

  Store tokens_{auth::make_credential_backend("")};
};

using Keyring = KeyringTest;

TEST_F(Keyring, SavedSessionIsOneItemLoadedBackAndCleared) {
  ASSERT_TRUE(tokens_.save(sample()));
  // Differs from the first session only in user_id, so reading back "42" proves that the second
  // save won.
  auth::TokenSession second = sample();
  second.user_id = "42";
  ASSERT_TRUE(tokens_.save(second));  // replaces, never adds

  const std::string listing = qm::test::search_session_items();
  EXPECT_EQ(qm::test::listed_item_count(listing), 1u) << listing;
  // The newline in each pattern makes the value match to its end: a type of 10 would not pass for
  // 1.
  EXPECT_NE(listing.find("attribute.type = 1\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.target = token_session.quillmere\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("label = " + auth::session_credential_entry().comment + "\n"), std::string::npos)
      << listing;

  const auto loaded = tokens_.load();
  // There are two layers to test: the outer one is empty when loading failed, the inner one when
  // loading worked but found no session.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no session" : loaded.error().text());
  const auth::TokenSession& s = **loaded;
  EXPECT_EQ(s.access_token, second.access_token);
  EXPECT_EQ(s.refresh_token, second.refresh_token);
  EXPECT_EQ(s.expires_utc, second.expires_utc);
  EXPECT_EQ(s.token_type, "Bearer");
  EXPECT_EQ(s.session_id, second.session_id);
  EXPECT_EQ(s.device_id, second.device_id);
  EXPECT_EQ(s.user_name, second.user_name);
  EXPECT_EQ(s.user_id, "42");

  ASSERT_TRUE(tokens_.clear());
  EXPECT_EQ(qm::test::listed_item_count(qm::test::search_session_items()), 0u);
  // value() throws if the load failed, so an error cannot pass for the expected "no session".
  EXPECT_FALSE(tokens_.load().value());
  EXPECT_TRUE(tokens_.clear());  // nothing left: still success
}

TEST_F(Keyring, AsyncFormsReachTheSameItem) {
  ASSERT_TRUE(tokens_.save_async(sample()));
  // One field is enough to show that the same session came back; the test above compares the rest.
  EXPECT_EQ(tokens_.load_async().value()->device_id, "dev-1");
  ASSERT_TRUE(tokens_.clear_async());
  EXPECT_EQ(qm::test::listed_item_count(qm::test::search_session_items()), 0u);
}

// Runs in a child process of its own: a bus connection made earlier in this process would be reused.
TEST(KeyringWithoutBus, LoadWarnsAndSaveFails) {
  // In this style the child starts the test binary afresh and runs this test up to the
  // EXPECT_EXIT, instead of continuing from a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qm::test::ScratchDir empty_runtime_dir;
  // The environment is changed inside the lambda, so only the child process loses its bus. The
  // address variable, the display used for autolaunch and the runtime folder are each a way to
  // find one, so all three are dealt with before the store is made.
  const auto child = [&] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", empty_runtime_dir.path().c_str(), 1);  // no "bus" socket there
    Store tokens(auth::make_credential_backend(""));
    bool ok = true;
    // Failed gtest assertions in the child would not reach the parent, so failures are printed and
    // turned into the exit status.
    const auto check = [&](bool good, const std::string& what) {
      if (!good) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ok = false;
      }
    };
    {
      qm::test::LogCapture capture;
      const auto loaded = tokens.load();
      // An unreachable service counts as a successful load without a session, with just a warning,
      // whereas the save below must report the error.
      check(loaded && !*loaded, "load gives no session");
      const auto* warn = capture.find("Failed to load token session — treating as no session", "auth::token_store");
      check(warn != nullptr && warn->level == qm::log::Level::warn, "load logs the WARN");
      if (warn != nullptr) {
        const std::string error = warn->field("error").value_or("");
        check(error.starts_with(kUnavailable), "WARN error: " + error);
        // Prints the line that the EXPECT_EXIT pattern looks for.
        std::fprintf(stderr, "load: %s\n", error.c_str());
      }
    }
    const auto saved = tokens.save(sample());
    check(!saved && saved.error().text().starts_with(std::string("Token store error: ") + kUnavailable),
          "save error: " + (saved ? std::string("none") : saved.error().text()));
    // _exit does not flush stdio buffers, so this has to happen first.
    std::fflush(stderr);
    ::_exit(ok ? 0 : 1);  // skips exit-time handlers of the child
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "load: Couldn't access platform secure storage: Secret Service unavailable: ");
}

// Unlike KeyringTest, this fixture does not clear the keyring. The test can still expect one item,
// because its save replaces any session left there.
class FirstRun : public qm::test::TempFolderClockTest {
 protected:
  void SetUp() override {
    if (std::getenv("QM_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a private keyring: run through tests/support/with-keyring";
    }
  }
  void TearDown() override { qm::settings::first_run::take_update_outcome(); }

  Store tokens_{auth::make_credential_backend("")};
};

TEST_F(FirstRun, WipeClearsCredential) {
  ASSERT_TRUE(tokens_.save(sample()));
  ASSERT_EQ(qm::test::listed_item_count(qm::test::search_session_items()), 1u);
  // The test itself writes neither marker file under this folder and expects the wipe to run.
  const auto app = temp_.local() / "Quillmere";
  testing::internal::CaptureStderr();
  const auto report =
      qm::settings::first_run::detect_and_wipe(app / ".install_marker", app / ".update_pending", "803-1a2b",
                                               temp_.clock().now_utc(),
                                               [this] { return auth::clear_session_for_first_run(tokens_); });
  // The captured text is taken before the checks, so that their failure messages reach the real
  // error stream.
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(report.wiped);
  EXPECT_NE(err.find("[first_run] keyring cleared\n"), std::string::npos) << err;
  EXPECT_EQ(qm::test::listed_item_count(qm::test::search_session_items()), 0u);
  EXPECT_FALSE(tokens_.load().value());
}

}  // namespace
