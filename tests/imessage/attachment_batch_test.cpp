/*
 * Tests how message attachments are uploaded in batches, using real files and a local HTTP test
 * service. Items are first planned into batches by size and count, then a batch is sent as one
 * multipart form, and the reply is digested so that each attachment can be classified as uploaded,
 * rejected or missing. send_attachment_batch covers a single request; attachment_batch_task adds
 * the permit, the token refresh with its one retry, and stopping. The tests also read the shared
 * throughput counters, whose in-flight figures must be back at zero once a batch ends, whether it
 * succeeded, failed or was stopped.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imessage/attachment_batches.h"
#include "imessage/media_reply.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"

namespace qm::imessage {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Gives the digest in lower-case hex, the form the test service reports for each file part, so
// equal strings mean that the uploaded bytes equal those on disk.
std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Watches the token calls of one batch task.
class SpyTokens final : public transfer::TokenAccess {
 public:
  explicit SpyTokens(std::shared_ptr<transfer::TokenAccess> inner) : inner_(std::move(inner)) {}
  std::expected<std::string, error::AuthError> ensure_valid_token() override { return inner_->ensure_valid_token(); }
  std::expected<auth::TokenSession, error::AuthError> refresh_locked(std::optional<std::string> rejected,
                                                                     bool force) override {
    // The token is noted before the call is passed on, because the next line moves it away. A call
    // without a token is noted as an empty string.
    refreshed.push_back(rejected.value_or(""));
    return inner_->refresh_locked(std::move(rejected), force);
  }
  std::expected<auth::TokenSession, error::AuthError> force_refresh_token(
      std::optional<std::string> rejected) override {
    // Kept in a separate list from refresh_locked, so a test can tell a first refusal from a
    // second one.
    forced.push_back(rejected.value_or(""));
    return inner_->force_refresh_token(std::move(rejected));
  }

  std::vector<std::string> refreshed;
  std::vector<std::string> forced;

 private:
  std::shared_ptr<transfer::TokenAccess> inner_;
};

class AttachmentBatch : public test::ServiceTest {
 protected:
  std::filesystem::path file(const std::string& name, std::size_t size, char fill = 'x') {
    const auto path = scratch_.path() / name;
    // The stream is a temporary and closes at the end of the statement, so the full size is on
    // disk when the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }
  // A sparse file of `size` bytes (nothing is written).
  std::filesystem::path sparse(const std::string& name, std::uint64_t size) {
    const auto path = scratch_.path() / name;
    std::ofstream(path, std::ios::binary).close();
    // Growing the file this way makes it read as zeros, which lets the tests use files of 64 or 90
    // MiB cheaply.
    std::filesystem::resize_file(path, size);
    return path;
  }
  // The other ids are derived from the attachment id: item 4 gets message 40 and "chat4". The
  // pending-row test depends on these values.
  static AttachmentUploadItem item(std::int64_t id, const std::filesystem::path& path, std::string filename,
                                   std::optional<std::string> mime = std::nullopt) {
    AttachmentUploadItem it;
    it.attachment_id = id;
    it.message_id = id * 10;
    it.chat_id = "chat" + std::to_string(id);
    it.file_path = path.string();
    it.filename = std::move(filename);
    it.mime_type = std::move(mime);
    return it;
  }
  std::string url() const { return service_.url("imessages/media_upload/windows"); }

  // Runs one batch task to its end on the calling thread. The default stop_token has no stop
  // source, so a task started here cannot be stopped; the last test in the file covers stopping.
  std::optional<BatchOutcome> run_task(std::vector<AttachmentUploadItem> items, transfer::TokenAccess& tokens) {
    std::counting_semaphore<> permits(5);
    auto outcome = attachment_batch_task(url(), std::move(items), http_, tokens, counters_,
                                         transfer::BatchPermit::acquire(permits), std::stop_token{});
    EXPECT_TRUE(permits.try_acquire_for(0ms)) << "the permit was not given back";
    return outcome;
  }

  void SetUp() override {
    ServiceTest::SetUp();
    // Each test gets its own fixture object and so a new spy with empty lists. The spy passes its
    // calls on to the real session access, so refreshes still reach the test service.
    spy_ = std::make_unique<SpyTokens>(std::make_shared<transfer::SessionTokenAccess>(auth_, session_));
  }

  std::shared_ptr<transfer::ThroughputCounters> counters_ = transfer::ThroughputCounters::create();
  std::unique_ptr<SpyTokens> spy_;
};

TEST_F(AttachmentBatch, Send) {
  const auto a = file("a.jpg", 1'000, 'a');
  const auto b = file("b.bin", 2'000, 'b');
  const auto c = file("c.png", 3'000, 'c');
  const auto d = file("d.png", 4'000, 'd');
  // Each item has its own difficulty: an extension that differs from the file's, a name with no
  // extension or type, a file that is about to vanish, and a name and type holding quotes or line
  // breaks. The ids are out of numeric order to show that the batch keeps the order it was given.
  std::vector<AttachmentUploadItem> items = {
      item(30, a, "IMG_1.jpeg", "image/jpeg"),
      item(10, b, "notes"),
      item(20, c, "gone.png", "image/png"),
      item(5, d, "say \"hi\"\n.png", "image/png\r\nX-Injected: 1"),
  };
  items[0].latitude = 12.25;
  items[0].longitude = -122.0;
  std::vector<const AttachmentUploadItem*> refs;
  for (const auto& it : items) refs.push_back(&it);
  // The planner still sees all four files here and puts them into one batch, so the loss of the
  // third can only come to light while sending.
  ASSERT_EQ(plan_attachment_batches(refs, kAttachmentBatchBytes, kAttachmentBatchItems).size(), 1u);
  std::filesystem::remove(c);  // gone between planning and sending

  test::LogCapture cap;
  cap.set_filter("debug");
  const auto reply = send_attachment_batch(url(), first_token_, items, *http_, *counters_);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();

  const auto posts = requests_to("/imessages/media_upload/windows", "POST");
  ASSERT_EQ(posts.size(), 1u);
  // The line break in the type of item 5 must not turn the text after it into a header of the
  // request.
  EXPECT_FALSE(posts[0]["headers"].contains("x-injected"));
  const Json& parts = posts[0]["parts"];
  // Three files are left and each gives five parts, so 15 in all. The missing item leaves no parts
  // behind.
  ASSERT_EQ(parts.size(), 15u);
  const std::vector<std::string> names = {"files", "attachment_ids", "filenames", "latitudes", "longitudes"};
  // The parts come item by item, not grouped by field: part 7, for example, is 7 % 5 = 2, the file
  // name of the second item.
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i]["name"], names[i % 5]) << i;

  struct Expect {
    std::int64_t id;
    std::filesystem::path path;
    std::string name;
    std::string type;
    std::string lat, lon;
  };
  // The file on disk decides the extension, so "IMG_1.jpeg" stored as a.jpg is sent as
  // "IMG_1.jpg", and "notes" gains ".bin". A type that is absent or refused becomes
  // application/octet-stream. Missing coordinates are sent as empty values, which keeps five parts
  // for each item, and -122.0 is written without decimals.
  const std::vector<Expect> expected = {{30, a, "IMG_1.jpg", "image/jpeg", "12.25", "-122"},
                                        {10, b, "notes.bin", "application/octet-stream", "", ""},
                                        {5, d, "say \"hi\"\n.png", "application/octet-stream", "", ""}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    // Returns the j-th of the five parts of item k; for k = 2 and j = 0 that is part 10.
    auto part = [&](std::size_t j) -> const Json& { return parts[k * 5 + j]; };
    EXPECT_EQ(part(0)["content_type"], expected[k].type);
    EXPECT_EQ(part(0)["length"], std::filesystem::file_size(expected[k].path));
    // The digest is taken from the bytes that arrived, so it also catches content mixed up between
    // files of a batch.
    EXPECT_EQ(part(0)["sha256"], sha256_of_file(expected[k].path));
    EXPECT_EQ(part(1)["value"], std::to_string(expected[k].id));
    EXPECT_EQ(part(2)["value"], expected[k].name);
    EXPECT_EQ(part(3)["value"], expected[k].lat);
    EXPECT_EQ(part(4)["value"], expected[k].lon);
  }
  EXPECT_EQ(parts[0]["filename"], "IMG_1.jpg");
  EXPECT_EQ(parts[5]["filename"], "notes.bin");
  // The quote and the line feed of D's name are escaped in the part head; the stand-in refuses a form
  // whose part heads hold anything but Content-Disposition and Content-Type, so none was injected.
  EXPECT_EQ(parts[10]["filename"], "say %22hi%22%0A.png");

  const auto* gone =
      cap.find("iMessage media_upload: file gone from disk — skipping; entry will be pruned from failed_store");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->target, "im_diag");
  EXPECT_EQ(gone->field("attachment_id"), "20");
  const auto* refused = cap.find("iMessage media_upload: content type refused; sending as application/octet-stream");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->field("attachment_id"), "5");
  // The log keeps the refused type as it was given, although the form is sent with the
  // replacement.
  EXPECT_EQ(refused->field("mime"), "image/png\r\nX-Injected: 1");
  const auto queued = cap.find_all("iMessage media_upload: queued part");
  ASSERT_EQ(queued.size(), 3u);
  // The log tells a type that was never given from one that was, even though both may be sent as
  // application/octet-stream.
  EXPECT_EQ(queued[1].field("mime"), "(unset)");
  const auto* sending = cap.find("iMessage media_upload: sending batch", "im_diag");
  ASSERT_NE(sending, nullptr);
  EXPECT_EQ(sending->field("items"), "3");
  EXPECT_EQ(sending->field("skipped_missing"), "1");
  // 1,000 + 2,000 + 4,000: the 3,000 bytes of the missing file are not counted.
  EXPECT_EQ(sending->field("total_bytes"), "7000");
  EXPECT_EQ(sending->field("min_id"), "30");  // the first and last included, not the smallest and largest
  EXPECT_EQ(sending->field("max_id"), "5");
  const auto* ids = cap.find("iMessage media_upload: full attachment id list for batch");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->field("attachment_ids"), "[30, 10, 5]");
  EXPECT_NE(cap.find("iMessage media_upload: server response", "im_diag"), nullptr);

  ASSERT_FALSE(reply->errors.empty());
  // The sender adds the missing file to the errors of the reply itself, after those of the server,
  // so the caller finds an outcome for each item it passed in.
  EXPECT_EQ(reply->errors.back().attachment_id, 20);
  EXPECT_EQ(reply->errors.back().error, "file missing on disk (temp dir cleared)");
  // The digest splits the reply into failures and uploaded URLs by attachment id, and the
  // classifier looks an id up in both. The fixed error text is what turns item 20 into FileMissing
  // and not into a plain rejection.
  const MediaUploadDigest digest = digest_media_upload_response(*reply);
  EXPECT_EQ(classify_attachment_outcome(20, digest.failures, digest.uploaded), AttachmentOutcome::FileMissing());
  for (const std::int64_t id : {30, 10, 5}) {
    EXPECT_EQ(classify_attachment_outcome(id, digest.failures, digest.uploaded), AttachmentOutcome::Uploaded()) << id;
  }
  // Counts file content only; the part heads and the text fields of the form are not included.
  EXPECT_EQ(counters_->bytes_sent.load(), 7'000u);
  EXPECT_EQ(counters_->in_flight_bytes.load(), 0u);
  EXPECT_EQ(counters_->active_requests.load(), 0u);
}

TEST_F(AttachmentBatch, StandInRepliesAsScripted) {
  // The script makes the service refuse attachment 2 with a reason and report success for 3
  // without a storage URL, while 1 goes through as usual.
  ASSERT_TRUE(service_.set_media_upload_script({{"reject", {{"2", "too large"}}}, {"omit_s3_url", {3}}}));
  const std::vector<AttachmentUploadItem> items = {item(1, file("1.jpg", 10), "1.jpg"), item(2, file("2.jpg", 20), "2.jpg"),
                                                   item(3, file("3.jpg", 30), "3.jpg")};
  const auto first = send_attachment_batch(url(), first_token_, items, *http_, *counters_);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const MediaUploadDigest digest = digest_media_upload_response(*first);
  EXPECT_EQ(classify_attachment_outcome(1, digest.failures, digest.uploaded), AttachmentOutcome::Uploaded());
  EXPECT_EQ(classify_attachment_outcome(2, digest.failures, digest.uploaded), AttachmentOutcome::Rejected("too large"));
  // A success without a URL is treated as a rejection, since there is no stored file to point to.
  EXPECT_EQ(classify_attachment_outcome(3, digest.failures, digest.uploaded),
            AttachmentOutcome::Rejected("server reported success but returned no s3_url"));

  // A repeated id keeps its storage URL.
  const auto again = send_attachment_batch(url(), first_token_, std::span(items.data(), 1), *http_, *counters_);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->results.size(), 1u);
  // The second reply must name the URL of the first upload. The service counts two uploads for the
  // id, so the file was sent again and not skipped on the client side.
  EXPECT_EQ(again->results[0].s3_url, digest.uploaded.at(1));
  const Json stored = service_.media_uploads()["stored"][kEmail]["1"];
  EXPECT_EQ(stored["uploads"], 2);
  EXPECT_EQ(stored["sha256"], sha256_of_file(items[0].file_path));
}

TEST_F(AttachmentBatch, AllMissingMakesNoRequest) {
  // One file is missing from a folder that exists, the other sits in a folder that does not. Both
  // count as missing.
  const std::vector<AttachmentUploadItem> items = {item(1, scratch_.path() / "nope.jpg", "nope.jpg"),
                                                   item(2, scratch_.path() / "no" / "dir.jpg", "dir.jpg")};
  const auto reply = send_attachment_batch(url(), first_token_, items, *http_, *counters_);
  // This is a reply and not an error, even though no request was made. The sender builds it
  // locally with one error for each item, so the caller can classify the items in the usual way.
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_TRUE(requests_to("/imessages/media_upload/windows").empty());
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->message, "All files in batch missing on disk");
  EXPECT_TRUE(reply->results.empty());
  ASSERT_EQ(reply->errors.size(), 2u);
  const MediaUploadDigest digest = digest_media_upload_response(*reply);
  for (const std::int64_t id : {1, 2}) {
    EXPECT_EQ(classify_attachment_outcome(id, digest.failures, digest.uploaded), AttachmentOutcome::FileMissing());
  }
  EXPECT_EQ(counters_->active_requests.load(), 0u);
}

TEST_F(AttachmentBatch, ReadFailuresOtherThanMissingFailTheBatch) {
  const auto dir = scratch_.path() / "folder.jpg";
  // A folder exists at the path, so the item is not missing, yet it cannot be read as a file. Such
  // a failure ends the whole batch, unlike a missing file, which is skipped.
  std::filesystem::create_directory(dir);
  const auto ok = file("ok.jpg", 10);
  const auto reply = send_attachment_batch(
      url(), first_token_, std::vector{item(1, ok, "ok.jpg"), item(2, dir, "folder.jpg")}, *http_, *counters_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), error::AppError::make(error::ErrorKind::Io, "io.unspecified",
                                                 "Read attachment folder.jpg: not a regular file"));
  // The readable first item is not sent either: the failure comes before any request goes out.
  EXPECT_TRUE(requests_to("/imessages/media_upload/windows").empty());
  EXPECT_EQ(counters_->in_flight_bytes.load(), 0u);
}

TEST_F(AttachmentBatch, Auth) {
  const auto a = file("a.jpg", 500);
  {
    SCOPED_TRACE("401, then 200");
    // The fault answers one request with 401, and the retry then gets the normal reply.
    ASSERT_TRUE(service_.push_fault("POST imessages/media_upload/windows",
                                    {{"status", 401}, {"body", {{"detail", "Token expired"}}}}));
    test::LogCapture cap;
    const auto outcome = run_task({item(7, a, "a.jpg")}, *spy_);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->items.size(), 1u);
    EXPECT_EQ(outcome->items[0].attachment_id, 7);
    ASSERT_TRUE(outcome->result.has_value()) << outcome->result.error().display();
    EXPECT_TRUE(outcome->result->success);
    EXPECT_EQ(cap.count("attachment batch hit 401 — forcing token refresh and retrying once"), 1u);
    const auto posts = requests_to("/imessages/media_upload/windows", "POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(bearer(posts[0]), first_token_);
    // The retry must carry the token the session holds after the refresh, not the one that was
    // refused.
    EXPECT_EQ(bearer(posts[1]), session_->get()->access_token);
    EXPECT_NE(bearer(posts[1]), first_token_);
    EXPECT_EQ(requests_to("/v2/users/refresh", "POST").size(), 1u);
    // The refused token is passed to the refresh. Nothing is forced, because the second attempt
    // succeeds.
    EXPECT_EQ(spy_->refreshed, std::vector<std::string>{first_token_});
    EXPECT_TRUE(spy_->forced.empty());
  }
  {
    SCOPED_TRACE("401 twice");
    // A new sign-in: the refresh just made would otherwise vouch for the token this case starts with.
    sign_in_afresh();
    // A new spy starts with empty lists, so the calls of the first case do not count here.
    spy_ = std::make_unique<SpyTokens>(std::make_shared<transfer::SessionTokenAccess>(auth_, session_));
    const std::string sent = first_token_;
    // With times set to 2 the fault refuses both the first request and its retry.
    ASSERT_TRUE(service_.push_fault("POST imessages/media_upload/windows",
                                    {{"status", 401}, {"body", {{"detail", "Token expired"}}}, {"times", 2}}));
    const auto outcome = run_task({item(7, a, "a.jpg")}, *spy_);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->result.has_value());
    const error::AppError& e = outcome->result.error();
    // After the second 401 the task gives up and returns the error; it does not try a third time.
    EXPECT_EQ(e.code, "net.http_401");
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.endpoint, "imessages/media_upload");
    const auto posts = requests_to("/imessages/media_upload/windows", "POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(spy_->refreshed, std::vector<std::string>{sent});
    // The token refused the second time, which the refresh had just handed out.
    ASSERT_EQ(spy_->forced.size(), 1u);
    // The second refusal goes through force_refresh_token, with the token of the retry and not the
    // one first sent.
    EXPECT_EQ(spy_->forced[0], bearer(posts[1]));
    EXPECT_NE(spy_->forced[0], sent);
  }
}

TEST_F(AttachmentBatch, Status) {
  const auto a = file("a.jpg", 700);
  struct Case {
    const char* name;
    Json fault;
    std::size_t requests;
    std::optional<error::AppError> error;  // nothing: a reply
  };
  // The 502 and the 403 are returned after one request. The 500 counts as a refused token because
  // its body says "Unauthorized", so it is retried, and the retry succeeds as the fault applies
  // once. The last case is a good status whose result lacks attachment_id, which gives a parse
  // error that quotes the body.
  const std::vector<Case> cases = {
      {"502",
       {{"status", 502}, {"body", "upstream"}, {"content_type", "text/plain"}},
       1,
       error::AppError::network("net.http_5xx", "Attachment batch HTTP 502 Bad Gateway: upstream", 502,
                                "imessages/media_upload")},
      {"403",
       {{"status", 403}, {"body", "no"}, {"content_type", "text/plain"}},
       1,
       error::AppError::network("net.http_403", "Attachment batch HTTP 403 Forbidden: no", 403,
                                "imessages/media_upload")},
      {"500 naming Unauthorized gets the refresh",
       {{"status", 500}, {"body", "proxy: Unauthorized"}, {"content_type", "text/plain"}},
       2,
       std::nullopt},
      {"2xx that does not read",
       {{"status", 200}, {"body", R"({"results":[{"success":true}]})"}, {"content_type", "application/json"}},
       1,
       error::AppError::parse(
           R"(Media upload response: missing field `attachment_id` — body: {"results":[{"success":true}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the request log here makes the count below belong to this case alone.
    ASSERT_TRUE(service_.clear_requests());
    ASSERT_TRUE(service_.push_fault("POST imessages/media_upload/windows", c.fault));
    test::LogCapture cap;
    const auto outcome = run_task({item(3, a, "a.jpg")}, *spy_);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(requests_to("/imessages/media_upload/windows", "POST").size(), c.requests);
    if (!c.error) {
      EXPECT_TRUE(outcome->result.has_value());
      continue;
    }
    ASSERT_FALSE(outcome->result.has_value());
    EXPECT_EQ(outcome->result.error(), *c.error);
    // The warning belongs to a bad HTTP status, so the parse case, whose status is 200, is left
    // out. The log names the full path of the request, while the endpoint in the error has no
    // platform part.
    if (c.error->kind == error::ErrorKind::Network) {
      const auto* warn =
          cap.find("iMessage media_upload: server returned non-success status", "upload::upload_service");
      ASSERT_NE(warn, nullptr);
      EXPECT_EQ(warn->field("method"), "POST");
      EXPECT_EQ(warn->field("endpoint"), "/imessages/media_upload/windows");
      EXPECT_EQ(warn->field("items_in_batch"), "1");
      EXPECT_EQ(warn->field("bytes_in_batch"), "700");
    }
  }
}

TEST_F(AttachmentBatch, Plan) {
  {
    SCOPED_TRACE("200 small files");
    std::vector<AttachmentUploadItem> items;
    for (int i = 0; i < 200; ++i) items.push_back(item(i, file("s" + std::to_string(i), 3), "s"));
    std::vector<const AttachmentUploadItem*> refs;
    for (const auto& it : items) refs.push_back(&it);
    const auto batches = plan_attachment_batches(refs, kAttachmentBatchBytes, kAttachmentBatchItems);
    // The files hold 600 bytes together, so the size limit plays no part and the item limit splits
    // them: 180 in the first batch, 20 in the second, which starts with id 180.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 180u);
    EXPECT_EQ(batches[1].size(), 20u);
    EXPECT_EQ(batches[1].front()->attachment_id, 180);
  }
  // Makes one file for each size, plans them and returns how many items each batch got. With
  // vanish_first, the first file is deleted before planning.
  auto sizes_of = [&](std::vector<std::uint64_t> sizes, bool vanish_first = false) {
    std::vector<AttachmentUploadItem> items;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      items.push_back(item(static_cast<std::int64_t>(i), sparse("p" + std::to_string(i), sizes[i]), "p"));
    }
    if (vanish_first) std::filesystem::remove(items[0].file_path);
    std::vector<const AttachmentUploadItem*> refs;
    for (const auto& it : items) refs.push_back(&it);
    std::vector<std::size_t> shape;
    for (const auto& b : plan_attachment_batches(refs, kAttachmentBatchBytes, kAttachmentBatchItems)) {
      shape.push_back(b.size());
    }
    return shape;
  };
  // The three sizes add up to 73,400,320 bytes, which is 70 MiB. A batch may reach the limit
  // exactly; one more byte, as in the next check, starts a new batch.
  EXPECT_EQ(sizes_of({24'466'773, 24'466'773, 24'466'774}), (std::vector<std::size_t>{3}));  // exactly the cap
  EXPECT_EQ(sizes_of({24'466'773, 24'466'773, 24'466'774, 1}), (std::vector<std::size_t>{3, 1}));
  // A file of 90 MiB is over the limit by itself. It is still planned, in a batch of its own, and
  // neither small file joins it.
  EXPECT_EQ(sizes_of({10, 90ull * 1024 * 1024, 10}), (std::vector<std::size_t>{1, 1, 1}));
  test::LogCapture cap;
  // At trace level even the least important line would be caught, so the empty capture further
  // down means nothing was logged. The two files there are each as large as the limit and would
  // need two batches; with the first one gone and counted as 0 bytes, both items fit into one.
  cap.set_filter("trace");
  // A vanished file counts 0 bytes, with no log line.
  EXPECT_EQ(sizes_of({kAttachmentBatchBytes, kAttachmentBatchBytes}, true), (std::vector<std::size_t>{2}));
  EXPECT_EQ(cap.size(), 0u);
  EXPECT_TRUE(transfer::plan_batches({}, 10, 10).empty());
  // UINT64_MAX - 1 plus 5 wraps round to 3 in 64 bits. A planner that compared the plain sum with
  // the limit would put both into one batch, so two batches show that it guards against the
  // overflow.
  const std::vector<std::uint64_t> near_max = {UINT64_MAX - 1, 5};
  EXPECT_EQ(transfer::plan_batches(near_max, UINT64_MAX, 10).size(), 2u);
}

TEST_F(AttachmentBatch, UploadFileNameAndPendingRows) {
  struct Case {
    const char* name;
    const char* path;
    const char* fallback;
    const char* want;
  };
  // The result is the stem of the name with the extension of the path in lower case, and the
  // name's own extension serves when the path has none, as in "Report.PDF". A folder in the name
  // is cut off, also with backslashes. In ".hidden" the leading dot does not start an extension,
  // and "a.b.c" loses just its last part. A name with no usable stem, such as "..", takes the
  // fallback, giving "3.png".
  for (const Case& c : std::vector<Case>{
           {"voice memo.m4a", "/s/77_voice memo.m4a", "77", "voice memo.m4a"},
           {".hidden", "/x/42.GIF", "42", ".hidden.gif"},
           {"IMG_9.jpeg", "/x/abc", "9", "IMG_9.jpeg"},
           {"a.b.c", "/x/f.TIFF", "1", "a.b.tiff"},
           {"..", "/x/y.PNG", "3", "3.png"},
           {"C:\\Users\\me\\IMG.HEIC", "/x/IMG_optimized.jpg", "5", "IMG.jpg"},
           {"IMG_0001.HEIC", "C:/tmp/IMG_0001_optimized.JPG", "17", "IMG_0001.jpg"},
           {"", "C:/tmp/17", "17", "17"},
           {"photo", "C:/tmp/17.PNG", "17", "photo.png"},
           {"Report.PDF", "/x/noext", "8", "Report.pdf"},
       }) {
    EXPECT_EQ(transfer::upload_file_name(c.name, c.path, c.fallback), c.want) << c.name << " | " << c.path;
  }

  AttachmentUploadItem it = item(4, "/staged/4.jpg", "IMG_4.jpg", "image/jpeg");
  it.latitude = 48.0;
  const std::vector<const AttachmentUploadItem*> refs = {&it};
  // Turns items about to be sent into rows in the form of failed ones, with no retries and no
  // error text yet. The longitude stays unset here, which shows that one coordinate is carried
  // over without the other.
  const auto rows = pending_rows_for_items(refs, "/backups/phone");
  ASSERT_EQ(rows.size(), 1u);
  FailedAttachmentRow want;
  want.attachment_id = 4;
  want.message_id = 40;
  want.chat_id = "chat4";
  want.file_path = "/staged/4.jpg";
  want.filename = "IMG_4.jpg";
  want.mime_type = "image/jpeg";
  want.retry_count = 0;
  want.error_message = "";
  want.backup_path = "/backups/phone";
  want.latitude = 48.0;
  EXPECT_EQ(rows[0], want);

  const std::vector<AttachmentUploadItem> items = {item(1, "/a", "a"), item(2, "/b", "b"), item(3, "/c", "c")};
  // Leaves out the items whose id is in the set and keeps the order of the rest.
  const auto kept = skip_cached_uploads(items, AttachmentIdSet{2});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->attachment_id, 1);
  EXPECT_EQ(kept[1]->attachment_id, 3);
}

TEST_F(AttachmentBatch, FileThatShrinksWhileSentFailsTheBatch) {
  // At 512 KiB per second, 64 MiB would take about two minutes, which leaves ample time to cut the
  // file while it is being sent.
  ASSERT_TRUE(service_.set_media_upload_script({{"throttle_bytes_per_s", 512 * 1024}}));
  const auto big = sparse("shrinks.mov", 64ull * 1024 * 1024);
  // The outer optional tells whether the thread has stored a result; the inner one holds the reply
  // or the error.
  std::optional<error::Result<MediaUploadResponse>> reply;
  std::jthread sender([&] {
    reply = send_attachment_batch(url(), first_token_, std::vector{item(9, big, "shrinks.mov")}, *http_, *counters_);
  });
  // Waits up to 30 seconds, 3,000 steps of 10 ms, until 2 MiB have been counted as sent.
  for (int i = 0; i < 3000 && counters_->bytes_sent.load() < 2 * 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
  // The file is cut to 1 MiB, less than what has already been read, so the next read finds the end
  // of the file too early.
  std::filesystem::resize_file(big, 1024 * 1024);
  // The join has to come before reply is read, because the thread writes it without a lock.
  sender.join();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error().kind, error::ErrorKind::Io);
  EXPECT_TRUE(reply->error().message.starts_with("Read attachment shrinks.mov: file ended after "))
      << reply->error().message;
  EXPECT_EQ(counters_->in_flight_bytes.load(), 0u);
}

TEST_F(AttachmentBatch, StoppingATaskAbortsItsTransfer) {
  ASSERT_TRUE(service_.set_media_upload_script({{"throttle_bytes_per_s", 512 * 1024}}));
  const auto big = sparse("big.bin", 64ull * 1024 * 1024);
  // With a single permit, the try_acquire at the end can succeed only if the stopped task gave it
  // back.
  std::counting_semaphore<> permits(1);
  // An outer value means the task returned; an empty inner value means it was stopped and has no
  // outcome to report.
  std::optional<std::optional<BatchOutcome>> finished;
  // A jthread passes its own stop token to a function that accepts one, so request_stop below
  // reaches the running transfer. The thread is declared after the variables it refers to, so on
  // an early return it is stopped and joined before they are destroyed.
  std::jthread task([&](std::stop_token stop) {
    finished = attachment_batch_task(url(), {item(9, big, "big.bin")}, http_, *spy_, counters_,
                                     transfer::BatchPermit::acquire(permits), stop);
  });
  // Wait until the transfer is well under way.
  for (int i = 0; i < 3000 && counters_->bytes_sent.load() < 2 * 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
  // If the wait ran out of time the test ends here, since stopping a transfer that has barely
  // begun would prove nothing.
  ASSERT_GE(counters_->bytes_sent.load(), 2u * 1024 * 1024);
  EXPECT_GT(counters_->in_flight_bytes.load(), 0u);
  task.request_stop();
  task.join();
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->has_value());  // no result
  EXPECT_EQ(counters_->in_flight_bytes.load(), 0u);
  EXPECT_EQ(counters_->active_requests.load(), 0u);
  // Less than the whole file was sent, so the task ended because of the stop and not because the
  // upload was done.
  EXPECT_LT(counters_->bytes_sent.load(), 64u * 1024 * 1024);
  EXPECT_TRUE(permits.try_acquire());
}

}  // namespace
}  // namespace qm::imessage
