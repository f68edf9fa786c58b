/*
 * Checks how conversations are cut into chunks and how the WhatsApp client posts them, with no
 * backfill pass around it. The planning tests call chunk_wa_conversations directly and compare
 * sizes, chunk bounds and bodies with the plain exporters. The others let the fake service answer
 * with a scripted status and then look at the request count, the error, the logs and the events.
 * Together they fix which answers are retried, which end the call, and which end the session.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/latest_value.h"
#include "support/fake_env.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "time/clock.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::whatsapp {
namespace {

using Json = nlohmann::ordered_json;

const WaSyncRange kRange{std::nullopt, "2024-02-04T00:00:00+00:00", false};

// A conversation of `messages` text messages whose chat id is `id`.
WaConversation chat(std::string id, int messages) {
  WaConversation c{std::move(id), "Ann", WaChatType::Individual, {}};
  for (int i = 0; i < messages; ++i) {
    WaMessage m;
    // Built from c.chat_id because id has already been moved from. The suffix starts at 0 and z_pk
    // at 1, so the first message of "b" is "b-0" with z_pk 1.
    m.message_id = c.chat_id + "-" + std::to_string(i);
    m.timestamp = "2024-02-01T10:00:00+00:00";
    m.content = "hi";
    m.z_pk = i + 1;
    c.messages.push_back(std::move(m));
  }
  return c;
}

class WaUploadMessages : public test::ServiceTest {
 protected:
  static constexpr std::string_view kStore = "/whatsapp/store";

  // Passes a token that nobody cancels and no progress sender, for tests that look only at the
  // answers or the retry notices.
  error::Result<void> upload(const WaUploadService& svc, std::span<const WaConversation> convs,
                             runtime::LatestSender<transfer::RetryNotice>* retry = nullptr) {
    runtime::CancellationToken token;
    return svc.upload_messages(convs, kRange, token, nullptr, retry);
  }
};

TEST(WaChunkPlan, SizesPlannedUnderTheCapWithTheSoloWarning) {
  // A long chat id makes the first conversation much larger than the other two.
  const std::vector<WaConversation> convs{chat(std::string(200, 'a'), 1), chat("b", 1), chat("c", 0)};
  const std::size_t s0 = conversation_size(convs[0]);
  const std::size_t s1 = conversation_size(convs[1]);
  const std::size_t s2 = conversation_size(convs[2]);
  // The solo case below relies on this: the two small conversations must fit together under a cap
  // that the first one alone exceeds.
  ASSERT_LT(s1 + s2 + 3, s0);

  test::LogCapture logs;
  // A chunk exactly at the cap keeps its last conversation.
  auto fits = chunk_wa_conversations(convs, s0 + s1 + 3);
  ASSERT_TRUE(fits.has_value());
  // A chunk is start, end (exclusive) and message count. The first two conversations hold one
  // message each, hence {0, 2, 2}; the third has no messages but is still sent, in a chunk of its
  // own. The 3 extra bytes in the cap are what a chunk of two needs beyond its conversations.
  EXPECT_EQ(*fits, (std::vector<transfer::MessageChunk>{{0, 2, 2}, {2, 3, 0}}));
  EXPECT_TRUE(logs.with_prefix("upload_messages: single WA conversation").empty());

  // A lone conversation needs 2 bytes beyond its size, so this cap is one byte short for the
  // first. It is planned anyway, by itself and with a warning, and is not dropped.
  auto solo = chunk_wa_conversations(convs, s0 + 1);
  ASSERT_TRUE(solo.has_value());
  EXPECT_EQ(*solo, (std::vector<transfer::MessageChunk>{{0, 1, 1}, {1, 3, 1}}));
  const auto warns =
      logs.with_prefix("upload_messages: single WA conversation exceeds chunk cap; sending solo (server may 413)");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "wa_diag");
  EXPECT_EQ(warns[0].field("conv_size_bytes"), std::to_string(s0));
  EXPECT_EQ(warns[0].field("cap_bytes"), std::to_string(s0 + 1));
}

// Every chunk's body, written while it is planned, is the export of its conversations.
TEST(WaChunkPlan, BodiesWrittenWhilePlannedAreTheExports) {
  // A quote, a backslash, a tab, a control character and a byte that is not valid UTF-8 make the
  // written length differ from the raw one. Sizes counted without the writer's escaping would
  // shift the chunk bounds.
  WaConversation awkward = chat("\"q\\\" \xC3\xA9\xFF", 2);
  awkward.messages[0].content = "tab\t \xF0\x9F\x98\x80 \x01";
  awkward.messages[1].timestamp = "2024-02-01T10:00:00.123+01:00";
  const std::vector<WaConversation> convs{awkward, chat("b", 1), chat("c", 0), chat(std::string(90, 'd'), 3),
                                          chat("e", 1)};
  const std::size_t s0 = conversation_size(convs[0]);
  const std::size_t s1 = conversation_size(convs[1]);
  const WaSyncRange range{"2024-01-01T00:00:00+00:00", "2024-02-04T00:00:00+00:00", true};
  // One body, a chunk exactly at the cap, one byte short of it, the large ones alone, every one alone.
  for (const std::size_t cap : {std::size_t{1} << 20, s0 + s1 + 3, s0 + s1 + 2, s0, std::size_t{1}}) {
    SCOPED_TRACE(cap);
    // The same plan without the optional outputs: asking for sizes and bodies must not change
    // where chunks are cut.
    const auto counted = chunk_wa_conversations(convs, cap);
    std::vector<std::size_t> sizes;
    std::vector<std::string> bodies;
    const auto planned = chunk_wa_conversations(convs, cap, &sizes, &range, &bodies);
    ASSERT_TRUE(counted && planned);
    EXPECT_EQ(*planned, *counted);
    ASSERT_EQ(bodies.size(), planned->size());
    for (std::size_t k = 0; k < planned->size(); ++k) {
      const auto& c = (*planned)[k];
      // end is exclusive, so the difference is the number of conversations in the chunk.
      EXPECT_EQ(bodies[k], export_json(WaExport{std::span(convs).subspan(c.start, c.end - c.start), range}).value())
          << "chunk " << k;
    }
    // Sizes are listed per conversation, not per chunk, and don't depend on the cap.
    for (std::size_t i = 0; i < convs.size(); ++i) EXPECT_EQ(sizes[i], conversation_size(convs[i]));
  }
  // Nothing to send: no chunk and no body.
  std::vector<std::size_t> sizes;
  // The old entry shows that the bodies are cleared even when there is nothing to plan.
  std::vector<std::string> bodies{"stale"};
  const auto none = chunk_wa_conversations(std::span<const WaConversation>(), 100, &sizes, &range, &bodies);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(bodies.empty());
}

TEST_F(WaUploadMessages, ChunksPostTheExportInOrderAndReportProgress) {
  test::LogCapture logs;
  auto api = api_client();
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 2), chat("2@g.us", 3)};
  // The receiver sees just the newest value, so after the call it holds the final state and no
  // steps in between.
  auto [tx, rx] = runtime::latest_value<transfer::MessageProgress>({0, 0});
  runtime::CancellationToken token;
  // The cap of the first conversation alone puts each in a chunk of its own.
  ASSERT_TRUE(api.whatsapp
                  ->upload_messages(conversation_size(convs[0]) + 2, convs, kRange, token, &tx, nullptr)
                  .has_value());
  const auto posts = requests_to(kStore, "POST");
  ASSERT_EQ(posts.size(), 2u);
  // Compared as text, which also fixes the order of the keys; ordered_json keeps them as they
  // arrived.
  EXPECT_EQ(posts[0]["body"].dump(),
            R"({"source":"windows","conversations":[)" + conversation_json(convs[0]) + R"(],"sync_range":)" +
                sync_range_json(kRange) + "}");
  EXPECT_EQ(posts[1]["body"]["conversations"][0]["chat_id"], "2@g.us");
  // The counts are messages, not chunks: 2 from the first chat and 3 from the second.
  EXPECT_EQ(rx.borrow().done, 5u);
  EXPECT_EQ(rx.borrow().total, 5u);
  EXPECT_EQ(logs.find_all("upload_messages: posting WA chunk").size(), 2u);
  const auto* done = logs.find("Upload completed", "upload_timing");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("source"), "whatsapp");
  EXPECT_EQ(done->field("chunks"), "2");
}

TEST_F(WaUploadMessages, EndpointMissingAndServerErrors) {
  test::LogCapture logs;
  auto api = api_client();
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 1)};

  // Only one answer is scripted, so a retry would reach the normal reply and succeed. The failure
  // and the single POST together show that a 404 is final.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"status", 404}, {"body", "no route"}}));
  auto missing = upload(*api.whatsapp, convs);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(requests_to(kStore, "POST").size(), 1u);
  std::string base = service_.base_url();
  while (base.ends_with('/')) base.pop_back();
  EXPECT_EQ(missing.error().message, "WA store HTTP 404 Not Found: the endpoint " + base +
                                         "/whatsapp/store is not deployed on this server. Ask the backend team to "
                                         "confirm the WhatsApp /store endpoint is live. Server response: no route");
  EXPECT_EQ(missing.error().code, "net.http_404");
  EXPECT_EQ(missing.error().endpoint, "whatsapp/store");
  EXPECT_NE(logs.find("WA store: endpoint not deployed (404)", "whatsapp::wa_upload_service"), nullptr);

  ASSERT_TRUE(service_.clear_requests());
  // Enough for the first post and three retries; with fewer, the last try would get a normal
  // answer.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"status", 500}, {"body", "boom"}, {"times", 4}}));
  auto broken = upload(*api.whatsapp, convs);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(requests_to(kStore, "POST").size(), 4u);
  EXPECT_EQ(broken.error().message, "WA store HTTP 500 Internal Server Error: boom");
  const auto* failed = logs.find("WhatsApp messages: upload failed", "upload_timing");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->field("source"), "whatsapp");
  EXPECT_EQ(failed->field("chunks_done"), "0");
}

TEST_F(WaUploadMessages, ThrottledChunkRetriesWithTheClockJitter) {
  // The nanosecond part of the frozen clock decides the jitter. 123,456,789 is 501 times 246,420
  // plus 369, so the first wait is 500 + 369 = 869 ms.
  auto clock = std::make_shared<time::ManualClock>(time::SystemTime{std::chrono::seconds{1'767'225'600}} +
                                                   std::chrono::nanoseconds{123'456'789});
  // Held in an optional so that it can be ended right after the upload, before the checks.
  std::optional<test::ScopedClock> scoped_clock(std::in_place, clock);
  test::LogCapture logs;
  auto api = api_client();
  // Two throttled answers, then the normal one: the third POST goes through, and the newest notice
  // is that of retry 2 out of 3.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"status", 429}, {"times", 2}}));
  auto [tx, rx] = runtime::latest_value<transfer::RetryNotice>({0, 0});
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 1)};
  const auto result = upload(*api.whatsapp, convs, &tx);
  scoped_clock.reset();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(requests_to(kStore, "POST").size(), 3u);
  EXPECT_EQ(rx.borrow().attempt, 2u);
  EXPECT_EQ(rx.borrow().max_attempts, 3u);
  const auto retries = logs.find_all("WhatsApp upload: attempt failed; retrying after backoff");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].field("retry_delay_ms"), "869");  // 500 + 123,456,789 mod 501
  EXPECT_EQ(retries[0].field("source"), "whatsapp");
}

TEST_F(WaUploadMessages, DeletedAccountEndsTheSessionAfterOnePost) {
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  api.whatsapp->tokens = tokens;
  // Another wording than the "User Not Found" of the sync_complete test, and in capitals. Both
  // mean a deleted account and lead to the same log text, one POST and no forced token refresh.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"status", 401}, {"body", {{"detail", "USER DOES NOT EXIST"}}}}));
  test::LogCapture logs;
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 1)};
  auto result = upload(*api.whatsapp, convs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(requests_to(kStore, "POST").size(), 1u);
  EXPECT_EQ(tokens->forced(), 0u);
  EXPECT_EQ(result.error().code, "auth.user_not_found");
  EXPECT_NE(logs.find("WA upload_messages got 401 with detail=User not found — account deleted; bouncing to sign-in",
                      "whatsapp::wa_upload_service"),
            nullptr);
  const auto expired = events_->named("auth://session-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload.value("reason", ""), "account_deleted");
}

TEST_F(WaUploadMessages, NothingToSendAndCancelledBeforeAChunk) {
  test::LogCapture logs;
  auto api = api_client();
  runtime::CancellationToken token;
  EXPECT_TRUE(api.whatsapp->upload_messages({}, kRange, token, nullptr, nullptr).has_value());
  // An empty list returns before anything is logged, so not even a summary of zero chunks appears.
  EXPECT_EQ(logs.size(), 0u);

  token.cancel();
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 1)};
  // The token is checked before the first chunk as well, so a call that starts out cancelled sends
  // nothing, although the message speaks of a point between chunks.
  auto cancelled = api.whatsapp->upload_messages(convs, kRange, token, nullptr, nullptr);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().message, "WA upload_messages: between chunks");
  EXPECT_NE(logs.find("upload_messages: cancelled between chunks", "wa_diag"), nullptr);
  EXPECT_TRUE(requests_to(kStore).empty());
}

class WaChatComplete : public test::ServiceTest {};

TEST_F(WaChatComplete, JidTravelsAsOneSegment) {
  test::LogCapture logs;
  auto api = api_client();
  // The last id is there for its slash and its space. Left as they are, they would split the path
  // or break the request line.
  for (const char* jid : {"4915112345678@s.whatsapp.net", "120363041234567890@g.us", "x/y z"}) {
    const auto r = api.whatsapp->mark_chat_sync_complete(jid);
    ASSERT_TRUE(r.has_value()) << jid << ": " << r.error().display();
  }
  const auto all = service_.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["target"], "/api/whatsapp/chats/4915112345678@s.whatsapp.net/sync-complete");
  EXPECT_EQ(all[1]["target"], "/api/whatsapp/chats/120363041234567890@g.us/sync-complete");
  // The slash becomes %2F and the space %20, while the @ and the dots of the other two ids stay
  // unescaped.
  EXPECT_EQ(all[2]["target"], "/api/whatsapp/chats/x%2Fy%20z/sync-complete");
  const auto ok = logs.find_all("per-chat sync-complete ok — whatsapp chat marked complete");
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0].target, "sync_complete");
  EXPECT_EQ(ok[0].field("chat_jid"), "4915112345678@s.whatsapp.net");
}

TEST_F(WaChatComplete, GoneEndpointEndsAtOnce) {
  test::LogCapture logs;
  auto api = api_client();
  // The pattern stands in for the chat id, so the fault applies whichever chat is marked.
  ASSERT_TRUE(service_.push_fault("whatsapp/chats/(.+)/sync-complete", {{"status", 410}, {"body", "gone"}}));
  auto gone = api.whatsapp->mark_chat_sync_complete("1@s.whatsapp.net");
  ASSERT_FALSE(gone.has_value());
  // A 410 is handled like a missing endpoint and is not retried.
  EXPECT_EQ(service_.requests().size(), 1u);
  // The error names the endpoint without the chat id, so failures of different chats share one
  // name.
  EXPECT_EQ(gone.error().endpoint, "whatsapp/chats/sync-complete");
  EXPECT_EQ(logs.count("WA upload bailing without retry — endpoint missing: WA chat sync-complete HTTP 410: gone"), 1u);
}

}  // namespace
}  // namespace qm::whatsapp
