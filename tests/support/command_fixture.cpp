/*
 * Puts an application state on top of the service fixture; the base is set up first, because the
 * state takes its service's URL, and torn down last.
 */
#include "support/command_fixture.h"

#include "db/cache_db.h"

namespace qm::test {

void CommandServiceTest::SetUp() {
  ServiceTest::SetUp();
  auto created = state::AppState::create(app_, service_.base_url(), temp_.local() / "settings.json", tokens_);
  // A failure returns here, leaving `state_` null.
  ASSERT_TRUE(created.has_value()) << created.error().message;
  state_ = *created;
  wire_state(*state_);
  state::mark_session_ready(*state_);
}

void CommandServiceTest::TearDown() {
  app_->manage(nullptr);
  ServiceTest::TearDown();
}

// Without a session this changes nothing.
void CommandServiceTest::set_user(std::optional<std::string> user) {
  session_->write([&](std::optional<auth::TokenSession>& s) {
    if (s) s->user_id = user;
  });
}

std::filesystem::path CommandServiceTest::db() const {
  auto path = db::cache_db_path();
  EXPECT_TRUE(path.has_value());
  return path ? std::filesystem::path(*path) : std::filesystem::path();
}

}  // namespace qm::test
