#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imessage/failed_store.h"
#include "imessage/upload_service.h"
#include "support/bench_tools.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/staging_fixture.h"
#include "support/upload_builders.h"
#include "support/upload_test_util.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr std::uint64_t kAttachTestMiB = 1024 * 1024;

// The stand-in plus a failed-attachment store and a retry folder of the test's own.
class ImsgUploadAttachments : public test::upload::StagingServiceTest {
 protected:
  void SetUp() override {
    StagingServiceTest::SetUp();
    store_db_ = std::make_unique<FailedStore>(FailedStore::open(db_.string()).value());
  }

  // An item whose file holds `size` bytes (sparse) or the text "data-{id}".
  AttachmentUploadItem item(std::int64_t id, std::optional<std::uint64_t> size = std::nullopt) {
    const fs::path path = files_dir() / ("f" + std::to_string(id) + ".jpg");
    if (size) {
      test::make_sparse_file(path, *size);
    } else {
      // Has to write the path built above, as file_size below throws for a missing file.
      small_file(id);
    }
    AttachmentUploadItem it;
    it.attachment_id = id;
    // Item 5 thus belongs to message 50, the pair that the hand-made row in the outcomes test
    // uses.
    it.message_id = id * 10;
    it.chat_id = "chat";
    it.file_path = path.string();
    it.filename = "f" + std::to_string(id) + ".jpg";
    it.mime_type = "image/jpeg";
    it.total_bytes = static_cast<std::int64_t>(fs::file_size(path));
    return it;
  }

  std::vector<std::int64_t> run(const UploadService& svc, std::span<const AttachmentUploadItem> items,
                                std::uint32_t* streak_out = nullptr, const runtime::CancellationToken& token = {}) {
    // The count starts at 0 on each call, while dedup_ and the store keep what earlier runs of the
    // same test left in them.
    std::uint32_t streak = 0;
    auto failed = svc.upload_attachments(items, "/backup", nullptr, nullptr, *store_db_, dedup_, token, streak);
    if (streak_out) *streak_out = streak;
    return failed;
  }

  std::vector<Json> media_posts() { return requests_to("/imessages/media_upload/windows", "POST"); }

  static std::uint64_t file_bytes(const Json& entry) {
    std::uint64_t n = 0;
    for (const auto& part : entry["parts"]) {
      // A part without a filename carries no file, so its length stays out of the sum.
      if (!part["filename"].is_null()) n += part["length"].get<std::uint64_t>();
    }
    return n;
  }

  // Joins three columns, as in "failed|1|unsupported", and gives "none" when the query yields
  // nothing. In SQL a NULL operand makes the whole join NULL, so "pending|0|" means an empty
  // message and not a NULL one.
  std::string row(std::int64_t id) {
    return test::upload::query_text(db_, "SELECT state || '|' || retry_count || '|' || error_message FROM "
                                         "failed_attachments WHERE attachment_id = " + std::to_string(id))
        .value_or("none");
  }

  std::unique_ptr<FailedStore> store_db_;
  AttachmentIdSet dedup_;
};

TEST_F(ImsgUploadAttachments, BatchesByBytesAndCountWithAtMostFiveInFlight) {
  auto api = api_client();
  // 40 + 30 = 70 MiB fit in one batch; the 4 MiB file would bring it to 74 and so opens a second
  // one.
  const std::vector<AttachmentUploadItem> big{item(1, 40 * kAttachTestMiB), item(2, 30 * kAttachTestMiB), item(3, 4 * kAttachTestMiB)};
  EXPECT_TRUE(run(*api.upload, big).empty());
  auto posts = media_posts();
  ASSERT_EQ(posts.size(), 2u);
  // The two batches run at once, so the log may hold them in either order.
  std::vector<std::uint64_t> sizes{file_bytes(posts[0]), file_bytes(posts[1])};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{4 * kAttachTestMiB, 73'400'320u}));

  ASSERT_TRUE(service_.clear_requests());
  std::vector<AttachmentUploadItem> small;
  // Ids 100 to 460 are 361 tiny files, so here the count sets the split and not the bytes: 180 +
  // 180 + 1.
  for (std::int64_t id = 100; id < 461; ++id) small.push_back(item(id));
  // Held answers make the batches overlap.
  ASSERT_TRUE(service_.push_fault("POST imessages/media_upload/windows", {{"delay_ms", 300}, {"times", 3}}));
  EXPECT_TRUE(run(*api.upload, small).empty());
  posts = media_posts();
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::size_t> counts;
  // Takes five parts per attachment, so 900 parts stand for 180 files.
  for (const auto& p : posts) counts.push_back(p["parts"].size() / 5);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 180, 180}));
  for (const auto& p : media_posts()) {
    EXPECT_LE(p.value("unanswered", Json::array()).size(), 4u);
  }
  EXPECT_EQ(test::upload::query_int(db_, "SELECT COUNT(*) FROM failed_attachments"), 0);
}

TEST_F(ImsgUploadAttachments, BooksEveryOutcomeOfAReply) {
  auto api = api_client();
  std::vector<AttachmentUploadItem> items{item(1), item(2), item(3), item(4), item(5)};
  // E already queued with two retries.
  FailedAttachmentRow e;
  e.attachment_id = 5;
  e.message_id = 50;
  e.chat_id = "chat";
  e.file_path = items[4].file_path;
  e.filename = items[4].filename;
  ASSERT_TRUE(store_db_->save_failed({&e, 1}));
  ASSERT_TRUE(store_db_->set_retry_count(5, 2));
  // The item was measured while its file existed; the upload meets a path that has since gone.
  // Item 3 is then neither reported as failed nor left as a row.
  fs::remove(items[2].file_path);
  ASSERT_TRUE(service_.set_media_upload_script({{"reject", {{"2", "unsupported"}}}, {"omit_s3_url", {4}}, {"leave_out", {5}}}));

  const auto failed = run(*api.upload, items);
  EXPECT_EQ(failed, (std::vector<std::int64_t>{2, 4, 5}));
  EXPECT_EQ(row(1), "none");
  EXPECT_EQ(row(2), "failed|1|unsupported");
  EXPECT_EQ(row(3), "none");
  EXPECT_EQ(row(4), "failed|1|server reported success but returned no s3_url");
  // The row began with two retries and ends with one, so a new upload restarts the count instead
  // of raising it to three. An id left out of the reply is booked like one that came without an
  // s3_url.
  EXPECT_EQ(row(5), "failed|1|server reported success but returned no s3_url");
  std::vector<std::string> staged;
  // Directory order is unspecified, hence the sort. Only the three failed items have a copy here,
  // named im_{id}_{filename}.
  for (const auto& f : fs::directory_iterator(retry_dir())) staged.push_back(f.path().filename().string());
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"im_2_f2.jpg", "im_4_f4.jpg", "im_5_f5.jpg"}));
  EXPECT_TRUE(dedup_.contains(1));
}

TEST_F(ImsgUploadAttachments, StreakCountsConsecutiveTransportLossesInStartOrder) {
  auto api = api_client();
  // 40 MiB each: one item a batch.
  const std::vector<AttachmentUploadItem> items{item(1, 40 * kAttachTestMiB), item(2, 40 * kAttachTestMiB), item(3, 40 * kAttachTestMiB),
                                                item(4, 40 * kAttachTestMiB)};
  ASSERT_TRUE(service_.set_media_upload_script({{"drop_batch_with", {1, 2, 4}}}));
  std::uint32_t streak = 0;
  const auto failed = run(*api.upload, items, &streak);
  // Batches 1 and 2 are lost, 3 gets through, 4 is lost. The result is neither the total of losses
  // (3) nor the run at the end (1), but the two adjacent ones.
  EXPECT_EQ(streak, 2u);
  EXPECT_EQ(failed, (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(row(3), "none");
  // A lost connection leaves the retry count at 0, unlike a rejection in a reply, which makes it
  // 1. Only the first nine characters are compared, which leaves the transport's error text open.
  EXPECT_EQ(row(1).substr(0, 9), "failed|0|");
}

TEST_F(ImsgUploadAttachments, CancelledBeforeTheCallSendsNothingAndKeepsItemsPending) {
  test::LogCapture logs;
  auto api = api_client();
  const std::vector<AttachmentUploadItem> items{item(1), item(2)};
  runtime::CancellationToken token;
  token.cancel();
  EXPECT_TRUE(run(*api.upload, items, nullptr, token).empty());
  EXPECT_TRUE(media_posts().empty());
  // The items are on record although no batch was sent, so a cancelled run loses none of them, and
  // none counts as failed.
  EXPECT_EQ(row(1), "pending|0|");
  EXPECT_EQ(row(2), "pending|0|");
  EXPECT_NE(logs.find("Upload completed", "upload_timing"), nullptr);
  EXPECT_NE(logs.find("upload_attachments: cancelled — stopping new batch dispatch"), nullptr);
}

TEST_F(ImsgUploadAttachments, ASignOutStopsTheDispatchAndKeepsEveryItemQueued) {
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.upload->tokens);
  // The session is cleared as a token is asked for, so a batch finds itself signed out at that
  // point and posts nothing.
  tokens->on_token = [this](std::size_t) { session_->clear(); };
  api.upload->tokens = tokens;
  // 40 MiB each: twelve batches, of which at most five can start before the first one ends.
  std::vector<AttachmentUploadItem> items;
  for (std::int64_t id = 1; id <= 12; ++id) items.push_back(item(id, 40 * kAttachTestMiB));
  std::uint32_t streak = 0;
  transfer::SessionLoss signed_out;
  // Called directly because run() has no parameter for the SessionLoss.
  const auto failed =
      api.upload->upload_attachments(items, "/backup", nullptr, nullptr, *store_db_, dedup_, {}, streak, &signed_out);
  ASSERT_TRUE(signed_out.error().has_value());
  EXPECT_EQ(*signed_out.error(),
            error::AppError::auth(error::codes::auth_no_session, "ensure_valid_token: No active session"));
  EXPECT_LE(tokens->asked(), 5u);
  // One item a batch and one token request a batch make the two numbers equal. The batches that
  // never started keep their pending rows.
  EXPECT_EQ(failed.size(), tokens->asked());
  EXPECT_TRUE(media_posts().empty());
  for (std::int64_t id = 1; id <= 12; ++id) {
    const std::string r = row(id);
    const bool tried = std::find(failed.begin(), failed.end(), id) != failed.end();
    EXPECT_EQ(r, tried ? "failed|0|ensure_valid_token: No active session" : "pending|0|") << id;
  }
}

TEST_F(ImsgUploadAttachments, ABatchHoldsOneFileOpenWhileItIsSent) {
  auto api = api_client();
  std::vector<AttachmentUploadItem> items;
  for (std::int64_t id = 1; id <= 1000; ++id) items.push_back(item(id));
  // Held answers keep five batches of 180 in flight at once.
  ASSERT_TRUE(service_.push_fault("POST imessages/media_upload/windows", {{"delay_ms", 300}, {"times", 6}}));
  // Measured after the files and the client are made, so the difference shows what the run itself
  // opens.
  const long before = test::open_descriptor_count();
  test::DescriptorPeak peak;
  EXPECT_TRUE(run(*api.upload, items).empty());
  const long most = peak.stop();
  // 1000 = 5 × 180 + 100, hence six posts.
  EXPECT_EQ(media_posts().size(), 6u);
  EXPECT_EQ(dedup_.size(), 1000u);
  // A descriptor per file would be 900 at once; a part's file is open only while it is sent.
  EXPECT_LE(most - before, 30) << "before " << before << ", peak " << most;
}

}  // namespace
}  // namespace qm::imessage
