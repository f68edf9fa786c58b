// The first-run wipe clears the stored session through the hook start-up installs. The suite name
// differs from the first-run tests' own because those use a fixture of their own.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/credential_backend_blob.h"
#include "auth/credential_backend_memory.h"
#include "auth/token_store.h"
#include "settings/first_run.h"
#include "support/temp_folder.h"

namespace {

namespace auth = qm::auth;

class FirstRunCredential : public qm::test::TempFolderClockTest {
 protected:
  void TearDown() override { qm::settings::first_run::take_update_outcome(); }

  // A fresh-install start; returns what it printed.
  std::string fresh_install_start() {
    const auto app = temp_.local() / "Quillmere";
    std::filesystem::remove(app / ".install_marker");
    testing::internal::CaptureStderr();
    qm::settings::first_run::detect_and_wipe(app / ".install_marker", app / ".update_pending", "803-1a2b",
                                             temp_.clock().now_utc(),
                                             [this] { return auth::clear_session_for_first_run(tokens_); });
    return testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<auth::MemoryCredentialBackend> memory_ = std::make_shared<auth::MemoryCredentialBackend>();
  auth::TokenStore tokens_{memory_};
};

TEST_F(FirstRunCredential, WipeClearsCredential) {
  auth::TokenSession session;
  session.access_token = "a";
  session.refresh_token = "r";
  session.device_id = "d";
  ASSERT_TRUE(tokens_.save(session));

  const std::string err = fresh_install_start();
  EXPECT_NE(err.find("[first_run] keyring cleared\n"), std::string::npos) << err;
  EXPECT_FALSE(memory_->stored(auth::kCredentialTarget));

  // A store that fails is reported with the error's display text and the wipe goes on.
  memory_->set_fault(auth::MemoryFault::windows_code(5));
  const std::string failed = fresh_install_start();
  EXPECT_NE(failed.find("[first_run] WARN: TokenStore::clear failed: Token store error: Platform secure storage "
                        "failure: Windows error code 5\n"),
            std::string::npos)
      << failed;
}

}  // namespace
