#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/latest_value.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"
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

  Result<void> upload(const WaUploadService& svc, std::span<const WaConversation> convs,
                      runtime::LatestSender<upload::RetryNotice>* retry = nullptr) {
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
  ASSERT_LT(s1 + s2 + 3, s0);

  test::LogCapture logs;
  // A chunk exactly at the cap keeps its last conversation.
  auto fits = chunk_wa_conversations(convs, s0 + s1 + 3);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*fits, (std::vector<upload::MessageChunk>{{0, 2, 2}, {2, 3, 0}}));
  EXPECT_TRUE(logs.with_prefix("upload_messages: single WA conversation").empty());

  auto solo = chunk_wa_conversations(convs, s0 + 1);
  ASSERT_TRUE(solo.has_value());
  EXPECT_EQ(*solo, (std::vector<upload::MessageChunk>{{0, 1, 1}, {1, 3, 1}}));
  const auto warns =
      logs.with_prefix("upload_messages: single WA conversation exceeds chunk cap; sending solo (server may 413)");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "wa_diag");
  EXPECT_EQ(warns[0].field("conv_size_bytes"), std::to_string(s0));
  EXPECT_EQ(warns[0].field("cap_bytes"), std::to_string(s0 + 1));
}

TEST_F(WaUploadMessages, ChunksPostTheExportInOrderAndReportProgress) {
  test::LogCapture logs;
  auto api = api_client();
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 2), chat("2@g.us", 3)};
  auto [tx, rx] = runtime::latest_value<upload::MessageProgress>({0, 0});
  runtime::CancellationToken token;
  // The cap of the first conversation alone puts each in a chunk of its own.
  ASSERT_TRUE(api.whatsapp
                  ->upload_messages(conversation_size(convs[0]) + 2, convs, kRange, token, &tx, nullptr)
                  .has_value());
  const auto posts = requests_to(kStore, "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"].dump(),
            R"({"source":"windows","conversations":[)" + conversation_json(convs[0]) + R"(],"sync_range":)" +
                sync_range_json(kRange) + "}");
  EXPECT_EQ(posts[1]["body"]["conversations"][0]["chat_id"], "2@g.us");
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
  auto clock = std::make_shared<time::ManualClock>(time::SystemTime{std::chrono::seconds{1'767'225'600}} +
                                                   std::chrono::nanoseconds{123'456'789});
  time::set_clock(clock);
  test::LogCapture logs;
  auto api = api_client();
  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"status", 429}, {"times", 2}}));
  auto [tx, rx] = runtime::latest_value<upload::RetryNotice>({0, 0});
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 1)};
  const auto result = upload(*api.whatsapp, convs, &tx);
  time::set_clock(nullptr);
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
  EXPECT_EQ(logs.size(), 0u);

  token.cancel();
  const std::vector<WaConversation> convs{chat("1@s.whatsapp.net", 1)};
  auto cancelled = api.whatsapp->upload_messages(convs, kRange, token, nullptr, nullptr);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().message, "WA upload_messages: between chunks");
  EXPECT_NE(logs.find("upload_messages: cancelled between chunks", "wa_diag"), nullptr);
  EXPECT_TRUE(requests_to(kStore).empty());
}

TEST(WaMediaBatches, FilesAreCutByBytesAndCount) {
  test::ScratchDir scratch;
  const auto file_of = [&](const std::string& name, std::uintmax_t size) {
    const auto path = scratch.path() / name;
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, size);  // sparse: no data written
    return WaMediaWorkItem{name, "g@g.us", path.string(), name};
  };
  // 12 MiB + 13 MiB is exactly the cap and fits; the next byte does not.
  const std::vector<WaMediaWorkItem> sized{file_of("a", 12'582'912), file_of("b", 13'631'488), file_of("c", 1)};
  const auto by_bytes = batch_media_items(sized);
  ASSERT_EQ(by_bytes.size(), 2u);
  EXPECT_EQ(by_bytes[0], (std::vector<WaMediaWorkItem>{sized[0], sized[1]}));
  EXPECT_EQ(by_bytes[1], (std::vector<WaMediaWorkItem>{sized[2]}));

  std::vector<WaMediaWorkItem> many;
  for (int i = 0; i < 401; ++i) many.push_back(file_of("s" + std::to_string(i), 1));
  many.push_back({"gone", "g@g.us", (scratch.path() / "missing").string(), "gone"});  // counts as 0 bytes
  const auto by_count = batch_media_items(many);
  ASSERT_EQ(by_count.size(), 3u);
  EXPECT_EQ(by_count[0].size(), 200u);
  EXPECT_EQ(by_count[1].size(), 200u);
  EXPECT_EQ(by_count[2].size(), 2u);
  EXPECT_EQ(by_count[2].back().message_id, "gone");
  EXPECT_TRUE(batch_media_items({}).empty());
}

class WaMediaPost : public test::ServiceTest {
 protected:
  WaMediaWorkItem file(const std::string& id, const std::string& name, std::string_view bytes = "data") {
    const auto path = scratch_.path() / name;
    std::ofstream(path) << bytes;
    return {id, "g@g.us", path.string(), name};
  }
  std::string token() { return session_->get()->access_token; }
};

TEST_F(WaMediaPost, PartsInOrderAndTheReplyRead) {
  test::LogCapture logs;
  auto api = api_client();
  ASSERT_TRUE(service_.set_wa_media_upload_script(
      {{"fail", {{"m2|g@g.us", "codec"}}}, {"omit", Json::array({"m3|g@g.us"})}}));
  const std::vector<WaMediaWorkItem> items{file("m1", "VOICE.OPUS"), file("m2", "x.bin"),
                                           {"gone", "g@g.us", (scratch_.path() / "nowhere").string(), "n.jpg"},
                                           file("m3", "c.jpg")};
  auto reply = api.whatsapp->post_media_upload(items, token());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  ASSERT_EQ(reply->uploaded.size(), 1u);
  EXPECT_EQ(reply->uploaded[0].message_id, "m1");
  ASSERT_EQ(reply->failed.size(), 1u);
  EXPECT_EQ(reply->failed[0].error, "codec");
  EXPECT_EQ(logs.count("WA media file vanished between parse and upload, dropping from batch: " + items[2].file_path),
            1u);

  const auto posts = requests_to("/whatsapp/media_upload", "POST");
  ASSERT_EQ(posts.size(), 1u);
  const auto& parts = posts[0]["parts"];
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_EQ(parts[0]["name"], "files");
  EXPECT_EQ(parts[0]["filename"], "VOICE.opus");
  EXPECT_EQ(parts[0]["content_type"], "audio/opus");
  EXPECT_EQ(parts[0]["length"], 4);
  EXPECT_EQ(parts[1]["value"], "m1");
  EXPECT_EQ(parts[2]["value"], "g@g.us");
  EXPECT_EQ(parts[3]["value"], "VOICE.opus");
  EXPECT_EQ(parts[4]["content_type"], "application/octet-stream");
}

TEST_F(WaMediaPost, NothingToSendAndStatusTexts) {
  auto api = api_client();
  const std::vector<WaMediaWorkItem> gone{{"g1", "g@g.us", (scratch_.path() / "a").string(), "a.jpg"},
                                          {"g2", "g@g.us", (scratch_.path() / "b").string(), "b.jpg"}};
  auto none = api.whatsapp->post_media_upload(gone, token());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::Io);
  EXPECT_EQ(none.error().message, "WA media batch: all 2 files vanished between parse and upload");
  EXPECT_TRUE(requests_to("/whatsapp/media_upload").empty());

  const std::vector<WaMediaWorkItem> one{file("m1", "a.jpg")};
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 500}, {"body", "down"}}));
  auto broken = api.whatsapp->post_media_upload(one, token());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "WA media_upload HTTP 500: down");
  EXPECT_EQ(broken.error().endpoint, "whatsapp/media_upload");

  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 404}, {"body", "no"}}));
  auto missing = api.whatsapp->post_media_upload(one, token());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "net.http_404");
  EXPECT_TRUE(missing.error().message.ends_with(
      "/whatsapp/media_upload is not deployed on this server. Ask the backend team to confirm the WhatsApp "
      "/media_upload endpoint is live. Server response: no"))
      << missing.error().message;

  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 200}, {"body", "[]"}}));
  auto odd = api.whatsapp->post_media_upload(one, token());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, ErrorKind::Parse);
  EXPECT_TRUE(odd.error().message.starts_with("WA media_upload response parse: ")) << odd.error().message;
}

TEST_F(WaMediaPost, BatchRecoversFromOne401AndGivesUpOnTheSecond) {
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  api.whatsapp->tokens = tokens;
  const std::vector<WaMediaWorkItem> one{file("m1", "a.jpg")};
  std::atomic<std::uint64_t> done{0};
  auto [tx, rx] = runtime::latest_value<upload::MessageProgress>({0, 0});

  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 401}, {"body", {{"detail", "expired"}}}}));
  auto recovered = api.whatsapp->send_media_batch(one, {}, done, 3, &tx);
  ASSERT_TRUE(recovered.has_value());
  ASSERT_TRUE(recovered->has_value()) << recovered->error().display();
  EXPECT_EQ(requests_to("/whatsapp/media_upload", "POST").size(), 2u);
  EXPECT_EQ(tokens->forced(), 1u);
  EXPECT_EQ(rx.borrow().done, 1u);
  EXPECT_EQ(rx.borrow().total, 3u);

  // A new session, so the second refresh is not refused as one right after another.
  sign_in_afresh();
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload",
                                  {{"status", 401}, {"body", {{"detail", "expired"}}}, {"times", 2}}));
  auto again = api_client();
  auto fresh_tokens = std::make_shared<test::HookedTokens>(again.whatsapp->tokens);
  again.whatsapp->tokens = fresh_tokens;
  auto refused = again.whatsapp->send_media_batch(one, {}, done, 3, &tx);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().status, 401) << refused->error().display();
  EXPECT_EQ(requests_to("/whatsapp/media_upload", "POST").size(), 2u);
  EXPECT_EQ(fresh_tokens->forced(), 2u);
  EXPECT_EQ(done.load(), 2u);  // raised whatever the outcome
}

TEST(WaMediaUpload, EveryOutcomeIsBookedInTheRetryQueue) {
  test::TempFolder scratch;  // the retry staging folder lies in its roaming folder
  const std::string db = (scratch.root() / "cache" / "quillmere.db").string();
  auto store = WaFailedStore::open(db).value();
  const auto row = [&](const std::string& id) {
    return test::query_text(db, "SELECT retry_count || '|' || error_message FROM wa_failed_media WHERE message_id = '" +
                                    id + "'")
        .value_or("none");
  };
  const auto item = [&](const std::string& id) {
    const auto path = scratch.root() / (id + ".jpg");
    std::ofstream(path) << id;
    return WaMediaWorkItem{id, "g@g.us", path.string(), id + ".jpg"};
  };
  ASSERT_TRUE(store.save_failed_keep_count({"Z", "g@g.us", "/old/z.jpg", "z.jpg", 1, "earlier"}).has_value());
  const std::vector<WaMediaWorkItem> batch{item("A"), item("B"), item("C")};

  test::LogCapture logs;
  WaMediaKeySet uploaded;
  UploadResponse reply;
  reply.uploaded = {{"A", "g@g.us"}, {"Z", "g@g.us"}};
  reply.failed = {{"B", "g@g.us", "codec"}};
  apply_media_upload_result(reply, batch, store, uploaded);
  EXPECT_EQ(uploaded, (WaMediaKeySet{{"A", "g@g.us"}, {"Z", "g@g.us"}}));
  EXPECT_EQ(row("A"), "none");
  EXPECT_EQ(row("Z"), "none");
  EXPECT_EQ(row("B"), "0|codec");
  EXPECT_EQ(row("C"), "0|server omitted from response");
  const auto staged = test::query_text(db, "SELECT file_path FROM wa_failed_media WHERE message_id = 'B'");
  ASSERT_TRUE(staged.has_value());
  EXPECT_TRUE(staged->starts_with(scratch.roaming().string())) << *staged;
  EXPECT_NE(logs.find("WhatsApp media_upload: server confirmed upload (no matching batch item — filename unknown)",
                      "wa_diag"),
            nullptr);

  // A batch that fails whole keeps the counts; a rejection counts.
  const std::vector<WaMediaWorkItem> again{batch[1], batch[2]};
  const Result<UploadResponse> failed =
      fail(AppError::network(codes::net_http_5xx, "WA media_upload HTTP 500: down", 500, "whatsapp/media_upload"));
  apply_media_upload_result(failed, again, store, uploaded);
  EXPECT_EQ(row("B"), "0|WA media_upload HTTP 500: down");
  EXPECT_EQ(row("C"), "0|WA media_upload HTTP 500: down");
  UploadResponse rejected;
  rejected.failed = {{"B", "g@g.us", "codec"}, {"Q", "g@g.us", "not in the batch"}};
  rejected.uploaded = {{"C", "g@g.us"}};
  apply_media_upload_result(rejected, again, store, uploaded);
  EXPECT_EQ(row("B"), "1|codec");
  EXPECT_EQ(row("C"), "none");
  EXPECT_EQ(row("Q"), "none");
}

class WaChatComplete : public test::ServiceTest {};

TEST_F(WaChatComplete, JidTravelsAsOneSegment) {
  test::LogCapture logs;
  auto api = api_client();
  for (const char* jid : {"4915112345678@s.whatsapp.net", "120363041234567890@g.us", "x/y z"}) {
    const auto r = api.whatsapp->mark_chat_sync_complete(jid);
    ASSERT_TRUE(r.has_value()) << jid << ": " << r.error().display();
  }
  const auto all = service_.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["target"], "/api/whatsapp/chats/4915112345678@s.whatsapp.net/sync-complete");
  EXPECT_EQ(all[1]["target"], "/api/whatsapp/chats/120363041234567890@g.us/sync-complete");
  EXPECT_EQ(all[2]["target"], "/api/whatsapp/chats/x%2Fy%20z/sync-complete");
  const auto ok = logs.find_all("per-chat sync-complete ok — whatsapp chat marked complete");
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0].target, "sync_complete");
  EXPECT_EQ(ok[0].field("chat_jid"), "4915112345678@s.whatsapp.net");
}

TEST_F(WaChatComplete, GoneEndpointEndsAtOnce) {
  test::LogCapture logs;
  auto api = api_client();
  ASSERT_TRUE(service_.push_fault("whatsapp/chats/(.+)/sync-complete", {{"status", 410}, {"body", "gone"}}));
  auto gone = api.whatsapp->mark_chat_sync_complete("1@s.whatsapp.net");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(gone.error().endpoint, "whatsapp/chats/sync-complete");
  EXPECT_EQ(logs.count("WA upload bailing without retry — endpoint missing: WA chat sync-complete HTTP 410: gone"), 1u);
}

}  // namespace
}  // namespace qm::whatsapp
