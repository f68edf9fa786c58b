// A service that repeats a request in its error reply (its Authorization header and body) must not
// put any secret of this process into an error text, a log line or a stored row.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imessage/failed_store.h"
#include "imessage/upload_service.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"
#include "support/staging_fixture.h"

namespace qm::imessage {
namespace {

using Json = nlohmann::ordered_json;

class ServiceEcho : public test::upload::StagingServiceTest {
 protected:
  // Every attempt of a call (retries included) is answered 500 with the request echoed.
  void echo_on(std::string_view endpoint) {
    ASSERT_TRUE(service_.push_fault(endpoint, Json{{"status", 500}, {"echo", true}, {"times", 50}}));
  }

  void expect_no_secret(std::string_view where, const std::string& text) {
    for (const auto& secret : secrets_) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds a secret: " << text;
    }
  }

  std::vector<std::string> secrets_;
};

TEST_F(ServiceEcho, EchoedSecretsReachNoErrorTextLogLineOrStoredRow) {
  test::LogCapture logs;
  const auth::TokenSession before = session_->get().value();
  auto refreshed = auth_->force_refresh_token(*session_, before.access_token);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
  const auth::TokenSession& after = *refreshed;
  ASSERT_NE(after.access_token, before.access_token);
  secrets_ = {before.access_token, before.refresh_token, after.access_token, after.refresh_token, kPassword};
  if (!after.device_id.empty()) secrets_.push_back(after.device_id);

  std::vector<std::string> errors;
  auto api = api_client();

  echo_on("GET imessages/sync-state");
  auto state = api.upload->fetch_sync_state();
  ASSERT_FALSE(state.has_value());
  errors.push_back(state.error().message);

  echo_on("POST imessages/sync_complete");
  auto complete = api.upload->mark_sync_complete();
  ASSERT_FALSE(complete.has_value());
  errors.push_back(complete.error().message);

  // A reply that names the tokens of the session before the refresh, as a careless log might.
  ASSERT_TRUE(service_.push_fault(
      "POST imessages/chats/(.+)/sync-complete",
      Json{{"status", 500}, {"times", 50},
           {"body", {{"detail", "stale " + before.access_token + " and " + before.refresh_token}}}}));
  auto chat = api.upload->mark_chat_sync_complete("chat-1");
  ASSERT_FALSE(chat.has_value());
  errors.push_back(chat.error().message);

  echo_on("POST imessages/media_upload/windows");
  const FailedStore store = FailedStore::open(db_.string()).value();
  AttachmentUploadItem item;
  item.attachment_id = 7;
  item.message_id = 70;
  item.chat_id = "chat-1";
  item.file_path = small_file(7).string();
  item.filename = "f7.jpg";
  item.mime_type = "image/jpeg";
  item.total_bytes = 6;
  AttachmentIdSet dedup;
  std::uint32_t streak = 0;
  const runtime::CancellationToken token;
  const auto failed = api.upload->upload_attachments(std::span(&item, 1), "/backup", nullptr, nullptr, store, dedup,
                                                     token, streak);
  ASSERT_EQ(failed, (std::vector<std::int64_t>{7}));

  // A sign-in whose reply repeats the password it was sent.
  echo_on("POST v2/users/login");
  auto login = auth_->login(kEmail, kPassword);
  ASSERT_FALSE(login.has_value());
  errors.push_back(login.error().text());

  // The echo did happen: the stand-in repeated the live token, so the masking is what kept it out.
  ASSERT_TRUE(logs.any_line_contains("authorization")) << "no echoed reply reached the log";
  for (const auto& e : errors) expect_no_secret("error text", e);
  for (const auto& line : logs.lines()) expect_no_secret("log line", line);
  EXPECT_EQ(test::query_int(db_, "SELECT COUNT(*) FROM failed_attachments WHERE state = 'failed'"), 1);
  expect_no_secret("failed_attachments row",
                   test::query_text(db_, "SELECT group_concat(error_message, '|') FROM failed_attachments").value_or(""));
}

}  // namespace
}  // namespace qm::imessage
