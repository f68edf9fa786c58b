/*
 * Tests WhatsApp media upload from cutting files into batches, through the multipart POST and its
 * reply, to the retry queue kept in SQLite. The first cases call single stages directly, such as
 * batch_media_items, post_media_upload and apply_media_upload_result; later ones run upload_media
 * and retry_failed against a scripted test service. Results are judged by the service's request
 * log, the rows of wa_failed_media, captured logs and emitted events. The failed store and the set
 * of uploaded keys tie the stages together, and that set grows across calls within one test.
 * Faults and scripts must be set before the upload they are meant for.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/latest_value.h"
#include "support/fake_env.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"
#include "support/upload_builders.h"
#include "sync/api_client.h"
#include "time/clock.h"
#include "whatsapp/wa_sync_service.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kWaMediaPath = "/whatsapp/media_upload";
// The byte cap is 26'214'400, so half of it is 13'107'200 and this is one byte more: two such
// files make 26'214'402 and overflow a batch. Tests use it to get one batch per item, which makes
// batch order equal item order.
constexpr std::uint64_t kOverHalfABatch = 13'107'201;  // two never share a batch

// The stand-in, a failed-media store of the test's own and the retry staging folder inside the test's
// folders.
class WaMediaUpload : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    // sized() creates its files in this folder, so it has to exist before a test asks for the
    // first one.
    fs::create_directories(files_dir());
    store_ = std::make_unique<WaFailedStore>(WaFailedStore::open(db().string()).value());
  }

  fs::path db() const { return temp_.root() / "cache" / "quillmere.db"; }
  fs::path files_dir() const { return temp_.root() / "files"; }

  WaMediaWorkItem file(const std::string& id, const std::string& name, std::string_view bytes = "data") {
    const auto path = scratch_.path() / name;
    std::ofstream(path) << bytes;
    return {id, "g@g.us", path.string(), name};
  }
  // `id`.jpg of `size` bytes (sparse) in files_dir().
  WaMediaWorkItem sized(const std::string& id, std::uint64_t size) {
    const auto path = files_dir() / (id + ".jpg");
    test::make_sparse_file(path, size);
    return {id, "g@g.us", path.string(), id + ".jpg"};
  }
  // Ids are the prefix plus a running number, s0, s1 and so on. A second call in the same test
  // needs another prefix, or its keys would already be in uploaded_ and the items would be
  // skipped.
  std::vector<WaMediaWorkItem> small_files(int n, const std::string& prefix = "s") {
    std::vector<WaMediaWorkItem> items;
    for (int i = 0; i < n; ++i) items.push_back(sized(prefix + std::to_string(i), 1));
    return items;
  }
  std::string token() { return session_->get()->access_token; }

  // "{retry_count}|{error_message}" of the row of `id`, or "none".
  std::string row(const std::string& id) {
    // Joining both columns into one string lets a single comparison check count and reason
    // together. "0|codec" is a row that exists with a count of zero, which is not the same as
    // "none".
    return test::query_text(db(), "SELECT retry_count || '|' || error_message FROM wa_failed_media WHERE message_id = '" +
                                      id + "'")
        .value_or("none");
  }
  std::vector<Json> media_posts() { return requests_to(kWaMediaPath, "POST"); }
  // An item is sent as four parts: the file, then its message id, chat and file name. Twelve parts
  // are therefore three items.
  static std::size_t items_in(const Json& post) { return post["parts"].size() / 4; }
  static std::uint64_t file_bytes(const Json& post) {
    std::uint64_t n = 0;
    for (const auto& part : post["parts"]) {
      // Just the file parts carry a filename; the three text parts of an item have null there and
      // must not add to the total, which is compared with the batch cap.
      if (!part["filename"].is_null()) n += part["length"].get<std::uint64_t>();
    }
    return n;
  }
  // Whether a logged media POST carried the item `id`.
  bool sent(const std::string& id) {
    for (const auto& post : media_posts()) {
      for (const auto& part : post["parts"]) {
        // The id is looked for in the message_ids part, so an item counts as sent even if the
        // service then rejected it, dropped the connection or left it out of the reply.
        if (part["name"] == "message_ids" && part["value"] == id) return true;
      }
    }
    return false;
  }

  // Declared before store_ on purpose: members are destroyed in reverse order, so the store goes
  // first and the folder that holds its database goes after it.
  test::TempFolder temp_;
  std::unique_ptr<WaFailedStore> store_;
  // Passed to upload_media and retry_failed as both input and output: keys found in it are not
  // sent again, and confirmed keys are added.
  WaMediaKeySet uploaded_;
};

TEST_F(WaMediaUpload, FilesAreCutByBytesAndCount) {
  test::ScratchDir scratch;
  const auto file_of = [&](const std::string& name, std::uintmax_t size) {
    const auto path = scratch.path() / name;
    // resize_file needs an existing file, so one byte is written first to create it.
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, size);  // sparse: no data written
    return WaMediaWorkItem{name, "g@g.us", path.string(), name};
  };
  // 12 MiB + 13 MiB is exactly the cap and fits; the next byte does not.
  const std::vector<WaMediaWorkItem> sized{file_of("a", 12'582'912), file_of("b", 13'631'488), file_of("c", 1)};
  // 12'582'912 + 13'631'488 = 26'214'400 fills the first batch to the last byte, so the one-byte
  // file opens a second batch. Items keep their order, and a batch is closed before the item that
  // would overflow it.
  const auto by_bytes = batch_media_items(sized);
  ASSERT_EQ(by_bytes.size(), 2u);
  EXPECT_EQ(by_bytes[0], (std::vector<WaMediaWorkItem>{sized[0], sized[1]}));
  EXPECT_EQ(by_bytes[1], (std::vector<WaMediaWorkItem>{sized[2]}));

  std::vector<WaMediaWorkItem> many;
  for (int i = 0; i < 401; ++i) many.push_back(file_of("s" + std::to_string(i), 1));
  many.push_back({"gone", "g@g.us", (scratch.path() / "missing").string(), "gone"});  // counts as 0 bytes
  // With 402 tiny items the count limit of 200 cuts before the byte limit does: 200, 200 and the
  // last two. Batching keeps the file that does not exist; dropping it is left to
  // post_media_upload.
  const auto by_count = batch_media_items(many);
  ASSERT_EQ(by_count.size(), 3u);
  EXPECT_EQ(by_count[0].size(), 200u);
  EXPECT_EQ(by_count[1].size(), 200u);
  EXPECT_EQ(by_count[2].size(), 2u);
  EXPECT_EQ(by_count[2].back().message_id, "gone");
  EXPECT_TRUE(batch_media_items({}).empty());
}

TEST_F(WaMediaUpload, PartsInOrderAndTheReplyRead) {
  test::LogCapture logs;
  auto api = api_client();
  // One reply covers three fates: m1 is confirmed, m2 is rejected with a reason, and m3 is sent
  // but named in neither list. The client returns the lists as they came and does not work out
  // what was left out.
  ASSERT_TRUE(service_.set_wa_media_upload_script(
      {{"fail", {{"m2|g@g.us", "codec"}}}, {"omit", Json::array({"m3|g@g.us"})}}));
  const std::vector<WaMediaWorkItem> items{file("m1", "VOICE.OPUS"), file("m2", "x.bin"),
                                           {"gone", "g@g.us", (scratch_.path() / "nowhere").string(), "n.jpg"},
                                           file("m3", "c.jpg")};
  // The vanished file is dropped and logged while the rest of the batch still goes out, so one
  // lost file does not fail its neighbours.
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
  // Three of the four items reach the wire, at four parts each. Index 4 is therefore the file part
  // of the second item, x.bin.
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_EQ(parts[0]["name"], "files");
  // The extension is sent in lower case while the stem keeps its capitals, and the content type
  // follows from that extension. The file name part at index 3 has to carry the same spelling.
  EXPECT_EQ(parts[0]["filename"], "VOICE.opus");
  EXPECT_EQ(parts[0]["content_type"], "audio/opus");
  EXPECT_EQ(parts[0]["length"], 4);
  EXPECT_EQ(parts[1]["value"], "m1");
  EXPECT_EQ(parts[2]["value"], "g@g.us");
  EXPECT_EQ(parts[3]["value"], "VOICE.opus");
  // An extension with no known media type is sent as the generic binary type and is not refused.
  EXPECT_EQ(parts[4]["content_type"], "application/octet-stream");
}

TEST_F(WaMediaUpload, NothingToSendAndStatusTexts) {
  auto api = api_client();
  const std::vector<WaMediaWorkItem> gone{{"g1", "g@g.us", (scratch_.path() / "a").string(), "a.jpg"},
                                          {"g2", "g@g.us", (scratch_.path() / "b").string(), "b.jpg"}};
  // When no file of the batch can be read, the call fails with an Io error before any request is
  // made, so an empty multipart body is never posted here.
  auto none = api.whatsapp->post_media_upload(gone, token());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(none.error().message, "WA media batch: all 2 files vanished between parse and upload");
  EXPECT_TRUE(requests_to("/whatsapp/media_upload").empty());

  const std::vector<WaMediaWorkItem> one{file("m1", "a.jpg")};
  // A pushed fault serves one request unless "times" says otherwise, so each of the three faults
  // in this test is used up by the call right after it.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 500}, {"body", "down"}}));
  auto broken = api.whatsapp->post_media_upload(one, token());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "WA media_upload HTTP 500: down");
  EXPECT_EQ(broken.error().endpoint, "whatsapp/media_upload");

  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 404}, {"body", "no"}}));
  auto missing = api.whatsapp->post_media_upload(one, token());
  ASSERT_FALSE(missing.has_value());
  // A 404 gets its own code and a hint about the deployment, unlike the plain status text of the
  // 500 above. Just the end of the message is compared, which leaves open what stands before the
  // path.
  EXPECT_EQ(missing.error().code, "net.http_404");
  EXPECT_TRUE(missing.error().message.ends_with(
      "/whatsapp/media_upload is not deployed on this server. Ask the backend team to confirm the WhatsApp "
      "/media_upload endpoint is live. Server response: no"))
      << missing.error().message;

  // A 200 status alone is no success: valid JSON of the wrong shape ends as a Parse error and not
  // as an empty reply.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 200}, {"body", "[]"}}));
  auto odd = api.whatsapp->post_media_upload(one, token());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(odd.error().message,
            "WA media_upload response parse: invalid type: array, expected the media upload reply as a JSON object");
}

TEST_F(WaMediaUpload, BatchRecoversFromOne401AndGivesUpOnTheSecond) {
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  // The wrapper goes around the client's own token source, so calls still get real tokens while
  // forced refreshes are counted.
  api.whatsapp->tokens = tokens;
  const std::vector<WaMediaWorkItem> one{file("m1", "a.jpg")};
  std::atomic<std::uint64_t> done{0};
  // send_media_batch publishes progress through this channel. The total of 3 is handed in by the
  // caller, so it stays 3 although the batch holds a single item.
  auto [tx, rx] = runtime::latest_value<transfer::MessageProgress>({0, 0});

  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 401}, {"body", {{"detail", "expired"}}}}));
  auto recovered = api.whatsapp->send_media_batch(one, {}, done, 3, &tx);
  // The return value has two layers: the outer one must hold a value before the inner upload
  // result, or its error, can be looked at.
  ASSERT_TRUE(recovered.has_value());
  ASSERT_TRUE(recovered->has_value()) << recovered->error().display();
  // The first POST got the 401 and the second went out after one forced refresh, so the caller
  // sees a plain success.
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
  // The 401 is answered with a single resend. The second 401 still forces a refresh, hence two
  // forced against two posts, but no third POST follows. The two posts of the first half are not
  // in this count.
  EXPECT_EQ(requests_to("/whatsapp/media_upload", "POST").size(), 2u);
  EXPECT_EQ(fresh_tokens->forced(), 2u);
  EXPECT_EQ(done.load(), 1u);  // the refused batch confirmed nothing
}

// Calls apply_media_upload_result directly, with no HTTP, to pin down how a reply becomes rows.
// The local db, store and row hide the fixture members of the same names, so these checks read the
// test's own database.
TEST_F(WaMediaUpload, EveryOutcomeIsBookedInTheRetryQueue) {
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
  // Z starts with a count of 1 and is not part of the batch, which lets the test see a
  // confirmation clear a row left by an earlier run.
  ASSERT_TRUE(store.save_failed_keep_count({"Z", "g@g.us", "/old/z.jpg", "z.jpg", 1, "earlier"}).has_value());
  const std::vector<WaMediaWorkItem> batch{item("A"), item("B"), item("C")};

  test::LogCapture logs;
  WaMediaKeySet uploaded;
  UploadResponse reply;
  reply.uploaded = {{"A", "g@g.us"}, {"Z", "g@g.us"}};
  reply.failed = {{"B", "g@g.us", "codec"}};
  // A is confirmed and gets no row, Z is confirmed and loses its old row, and B is rejected. C is
  // in neither list, so it is booked as omitted. A first failure is stored with a count of 0, not
  // 1.
  apply_media_upload_result(reply, batch, store, uploaded);
  EXPECT_EQ(uploaded, (WaMediaKeySet{{"A", "g@g.us"}, {"Z", "g@g.us"}}));
  EXPECT_EQ(row("A"), "none");
  EXPECT_EQ(row("Z"), "none");
  EXPECT_EQ(row("B"), "0|codec");
  EXPECT_EQ(row("C"), "0|server omitted from response");
  const auto staged = test::query_text(db, "SELECT file_path FROM wa_failed_media WHERE message_id = 'B'");
  ASSERT_TRUE(staged.has_value());
  // The row points at a copy in the retry staging folder and not at the path from the batch, so a
  // later retry does not depend on the source file.
  EXPECT_TRUE(staged->starts_with(scratch.roaming().string())) << *staged;
  EXPECT_NE(logs.find("WhatsApp media_upload: server confirmed upload (no matching batch item — filename unknown)",
                      "wa_diag"),
            nullptr);

  // A batch that fails whole keeps the counts; a rejection counts.
  const std::vector<WaMediaWorkItem> again{batch[1], batch[2]};
  const error::Result<UploadResponse> failed =
      error::fail(error::AppError::network(error::codes::net_http_5xx, "WA media_upload HTTP 500: down", 500,
                                           "whatsapp/media_upload"));
  // An error for the whole batch says nothing about a single file, so the counts stay at 0 while
  // the reason text is replaced.
  apply_media_upload_result(failed, again, store, uploaded);
  EXPECT_EQ(row("B"), "0|WA media_upload HTTP 500: down");
  EXPECT_EQ(row("C"), "0|WA media_upload HTTP 500: down");
  UploadResponse rejected;
  rejected.failed = {{"B", "g@g.us", "codec"}, {"Q", "g@g.us", "not in the batch"}};
  rejected.uploaded = {{"C", "g@g.us"}};
  // B already has a row, so this rejection raises its count from 0 to 1. C is confirmed and its
  // row goes. Q was never in the batch, so no row is made for it.
  apply_media_upload_result(rejected, again, store, uploaded);
  EXPECT_EQ(row("B"), "1|codec");
  EXPECT_EQ(row("C"), "none");
  EXPECT_EQ(row("Q"), "none");
}

TEST_F(WaMediaUpload, BatchesByBytesAndCountWithAtMostFiveInFlight) {
  auto api = api_client();
  const std::vector<WaMediaWorkItem> sized_items{sized("a", 12'582'912), sized("b", 13'631'488), sized("c", 1)};
  api.whatsapp->upload_media(sized_items, *store_, uploaded_, {});
  auto posts = media_posts();
  ASSERT_EQ(posts.size(), 2u);
  // Batches run at once, so the log may hold them in either order.
  std::vector<std::uint64_t> bytes{file_bytes(posts[0]), file_bytes(posts[1])};
  std::sort(bytes.begin(), bytes.end());
  // The first value is a and b together, 12'582'912 + 13'631'488, exactly at the cap; the other is
  // the single byte of c.
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{1, 26'214'400}));
  EXPECT_EQ(uploaded_.size(), 3u);

  // The request log keeps growing within a test, so it is emptied before each part that counts
  // posts.
  ASSERT_TRUE(service_.clear_requests());
  api.whatsapp->upload_media(small_files(401), *store_, uploaded_, {});
  std::vector<std::size_t> counts;
  for (const auto& p : media_posts()) counts.push_back(items_in(p));
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 200, 200}));

  // Seven batches held by the stand-in: the sixth starts only when one of the first five ended.
  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"delay_ms", 300}, {"times", 7}}));
  // 1'400 items at 200 per batch make the seven batches. The "t" prefix keeps these keys apart
  // from the "s" items already in uploaded_.
  api.whatsapp->upload_media(small_files(1'400, "t"), *store_, uploaded_, {});
  posts = media_posts();
  ASSERT_EQ(posts.size(), 7u);
  // A logged request lists those still waiting for an answer when it came in. Four others plus the
  // request itself make the limit of five.
  for (const auto& p : posts) EXPECT_LE(p.value("unanswered", Json::array()).size(), 4u);
  EXPECT_EQ(uploaded_.size(), 3u + 401u + 1'400u);
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM wa_failed_media"), 0);
}

TEST_F(WaMediaUpload, BooksEveryOutcomeOfTheService) {
  test::LogCapture logs;
  auto api = api_client();
  ASSERT_TRUE(store_->save_failed_keep_count({"Z", "g@g.us", "/old/z.jpg", "z.jpg", 1, "earlier"}));
  // The script makes the service reply with the same mix that the direct booking test builds by
  // hand, so here the whole path through upload_media must lead to the same rows.
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"fail", {{"B|g@g.us", "codec"}}},
                                                   {"omit", Json::array({"C|g@g.us"})},
                                                   {"extra_uploaded", Json::array({"Z|g@g.us"})}}));
  const std::vector<WaMediaWorkItem> batch{file("A", "a.jpg"), file("B", "b.jpg"), file("C", "c.jpg")};
  api.whatsapp->upload_media(batch, *store_, uploaded_, {});
  EXPECT_EQ(media_posts().size(), 1u);
  EXPECT_EQ(uploaded_, (WaMediaKeySet{{"A", "g@g.us"}, {"Z", "g@g.us"}}));
  EXPECT_EQ(row("A"), "none");
  EXPECT_EQ(row("Z"), "none");
  EXPECT_EQ(row("B"), "0|codec");
  EXPECT_EQ(row("C"), "0|server omitted from response");
  EXPECT_EQ(logs.count("WhatsApp media_upload: server confirmed upload (no matching batch item — filename unknown)"),
            1u);
  const auto* done = logs.find("Upload completed", "upload_timing");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("kind"), "media");
  EXPECT_EQ(done->field("items_attempted"), "3");
  // Three files of four bytes each. The rejected and the omitted item are in the total too, since
  // their bytes were sent.
  EXPECT_EQ(done->field("bytes"), "12");
  EXPECT_TRUE(done->has_field("mb_per_s"));

  // A batch that fails whole keeps the counts; a rejection counts.
  const std::vector<WaMediaWorkItem> again{batch[1], batch[2]};
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"status", 500}, {"body", "down"}}));
  api.whatsapp->upload_media(again, *store_, uploaded_, {});
  EXPECT_EQ(row("B"), "0|WA media_upload HTTP 500: down");
  EXPECT_EQ(row("C"), "0|WA media_upload HTTP 500: down");
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"fail", {{"B|g@g.us", "codec"}}}}));
  // Only B is sent again. Its count was 0 after the first rejection and stayed 0 through the 500,
  // so this second rejection makes it 1.
  api.whatsapp->upload_media(std::span(&batch[1], 1), *store_, uploaded_, {});
  EXPECT_EQ(row("B"), "1|codec");
}

TEST_F(WaMediaUpload, KnownKeysAreSkippedAndVanishedFilesLoseTheirRows) {
  test::LogCapture logs;
  auto api = api_client();
  const WaMediaWorkItem known = file("K", "k.jpg");
  const WaMediaWorkItem gone{"G", "g@g.us", (files_dir() / "gone.jpg").string(), "gone.jpg"};
  ASSERT_TRUE(store_->save_failed_keep_count({"G", "g@g.us", gone.file_path, "gone.jpg", 1, "earlier"}));
  // K is marked as delivered before the call, although its file exists and could be sent.
  uploaded_.insert({"K", "g@g.us"});
  const std::vector<WaMediaWorkItem> items{known, gone};
  api.whatsapp->upload_media(items, *store_, uploaded_, {});
  EXPECT_TRUE(media_posts().empty());
  // The row goes even though its count is just 1: without a file there is nothing to retry, so the
  // entry is not kept until a limit is reached.
  EXPECT_EQ(row("G"), "none");
  const auto* missing = logs.find("WA media file missing on disk — removing any retry-store row", "wa_diag");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->field("message_id"), "G");
  const auto* nothing = logs.find("Upload completed (nothing to upload)", "upload_timing");
  ASSERT_NE(nothing, nullptr);
  // Both items count in the total, but neither was attempted: one was already uploaded and the
  // other had no file.
  EXPECT_EQ(nothing->field("items_total"), "2");
  EXPECT_EQ(nothing->field("items_attempted"), "0");
}

TEST_F(WaMediaUpload, TransportCounterFollowsTheDispatchOrder) {
  auto api = api_client();
  const std::vector<WaMediaWorkItem> items{sized("m1", kOverHalfABatch), sized("m2", kOverHalfABatch),
                                           sized("m3", kOverHalfABatch), sized("m4", kOverHalfABatch)};
  ASSERT_TRUE(service_.set_wa_media_upload_script(
      {{"drop_batch_with", Json::array({"m1|g@g.us", "m3|g@g.us", "m4|g@g.us"})}}));
  // A starting value other than zero shows that the counter is carried in from the caller and not
  // reset at the start of a call.
  std::uint32_t counter = 7;
  api.whatsapp->upload_media(items, *store_, uploaded_, {}, nullptr, &counter);
  // Traced in dispatch order: m1 dropped gives 8, m2 answered gives 0, m3 gives 1 and m4 gives 2.
  // Batches may finish in another order, so counting by completion could end on a different
  // number.
  EXPECT_EQ(counter, 2u);  // dropped, replied (back to 0), dropped, dropped
  EXPECT_EQ(uploaded_, (WaMediaKeySet{{"m2", "g@g.us"}}));
  EXPECT_EQ(row("m2"), "none");
  // A dropped connection books the item with a count of 0, as it says nothing about the file
  // itself.
  for (const char* id : {"m1", "m3", "m4"}) EXPECT_EQ(row(id).substr(0, 2), "0|") << id;

  // A status is no transport failure: it resets the counter.
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"status_batch_with", {{"m1|g@g.us", 503}}}}));
  api.whatsapp->upload_media(std::span(items).first(1), *store_, uploaded_, {}, nullptr, &counter);
  // The counter stood at 2, and a 503 is still an answer from the server.
  EXPECT_EQ(counter, 0u);
  EXPECT_TRUE(row("m1").starts_with("0|WA media_upload HTTP 503: ")) << row("m1");
}

TEST_F(WaMediaUpload, CancellationBooksEveryStartedBatchOnceAndSendsNoLaterOne) {
  test::LogCapture logs;
  auto api = api_client();
  std::vector<WaMediaWorkItem> items;
  for (int i = 1; i <= 8; ++i) items.push_back(sized("m" + std::to_string(i), kOverHalfABatch));
  // The long hold keeps the first batches unanswered while the test waits for them, so the cancel
  // meets uploads in flight.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"delay_ms", 1'500}, {"times", 8}}));
  runtime::CancellationToken token;
  // Nothing between here and join() may leave the test early, since destroying a joinable
  // std::thread ends the program. The upload thread also writes uploaded_, so that set is read
  // only after the join.
  std::thread upload([&] { api.whatsapp->upload_media(items, *store_, uploaded_, token); });
  // Requests are logged once their bodies are read, before the held answer.
  for (int polls = 0; polls < 6'000 && media_posts().size() < 5; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  token.cancel();
  upload.join();

  const auto* aborted = logs.find("wa upload_media: cancelled — aborted in-flight batch tasks", "wa_diag");
  ASSERT_NE(aborted, nullptr);
  // Used below as the number of batches started, and with one item per batch it is also the index
  // of the first item never sent. It may exceed five, because a slot can free up before the cancel
  // takes effect. If the field is absent, "0" makes the next check fail.
  const std::size_t n = std::stoul(aborted->field("aborted").value_or("0"));
  ASSERT_GE(n, 5u);
  ASSERT_LT(n, items.size());
  EXPECT_EQ(logs.count("wa upload_media: cancelled — stopping new batch dispatch"), 1u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& id = items[i].message_id;
    SCOPED_TRACE(id);
    const bool confirmed = uploaded_.contains({id, "g@g.us"});
    const std::string r = row(id);
    if (i < n) {
      // Exactly one of the two must hold: the item is confirmed, or it has a row. Both would
      // upload it twice, and neither would lose it.
      EXPECT_NE(confirmed, r != "none");
      if (!confirmed) {
        EXPECT_TRUE(r.starts_with("0|WA media batch task did not complete: cancelled")) << r;
      }
    } else {
      // A batch that never started leaves no trace at all: no key, no row and no request.
      EXPECT_FALSE(confirmed);
      EXPECT_EQ(r, "none");
      EXPECT_FALSE(sent(id));
    }
  }
}

// The retry pass over the stand-in: a run record on the fixture's store and events.
class WaRetryPass : public WaMediaUpload {
 protected:
  WaSyncService pass(const sync::ApiClient& api) { return {events_, api.whatsapp, *store_}; }
  // Rows start with a count of 0. A failed ASSERT_TRUE in here returns from this helper alone, so
  // the calling test would carry on.
  void queue(const WaMediaWorkItem& item) {
    ASSERT_TRUE(store_->save_failed_keep_count({item.message_id, item.chat_jid, item.file_path, item.filename, 0, "x"}));
  }
  std::vector<std::string> progress_texts() {
    std::vector<std::string> texts;
    for (const auto& e : events_->named("wa-sync-progress")) texts.push_back(e.payload["phaseText"]);
    return texts;
  }
};

TEST_F(WaRetryPass, CyclesBackOffUntilTheBudgetIsSpent) {
  auto clock = std::make_shared<time::ManualClock>();
  std::optional<test::ScopedClock> scoped_clock(std::in_place, clock);
  test::LogCapture logs;
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  // Each token request moves the manual clock by 9 s, which makes the time spent inside a pass
  // count toward the budget without real waiting.
  tokens->on_token = [&](std::size_t) { clock->advance(std::chrono::seconds(9)); };
  api.whatsapp->tokens = tokens;
  queue(file("A", "a.jpg"));
  queue(file("B", "b.jpg"));
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"fail", {{"B|g@g.us", "bad codec"}}}}));
  // The first batch is answered (after a token delay), every later one dropped.
  ASSERT_TRUE(service_.push_faults("POST whatsapp/media_upload",
                                   Json::array({{{"delay_ms", 1}}, {{"reset", true}, {"times", 100}}})));
  auto svc = pass(api);
  const auto result = retry_failed(svc, uploaded_, {});
  scoped_clock.reset();
  ASSERT_TRUE(result.has_value()) << result.error().display();

  EXPECT_EQ(row("A"), "none");
  // The one real answer raised B from 0 to 1. The five passes after it were dropped connections,
  // which leave the count alone, so B is not pruned.
  EXPECT_EQ(row("B").substr(0, 2), "1|");
  std::vector<std::uint64_t> attempts;
  std::vector<std::uint64_t> holds;
  for (const auto& e : events_->named("sync-retry")) {
    EXPECT_EQ(e.payload["source"], "whatsapp");
    EXPECT_EQ(e.payload["phase"], "retrying_failed");
    EXPECT_EQ(e.payload["maxAttempts"], 0);
    attempts.push_back(e.payload["attempt"]);
    holds.push_back(e.payload["holdMs"]);
  }
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  // Less 10 s, the holds are 6, 12, 24, 30 and 30 s: they double and then stay at 30. An event is
  // sent for the second pass onward, so six passes give five holds.
  EXPECT_EQ(holds, (std::vector<std::uint64_t>{16'000, 22'000, 34'000, 40'000, 40'000}));
  const auto* spent = logs.find("wa retry drain: budget spent - deferring to next run", "resync");
  ASSERT_NE(spent, nullptr);
  EXPECT_EQ(spent->field("pass"), "6");
  EXPECT_EQ(spent->field("pending"), "1");
  // The total fits six token delays of 9 s, 54 in all, plus waits of 3, 6, 12, 24 and 30 s, 75 in
  // all.
  EXPECT_EQ(spent->field("elapsed_secs"), "129");
  const auto texts = progress_texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Retrying failed WhatsApp media");
  for (std::size_t i = 1; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], "Retrying 1 WhatsApp media file - waiting for your connection");
  }
  const auto summaries = logs.find_all("WhatsApp media_upload: retry pass complete");
  ASSERT_EQ(summaries.size(), 6u);
  // Both rows went out in the first pass, where A was accepted and B rejected. The later passes
  // had B alone.
  EXPECT_EQ(summaries[0].field("attempted"), "2");
  EXPECT_EQ(summaries[0].field("succeeded"), "1");
}

TEST_F(WaRetryPass, ARowRejectedEveryTimeIsPrunedWithItsStagedCopy) {
  std::optional<test::ScopedClock> scoped_clock(std::in_place, std::make_shared<time::ManualClock>());
  test::LogCapture logs;
  auto api = api_client();
  queue(file("A", "a.jpg"));
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"fail", {{"A|g@g.us", "bad codec"}}}}));
  auto svc = pass(api);
  const auto result = retry_failed(svc, uploaded_, {});
  scoped_clock.reset();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The row was queued with a count of 0, so the three rejections take it to 1, 2 and 3, and the
  // third removes it. The pass then ends well, as nothing is left to retry.
  EXPECT_EQ(row("A"), "none");
  EXPECT_EQ(logs.count("WhatsApp media_upload: retry pass complete"), 3u);  // counts 1, 2, then 3 and pruned
  const auto* pruned = logs.find("WhatsApp media_upload: pruned permanently-failed media", "upload_timing");
  ASSERT_NE(pruned, nullptr);
  EXPECT_EQ(pruned->field("pruned"), "1");
  const fs::path retry_dir = temp_.roaming() / "com.vellomar.quillmere" / "retry_media";
  ASSERT_TRUE(fs::exists(retry_dir));  // the first rejection staged a copy there
  EXPECT_TRUE(fs::is_empty(retry_dir));
}

TEST_F(WaRetryPass, EmptyQueueAndRowsAlreadyUploaded) {
  auto clock = std::make_shared<time::ManualClock>();
  std::optional<test::ScopedClock> scoped_clock(std::in_place, clock);
  test::LogCapture logs;
  auto api = api_client();
  auto svc = pass(api);
  ASSERT_TRUE(retry_failed(svc, uploaded_, {}).has_value());
  // The opening event is sent even when the queue is empty, but no summary is logged because no
  // row was tried. This is checked before the second call, since events pile up across calls.
  EXPECT_EQ(progress_texts(), (std::vector<std::string>{"Retrying failed WhatsApp media"}));
  EXPECT_TRUE(logs.find_all("WhatsApp media_upload: retry pass complete").empty());

  // Rows this run already delivered are never sent again and count as delivered.
  queue(file("A", "a.jpg"));
  queue(file("B", "b.jpg"));
  // The rows are still queued although their keys are marked as uploaded, so the pass has to
  // settle them without a POST.
  uploaded_ = {{"A", "g@g.us"}, {"B", "g@g.us"}};
  ASSERT_TRUE(retry_failed(svc, uploaded_, {}).has_value());
  scoped_clock.reset();
  EXPECT_TRUE(media_posts().empty());
  const auto summaries = logs.find_all("WhatsApp media_upload: retry pass complete");
  ASSERT_FALSE(summaries.empty());
  EXPECT_EQ(summaries[0].field("succeeded"), "2");
  EXPECT_EQ(summaries[0].field("still_failed"), "0");
}

TEST_F(WaRetryPass, CancelledDuringAWait) {
  test::LogCapture logs;
  auto api = api_client();
  queue(file("A", "a.jpg"));
  ASSERT_TRUE(service_.push_fault("POST whatsapp/media_upload", {{"reset", true}, {"times", 10}}));
  runtime::CancellationToken token;
  // The second progress event is the one before the first 3 s wait.
  std::jthread canceller([&] {
    if (events_->wait_for("wa-sync-progress", 2)) token.cancel();
  });
  auto svc = pass(api);
  const auto result = retry_failed(svc, uploaded_, token);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "wa forward retry backoff");
  // One pass had run before the wait. The cancel ends the wait itself, so a second pass never
  // starts and the error names the backoff.
  EXPECT_EQ(logs.count("WhatsApp media_upload: retry pass complete"), 1u);
}

TEST_F(WaRetryPass, RowsThatDoNotReadEndThePass) {
  auto api = api_client();
  // The view keeps the table's name but offers just three columns, so the query for retryable rows
  // cannot be prepared. The pass must report that and not take it for an empty queue.
  test::exec_sql(db(), "DROP TABLE wa_failed_media; CREATE VIEW wa_failed_media AS SELECT 'A' AS message_id, "
                       "'g@g.us' AS chat_jid, 0 AS retry_count");
  auto svc = pass(api);
  const auto result = retry_failed(svc, uploaded_, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Database);
  EXPECT_TRUE(result.error().message.starts_with("WA load_retryable prepare: ")) << result.error().message;
  EXPECT_TRUE(media_posts().empty());
}

}  // namespace
}  // namespace qm::whatsapp
