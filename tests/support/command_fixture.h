#pragma once
// The stand-in service with a signed-in account (`ServiceTest`) behind a real application state, as
// the commands get it: the state's session, auth service and HTTP client are the fixture's, the
// known folders point into a temporary folder (so the cache database is the test's own) and the
// session restore counts as done.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "support/recording_shell.h"
#include "support/service_fixture.h"
#include "support/temp_folder.h"

namespace qm::test {

class CommandServiceTest : public ServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The signed-in session's user id (absent: none).
  void set_user(std::optional<std::string> user);
  // The cache database the commands use.
  std::filesystem::path db() const;

  TempFolder temp_;
  std::shared_ptr<RecordingShell> app_ = std::make_shared<RecordingShell>();
  std::shared_ptr<state::AppState> state_;
};

}  // namespace qm::test
