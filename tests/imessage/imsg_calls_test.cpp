#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imessage/upload_service.h"
#include "runtime/latest_value.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "support/upload_builders.h"

namespace qm::imessage {
namespace {

using Json = nlohmann::ordered_json;

// Holds the start, the end and the range-complete flag. With no start and a false flag, only
// target_to appears in the query.
const transfer::StoreWindowQuery kWindow{std::nullopt, "2024-02-04T00:00:00+00:00", false};

class ImsgUploadMessages : public test::ServiceTest {
 protected:
  // Written without the /api prefix and the query, both of which show up in the logged target.
  static constexpr std::string_view kStore = "/imessages/store/windows";

  // Sends with no progress channel and no callback, so the fixed total of 10 need not match the
  // messages in convs.
  error::Result<void> upload(const UploadService& svc, std::span<const UploadConversation> convs,
                             std::size_t cap = transfer::kStoreBodyCapBytes,
                             const transfer::StoreWindowQuery& window = kWindow) {
    runtime::CancellationToken token;
    return svc.upload_messages(cap, convs, 10, window, token, nullptr, nullptr, nullptr);
  }
};

TEST_F(ImsgUploadMessages, StopsAtTheFirstChunkThatFailsForGood) {
  test::LogCapture logs;
  auto api = api_client();
  std::vector<UploadConversation> convs;
  // Conversation i holds messages 2i + 1 and 2i + 2: c0 has 1 and 2, c3 has 7 and 8. That makes
  // the total of 8 given to the call and to the progress channel.
  for (int i = 0; i < 4; ++i) convs.push_back(test::conversation_with_range("c" + std::to_string(i), i * 2 + 1, i * 2 + 2));
  // Faults are used in order. The first entry only delays, which lets two chunks succeed before
  // the third one meets the 400.
  ASSERT_TRUE(service_.push_faults("POST imessages/store/windows",
                                   Json::array({{{"delay_ms", 1}, {"times", 2}},
                                                {{"status", 400}, {"body", {{"detail", "bad range"}}}}})));
  auto [tx, rx] = runtime::latest_value<transfer::MessageProgress>({0, 8});
  std::vector<std::uint64_t> seen_at_callback;
  runtime::CancellationToken token;
  // A small cap puts every conversation in a chunk of its own.
  const auto result = api.upload->upload_messages(
      conversation_size(convs[0]) + 2, convs, 8, kWindow, token, &tx, nullptr,
      [&](std::span<const UploadConversation> stored) {
        EXPECT_EQ(stored.size(), 1u);
        // Reads the channel from inside the callback, which shows the order of the two: the first
        // chunk's callback still sees 0, the second sees the 2 that followed the first.
        seen_at_callback.push_back(rx.borrow().done);
      });

  ASSERT_FALSE(result.has_value());
  // Two stored chunks and one refused. A 400 is not tried again, and the fourth chunk is never
  // sent.
  EXPECT_EQ(requests_to(kStore, "POST").size(), 3u);
  EXPECT_EQ(seen_at_callback, (std::vector<std::uint64_t>{0, 2}));  // each callback before its publish
  // Two chunks of two messages each; the refused chunk adds nothing.
  EXPECT_EQ(rx.borrow().done, 4u);
  const auto* failed = logs.find("iMessage messages: upload failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->field("chunks_done"), "2");
  EXPECT_EQ(failed->field("chunks_total"), "4");
  EXPECT_TRUE(logs.any_line_contains(
      R"(iMessage upload bailing without retry — permanent client error: Message upload HTTP 400 Bad Request: {"detail":"bad range"})"));
  EXPECT_EQ(result.error().status, 400);
  EXPECT_EQ(result.error().code, "net.http_4xx");
  EXPECT_EQ(result.error().endpoint, "imessages/store");
}

TEST_F(ImsgUploadMessages, StatusTextsAndTheErrorBodyCap) {
  auto api = api_client();
  const std::vector<UploadConversation> convs{test::conversation_with_range("a", 1, 2)};

  // Four is the number of attempts for one call. With fewer faults the last attempt would succeed;
  // with more, the rest would spill into the second half of this test.
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", {{"status", 599}, {"body", "nope"}, {"times", 4}}));
  auto unknown = upload(*api.upload, convs);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(requests_to(kStore, "POST").size(), 4u);
  EXPECT_EQ(unknown.error().message, "Message upload HTTP 599 <unknown status code>: nope");

  // 300 KiB of "é" (two bytes each) after one ASCII byte: the 65,536-byte cut falls inside a character.
  std::string big = "x";
  while (big.size() < 300 * 1024) big += "\xC3\xA9";
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", {{"status", 500}, {"body", big}, {"times", 4}}));
  auto large = upload(*api.upload, convs);
  ASSERT_FALSE(large.has_value());
  const std::string prefix = "Message upload HTTP 500 Internal Server Error: ";
  ASSERT_TRUE(large.error().message.starts_with(prefix));
  // 65,535 = 1 + 2 × 32,767, the "x" and the whole characters. Byte 65,536 would be the \xC3 that
  // opens the next "é", so it is dropped to keep the text valid UTF-8.
  EXPECT_EQ(large.error().message.substr(prefix.size()), big.substr(0, 65'535));
}

TEST_F(ImsgUploadMessages, DeletedAccountEndsTheSessionWithoutRefresh) {
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.upload->tokens);
  api.upload->tokens = tokens;
  // Queued once, so a second attempt would get the normal reply and succeed. The failed result and
  // the single post together show that there was none.
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows",
                                  {{"status", 401}, {"body", {{"detail", "User does not exist"}}}}));
  const std::vector<UploadConversation> convs{test::conversation_with_range("a", 1, 1)};
  auto result = upload(*api.upload, convs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(requests_to(kStore, "POST").size(), 1u);
  // A 401 with this detail must not lead to a forced token refresh, since no new token brings back
  // a deleted account.
  EXPECT_EQ(tokens->forced(), 0u);
  EXPECT_EQ(result.error().code, "auth.user_not_found");
  EXPECT_EQ(result.error().message,
            "Your account has been deleted or is no longer available. Please sign in with a different account, or "
            "create a new one to continue.");
  const auto expired = events_->named("auth://session-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload.value("reason", ""), "account_deleted");
}

TEST_F(ImsgUploadMessages, WindowTravelsAsEncodedQueryPairs) {
  auto api = api_client();
  const std::vector<UploadConversation> convs{test::conversation_with_range("a", 1, 3)};
  ASSERT_TRUE(upload(*api.upload, convs, transfer::kStoreBodyCapBytes,
                     {"2024-02-03T04:05:06+01:00", "2024-02-04T00:00:00+00:00", true})
                  .has_value());
  ASSERT_TRUE(upload(*api.upload, convs).has_value());
  const auto posts = requests_to(kStore, "POST");
  ASSERT_EQ(posts.size(), 2u);
  // The "+" of the offset has to become %2B, because a bare one in a query is commonly read as a
  // space.
  EXPECT_EQ(posts[0]["target"],
            "/api/imessages/store/windows?target_from=2024-02-03T04%3A05%3A06%2B01%3A00"
            "&target_to=2024-02-04T00%3A00%3A00%2B00%3A00&range_complete=true");
  EXPECT_EQ(posts[1]["target"], "/api/imessages/store/windows?target_to=2024-02-04T00%3A00%3A00%2B00%3A00");
  EXPECT_EQ(posts[0]["body"][0]["chat_id"], "a");
  EXPECT_EQ(posts[0]["body"][0]["messages"].size(), 3u);
}

TEST_F(ImsgUploadMessages, EmptyListAndCancelledToken) {
  test::LogCapture logs;
  auto api = api_client();
  runtime::CancellationToken token;
  bool called = false;
  EXPECT_TRUE(api.upload->upload_messages({}, 0, kWindow, token, nullptr, nullptr, [&](auto) { called = true; })
                  .has_value());
  // An empty list succeeds without a log line. This is checked before the cancel, whose log line
  // would end up in the same capture.
  EXPECT_EQ(logs.size(), 0u);

  token.cancel();
  const std::vector<UploadConversation> convs{test::conversation_with_range("a", 1, 1)};
  auto cancelled = api.upload->upload_messages(convs, 1, kWindow, token, nullptr, nullptr, [&](auto) { called = true; });
  ASSERT_FALSE(cancelled.has_value());
  // Cancellation comes back as an error of its own kind, found before the first chunk: chunks_done
  // is 0 and the callback never ran.
  EXPECT_EQ(cancelled.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().message, "upload_messages: between chunks");
  const auto* line = logs.find("upload_messages: cancelled between chunks");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("chunks_done"), "0");
  EXPECT_FALSE(called);
  EXPECT_TRUE(requests_to(kStore).empty());
}

class ImsgChatComplete : public test::ServiceTest {};

TEST_F(ImsgChatComplete, IdentifierTravelsAsOneEncodedSegment) {
  auto api = api_client();
  ASSERT_TRUE(api.upload->mark_chat_sync_complete("chat;1+2@x/y?z é").has_value());
  ASSERT_TRUE(api.upload->mark_chat_sync_complete("iMessage;-;+4915112345678@x").has_value());
  const auto all = service_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["method"], "POST");
  // "/" and "?" would end the segment or open the query, so they are encoded, as are the space and
  // the two UTF-8 bytes of "é". The ";", "+" and "@" are legal in a path segment and stay.
  EXPECT_EQ(all[0]["target"], "/api/imessages/chats/chat;1+2@x%2Fy%3Fz%20%C3%A9/sync-complete");
  EXPECT_EQ(all[1]["target"], "/api/imessages/chats/iMessage;-;+4915112345678@x/sync-complete");
}

TEST_F(ImsgChatComplete, RetriesAThrottleAndStopsAtAForbidden) {
  test::LogCapture logs;
  auto api = api_client();
  // The 429 costs one retry; the 204 then counts as success although its body is empty.
  ASSERT_TRUE(service_.push_faults("imessages/chats/(.+)/sync-complete",
                                   Json::array({{{"status", 429}}, {{"status", 204}, {"body", ""}}})));
  ASSERT_TRUE(api.upload->mark_chat_sync_complete("c1").has_value());
  EXPECT_EQ(service_.requests().size(), 2u);
  const auto retries = logs.find_all("iMessage upload: attempt failed; retrying after backoff");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].field("source"), "imessage");
  EXPECT_EQ(retries[0].field("attempt"), "1");
  EXPECT_EQ(retries[0].field("max_attempts"), "4");
  const auto* ok = logs.find("per-chat sync-complete ok — imessage chat marked complete", "sync_complete");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->field("chat_id"), "c1");
  EXPECT_EQ(ok->field("status"), "204");

  // Without this the two requests of the first half would be counted against the 403 below.
  ASSERT_TRUE(service_.clear_requests());
  const std::string body(300, 'b');
  ASSERT_TRUE(service_.push_fault("imessages/chats/(.+)/sync-complete", {{"status", 403}, {"body", body}}));
  auto forbidden = api.upload->mark_chat_sync_complete("c1");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(forbidden.error().code, "net.http_403");
  // Only 256 of the 300 bytes are kept, and the status stands as a bare number, while the
  // sync_complete message adds its phrase.
  EXPECT_EQ(forbidden.error().message, "iMsg chat sync-complete HTTP 403: " + body.substr(0, 256));
}

TEST_F(ImsgChatComplete, AnAnswerThatIsNoReplyConfirmsNothing) {
  auto api = api_client();
  ASSERT_TRUE(service_.push_faults(
      "imessages/chats/(.+)/sync-complete",
      Json::array({{{"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}}})));
  // The HTML page is not accepted despite its 200, so a second request follows and gets the normal
  // reply.
  ASSERT_TRUE(api.upload->mark_chat_sync_complete("c1").has_value());
  EXPECT_EQ(service_.requests().size(), 2u);

  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(service_.push_fault("imessages/chats/(.+)/sync-complete",
                                  {{"status", 200}, {"body", "{\"detail\":"}, {"times", 4}}));
  auto cut = api.upload->mark_chat_sync_complete("c1");
  ASSERT_FALSE(cut.has_value());
  // A body cut off in mid-JSON is retried like a failure. Four bad replies use up the attempts,
  // and the decode error is what the caller gets.
  EXPECT_EQ(service_.requests().size(), 4u);
  EXPECT_TRUE(cut.error().message.starts_with("iMsg chat sync-complete decode")) << cut.error().message;
}

class ImsgSyncComplete : public test::ServiceTest {};

TEST_F(ImsgSyncComplete, PostsTheFlagAndNamesStatusesByPhrase) {
  test::LogCapture logs;
  auto api = api_client();
  ASSERT_TRUE(api.upload->mark_sync_complete().has_value());
  const auto posts = requests_to("/imessages/sync_complete", "POST");
  ASSERT_EQ(posts.size(), 1u);
  // ordered_json keeps the keys in insertion order, so comparing the dump also pins their order.
  // The same holds for the other comparisons of dumps.
  EXPECT_EQ(posts[0]["body"].dump(), R"({"source":"imessages","is_complete":true})");
  EXPECT_NE(logs.find("sync_complete POST ok — imessages sync_complete set to true (backfill end, HTTP 200)"), nullptr);

  ASSERT_TRUE(service_.push_fault("imessages/sync_complete", {{"status", 404}, {"body", "gone"}}));
  auto missing = api.upload->mark_sync_complete();
  ASSERT_FALSE(missing.has_value());
  // The log was not cleared: one post from the success above and one for the 404, which is not
  // retried.
  EXPECT_EQ(requests_to("/imessages/sync_complete", "POST").size(), 2u);
  EXPECT_EQ(missing.error().code, "net.http_404");
  EXPECT_EQ(missing.error().message, "iMsg sync_complete HTTP 404 Not Found: gone");
}

}  // namespace
}  // namespace qm::imessage
