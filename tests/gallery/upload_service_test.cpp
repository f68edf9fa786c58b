/*
 * Sends real HTTP requests from the gallery upload client to a local test service. A test queues a
 * canned reply with fault(), makes a client call, then checks the result along with the requests
 * received, the log lines or the session events. Where no reply is queued, the service answers
 * from the gallery state it keeps for the account, so a reply must be queued before the call it is
 * meant for. The last test needs no service: it checks how content types, upload file names and
 * local dates are derived.
 */
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gallery/gallery_upload_service.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/service_fixture.h"

namespace qm::gallery::upload_service_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Service = qm::gallery::GalleryUploadService;

// Gives the digest as lower-case hex, two digits a byte and so 64 characters for SHA-256, to be
// compared with the hash the service reports for the file part it received.
std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. Going through stream buffer iterators also keeps whitespace bytes, which
  // formatted reading would skip.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Adds to the shared service fixture a client built on its HTTP stack, token source and session,
// plus photos with real files behind them, since a batch upload reads the bytes from disk.
class GalleryServiceFixture : public test::ServiceTest {
 protected:
  // An empty base means the test service's own address. A test passes one only to try another
  // spelling of it.
  Service client(GalleryUploadOptions options = {}, std::string base = "") const {
    return Service(http_, base.empty() ? service_.base_url() : std::move(base), auth_, session_, options);
  }
  // A photo whose file holds `size` bytes.
  GalleryAsset photo_file(const std::string& id, std::size_t size, std::string filename = "IMG.HEIC") {
    const fs::path path = scratch_.path() / (id + ".bin");
    // The id follows the filler, so the file is longer than size by the length of the id: "A3"
    // with size 0 still gives two bytes. The id also keeps files with the same filler letter
    // different, so swapped parts would show in their hashes. The temporary stream is closed at
    // the end of this statement, before anyone reads the file.
    std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>('a' + id.size() % 26)) << id;
    GalleryAsset a;
    a.asset_id = id;
    a.filename = std::move(filename);
    a.taken_at = "2023-01-10T10:00:00.000";
    a.file_path = path.string();
    return a;
  }
  // A failed ASSERT in a helper leaves only the helper; the failure is recorded and the test runs
  // on. A queued reply serves one request unless "times" says otherwise.
  void fault(std::string_view endpoint, Json f) { ASSERT_TRUE(service_.push_fault(endpoint, std::move(f))); }
};

using GalleryUploadService = GalleryServiceFixture;
using GalleryBatchUpload = GalleryServiceFixture;

TEST_F(GalleryUploadService, SyncStateUnderASlashedBaseAndItsReplies) {
  ASSERT_TRUE(service_.set_gallery_state(kEmail, {{"asset_ids", {"a", "b"}}}));
  // Three trailing slashes must collapse into one separator, so that the request path comes out as
  // /api/gallery/sync-state.
  const auto base = fmt::format("http://127.0.0.1:{}/api///", service_.port());
  EXPECT_EQ(client({}, base).get_gallery_sync_state().value(), (GalleryIdSet{"a", "b"}));
  const auto gets = service_.requests();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], "/api/gallery/sync-state");

  // Repeated ids collapse, unknown keys are passed over, and a missing asset_ids means an empty
  // set. An explicit null, a root that is not an object, text after the object and a key given
  // twice are errors, so a damaged reply is not taken for a list of what the server holds.
  const struct {
    std::string body;
    std::optional<GalleryIdSet> ids;  // nothing: the decode error
  } cases[] = {
      {R"({"asset_ids": ["a","b","a"], "next": null})", GalleryIdSet{"a", "b"}},
      {"{}", GalleryIdSet{}},
      {R"({"asset_ids": []})", GalleryIdSet{}},
      {R"({"asset_ids": ["a"]} x)", std::nullopt},
      {R"({"asset_ids": null})", std::nullopt},
      {"[]", std::nullopt},
      {R"({"asset_ids": ["a"], "asset_ids": ["b"]})", std::nullopt},
  };
  const auto service = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fault("GET gallery/sync-state", {{"status", 200}, {"body", c.body}});
    const auto ids = service.get_gallery_sync_state();
    if (c.ids) {
      ASSERT_TRUE(ids.has_value()) << ids.error().display();
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids.has_value());
      EXPECT_EQ(ids.error().kind, error::ErrorKind::Network);
      EXPECT_EQ(ids.error().code, "net.unspecified");
      EXPECT_TRUE(ids.error().message.starts_with("Gallery sync-state body decode: ")) << ids.error().message;
      // The exchange itself succeeded with status 200, so a decode error carries neither a status
      // nor an endpoint.
      EXPECT_FALSE(ids.error().status.has_value());
      EXPECT_FALSE(ids.error().endpoint.has_value());
    }
  }
}

TEST_F(GalleryUploadService, StatusRepliesAndConnectSignal) {
  const auto service = client();
  // Nothing is queued yet, so this is the service's own answer for an account that has not sent
  // the connect signal. The same call gives true further down, after the signal.
  EXPECT_EQ(service.get_data_sources_status().value(), false);
  // A gallery object without "connected" reads as not connected. A value of the wrong type, or
  // null in place of the object, is a decode error and not a silent false.
  const struct {
    std::string body;
    std::optional<bool> connected;
  } cases[] = {
      {R"({"gallery": {}})", false},
      {R"({"gallery": {"connected": true}, "whatsapp": {"connected": false}})", true},
      {R"({"gallery": {"connected": "yes"}})", std::nullopt},
      {R"({"gallery": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fault("GET data-sources/status", {{"status", 200}, {"body", c.body}});
    const auto connected = service.get_data_sources_status();
    if (c.connected) {
      ASSERT_TRUE(connected.has_value()) << connected.error().display();
      EXPECT_EQ(*connected, *c.connected);
    } else {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().code, "net.unspecified");
      EXPECT_TRUE(connected.error().message.starts_with("Gallery status body decode: ")) << connected.error().message;
    }
  }

  test::LogCapture logs;
  ASSERT_TRUE(service.send_connect_signal());
  EXPECT_EQ(service.get_data_sources_status().value(), true);
  const auto posts = requests_to("/gallery/upload", "POST");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0]["parts"].size(), 1u);
  EXPECT_EQ(posts[0]["parts"][0]["name"], "is_connected");
  EXPECT_EQ(posts[0]["parts"][0]["value"], "true");
  // A null filename shows that the flag travels as a plain form field and not as a file part.
  EXPECT_TRUE(posts[0]["parts"][0]["filename"].is_null());
  EXPECT_NE(logs.find("Gallery: connect signal POST succeeded", "gallery_diag"), nullptr);
}

TEST_F(GalleryUploadService, UnauthorisedRepliesRefreshOrEndTheSession) {
  // Each case signs in afresh: a refresh just made would otherwise vouch for the token it starts with.
  std::shared_ptr<test::HookedTokens> tokens;
  // Wraps the token source of a new service in one that counts forced refreshes. The shared
  // pointer lives outside the lambda, so a block can read the count of the service it has just
  // made, and the count starts at zero in each block.
  const auto watched = [this, &tokens] {
    auto service = std::make_unique<Service>(http_, service_.base_url(), auth_, session_);
    tokens = std::make_shared<test::HookedTokens>(service->tokens);
    service->tokens = tokens;
    return service;
  };
  {
    SCOPED_TRACE("connect signal answered 401 twice");
    const auto service = watched();
    // Two queued replies cover the first request and its repeat. The first 401 forces a refresh
    // and a second try. The second 401 forces another refresh but no third request, and the call
    // returns the error.
    fault("POST gallery/upload", {{"status", 401}, {"body", {{"detail", "Token expired"}}}, {"times", 2}});
    const auto connect = service->send_connect_signal();
    ASSERT_FALSE(connect.has_value());
    EXPECT_EQ(connect.error().kind, error::ErrorKind::Network);
    EXPECT_EQ(connect.error().status, 401);
    EXPECT_EQ(connect.error().code, "net.http_401");
    EXPECT_EQ(connect.error().endpoint, "gallery/upload");
    EXPECT_EQ(connect.error().message, "Gallery connect signal HTTP 401: token expired, refreshing");
    EXPECT_EQ(requests_to("/gallery/upload", "POST").size(), 2u);
    EXPECT_EQ(tokens->forced(), 2u);
  }
  {
    SCOPED_TRACE("status check answered 401 once: no repeat");
    sign_in_afresh();
    const auto service = watched();
    fault("GET data-sources/status", {{"status", 401}, {"body", {{"detail", "Token expired"}}}});
    const auto status = service->get_data_sources_status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "Gallery status HTTP 401: token expired, refreshing");
    EXPECT_EQ(requests_to("/data-sources/status", "GET").size(), 1u);
    // The token is still refreshed although this call fails, so the next call can start with a new
    // one.
    EXPECT_EQ(tokens->forced(), 1u);
  }
  {
    SCOPED_TRACE("the sync state never reads a 401 body");
    sign_in_afresh();
    events_->clear();
    const auto service = watched();
    // The body says that the account is gone, yet this call refreshes, asks again and succeeds
    // with the service's own answer. Had it read the body, the session would have ended, which the
    // empty event list rules out.
    fault("GET gallery/sync-state", {{"status", 401}, {"body", {{"detail", "User not found"}}}});
    EXPECT_TRUE(service->get_gallery_sync_state().has_value());
    EXPECT_EQ(requests_to("/gallery/sync-state", "GET").size(), 2u);
    EXPECT_EQ(tokens->forced(), 1u);
    EXPECT_TRUE(events_->named("auth://session-expired").empty());
  }
  {
    SCOPED_TRACE("connect signal: the account is gone");
    sign_in_afresh();
    events_->clear();
    const auto service = watched();
    // For this call the wording of the body decides: an account that no longer exists cannot be
    // helped by a new token. So there is no refresh and no repeat, just one event that ends the
    // session with its reason.
    fault("POST gallery/upload", {{"status", 401}, {"body", {{"detail", "User does not exist"}}}});
    const auto connect = service->send_connect_signal();
    ASSERT_FALSE(connect.has_value());
    EXPECT_EQ(connect.error().kind, error::ErrorKind::Auth);
    EXPECT_EQ(connect.error().code, "auth.user_not_found");
    EXPECT_EQ(connect.error().message,
              "Your account has been deleted or is no longer available. Please sign in with a different account, or "
              "create a new one to continue.");
    EXPECT_EQ(requests_to("/gallery/upload", "POST").size(), 1u);
    EXPECT_EQ(tokens->forced(), 0u);
    const auto expired = events_->named("auth://session-expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].payload.value("reason", ""), "account_deleted");
  }
}

TEST_F(GalleryUploadService, ErrorStatusesCarryTheBody) {
  const auto service = client();
  test::LogCapture logs;
  // 599 has no registered reason phrase, which brings out the placeholder text. Its code falls
  // into the general 5xx group, while the 404 below has a code of its own.
  fault("GET data-sources/status", {{"status", 599}, {"body", "x"}, {"content_type", "text/plain"}});
  auto status = service.get_data_sources_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "Gallery status HTTP 599 <unknown status code>: x");
  EXPECT_EQ(status.error().code, "net.http_5xx");
  const auto* warn = logs.find("Gallery status: server returned non-success status", "gallery::gallery_upload_service");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("body_preview"), "x");

  // "é" takes two bytes in UTF-8, so the 600-byte body shows that the preview is cut by
  // characters: 256 of them, or 512 bytes, with none split in the middle.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  logs.clear();
  fault("GET gallery/sync-state",
        {{"status", 404}, {"body", accents}, {"content_type", "text/plain; charset=utf-8"}});
  auto ids = service.get_gallery_sync_state();
  ASSERT_FALSE(ids.has_value());
  std::string expected = "Gallery sync-state HTTP 404: ";
  for (int i = 0; i < 256; ++i) expected += "é";
  EXPECT_EQ(ids.error().message, expected);
  EXPECT_EQ(ids.error().code, "net.http_404");
  // Unlike the status check above, the sync-state call leaves no log line of its own under this
  // target; the error is all the caller gets.
  EXPECT_TRUE(logs.for_target("gallery::gallery_upload_service").empty());

  std::string big;
  // Each step adds eight bytes, a seven-digit number and a space, so no two blocks are alike and a
  // cut at the wrong place would show. The error text keeps the first 65,536 of the 307,200 bytes,
  // which bounds the memory a huge error page can take.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += fmt::format("{:07} ", i);
  fault("POST gallery/upload", {{"status", 500}, {"body", big}, {"content_type", "text/plain"}});
  auto connect = service.send_connect_signal();
  ASSERT_FALSE(connect.has_value());
  EXPECT_TRUE(connect.error().message.starts_with("Gallery connect signal HTTP 500 Internal Server Error: "));
  EXPECT_TRUE(connect.error().message.ends_with(big.substr(0, 64 * 1024)));
  EXPECT_EQ(connect.error().message.size(),
            std::string_view("Gallery connect signal HTTP 500 Internal Server Error: ").size() + 64 * 1024);
}

TEST_F(GalleryUploadService, NoSessionSendsNothingAndTimeOutsAreNetworkErrors) {
  // Without a session the token check fails first, so the call ends before any request goes out.
  session_->clear();
  const auto unsigned_in = client().get_gallery_sync_state();
  ASSERT_FALSE(unsigned_in.has_value());
  EXPECT_EQ(unsigned_in.error().kind, error::ErrorKind::Auth);
  EXPECT_EQ(unsigned_in.error().code, "auth.no_session");
  EXPECT_TRUE(unsigned_in.error().message.starts_with("ensure_valid_token: ")) << unsigned_in.error().message;
  EXPECT_TRUE(service_.requests().empty());

  // Signing in has to come before the time-out half; otherwise the call would stop at the missing
  // session and never wait for the delayed reply.
  sign_in_afresh();
  test::LogCapture logs;
  fault("GET gallery/sync-state", {{"delay_ms", 3000}});
  // The reply is held back ten times longer than the client waits, so the outcome does not hang on
  // a slow machine.
  const auto late = client({.request_timeout = std::chrono::milliseconds(300)}).get_gallery_sync_state();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, "net.timeout");
  EXPECT_EQ(late.error().message, "The connection timed out. Check your internet and try again.");
  const auto* warn = logs.find("network error", "net");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("context"), "Gallery sync-state send");
}

TEST_F(GalleryBatchUpload, PartsInOrderWithTheFilesBytes) {
  const auto service = client();
  // The three photos differ on purpose: a large file with a full location, a small one with a
  // latitude only, and a nearly empty one with a longitude only and no file name.
  std::vector<GalleryAsset> photos{photo_file("A1", 70'000, "DSC_1.PNG"), photo_file("A2", 10, "beach.WebP"),
                                   photo_file("A3", 0, "")};
  photos[0].latitude = 51.5;
  photos[0].longitude = 13.0;
  photos[1].latitude = 1e-7;  // a latitude alone counts as located
  photos[2].longitude = -0.25;
  photos[2].mime_type = "image/jpeg";
  const std::uint64_t sent_before = service.counters->bytes_sent;

  test::LogCapture logs;
  const auto reply = service.upload_batch_attempt(photos, 3, 3, true);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_TRUE(reply->success);
  ASSERT_EQ(reply->data.size(), 3u);
  EXPECT_EQ(reply->data[0].asset_id, "A1");

  const auto posts = requests_to("/gallery/upload_with_status", "POST");
  ASSERT_EQ(posts.size(), 1u);
  const Json& parts = posts[0]["parts"];
  // Five parts for each of three photos make 15, and three progress parts close the form. Photo k
  // therefore starts at part 5k, with its id two parts further on and its coordinates at three and
  // four.
  ASSERT_EQ(parts.size(), 18u);
  const std::vector<std::string> names{"upload_images", "taken_dates", "asset_id", "latitude", "longitude"};
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(parts[i]["name"], names[i % 5]) << i;
  EXPECT_EQ(parts[15]["name"], "sync_progress");
  EXPECT_EQ(parts[15]["value"], "completed");
  EXPECT_EQ(parts[16]["value"], "3");
  EXPECT_EQ(parts[17]["value"], "3");
  // The extension is put in lower case. The photo without a name gets its asset id, with an
  // extension that fits its JPEG type.
  const std::vector<std::string> files{"DSC_1.png", "beach.webp", "A3.jpg"};
  const std::vector<std::string> types{"image/png", "image/webp", "image/jpeg"};
  // A missing coordinate is sent as an empty value and not left out, which keeps five parts per
  // photo. Numbers go out in plain decimals, so 1e-7 becomes 0.0000001 and 13.0 becomes 13.
  const std::vector<std::pair<std::string, std::string>> coordinates{{"51.5", "13"}, {"0.0000001", ""}, {"", "-0.25"}};
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const Json& file = parts[k * 5];
    EXPECT_EQ(file["filename"], files[k]);
    EXPECT_EQ(file["content_type"], types[k]);
    EXPECT_EQ(file["sha256"], sha256_of_file(*photos[k].file_path)) << k;
    EXPECT_EQ(parts[k * 5 + 2]["value"], photos[k].asset_id);
    EXPECT_EQ(parts[k * 5 + 3]["value"], coordinates[k].first);
    EXPECT_EQ(parts[k * 5 + 4]["value"], coordinates[k].second);
    total += fs::file_size(*photos[k].file_path);
  }
  // Only the file bytes count, here 70,002 + 12 + 2 = 70,016. Form fields and part headers are
  // left out, and the in-flight figures are back at zero once the call has returned.
  EXPECT_EQ(service.counters->bytes_sent.load() - sent_before, total);
  EXPECT_EQ(service.counters->in_flight_bytes.load(), 0u);
  EXPECT_EQ(service.counters->active_requests.load(), 0u);
  const auto* gps = logs.find("Gallery batch: per-image latitude/longitude fields attached", "gallery_diag");
  ASSERT_NE(gps, nullptr);
  EXPECT_EQ(gps->field("batch_size"), "3");
  // A1 and A2 count as located; A3, with a longitude alone, does not, although its longitude is
  // still sent.
  EXPECT_EQ(gps->field("with_gps"), "2");
  EXPECT_EQ(service_.gallery_state()[kEmail]["asset_ids"], Json({"A1", "A2", "A3"}));

  // Without this the batch post above would still be in the list and the handshake would not be
  // the only entry.
  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(service.send_upload_handshake(42));
  const auto handshake = requests_to("/gallery/upload_with_status", "POST");
  ASSERT_EQ(handshake.size(), 1u);
  ASSERT_EQ(handshake[0]["parts"].size(), 3u);
  EXPECT_EQ(handshake[0]["parts"][0]["value"], "in-progress");
  EXPECT_EQ(handshake[0]["parts"][1]["value"], "0");
  EXPECT_EQ(handshake[0]["parts"][2]["value"], "42");
}

TEST_F(GalleryBatchUpload, MissingFileSendsNothingAndRestoresCounters) {
  const auto service = client();
  const std::vector<GalleryAsset> photos{photo_file("B1", 100), photo_file("B2", 100)};
  // The first file can still be read, so the failure comes from the second. No request may reach
  // the service even so, because a batch goes out whole or not at all.
  fs::remove(*photos[1].file_path);
  const auto reply = service.upload_batch_attempt(photos, 2, 2, false);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, error::ErrorKind::Io);
  EXPECT_TRUE(reply.error().message.starts_with(fmt::format("Cannot read gallery asset B2 at {}: ", *photos[1].file_path)))
      << reply.error().message;
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(service.counters->active_requests.load(), 0u);
  EXPECT_EQ(service.counters->in_flight_bytes.load(), 0u);

  GalleryAsset unresolved = photos[0];
  // The file of B1 still exists here, so the missing path alone causes this error, and it has a
  // message different from that of an unreadable file.
  unresolved.file_path.reset();
  const std::vector<GalleryAsset> one{unresolved};
  EXPECT_EQ(service.upload_batch_attempt(one, 1, 1, false).error().message, "Gallery asset B1 has no resolved_path");
}

TEST_F(GalleryBatchUpload, OutcomesOfTheReply) {
  const auto service = client();
  const std::vector<GalleryAsset> photos{photo_file("C1", 10)};
  // The kind tells the layers apart: Network for an HTTP error status, Auth for a deleted account,
  // Parse for a 2xx body of the wrong shape, and Other for a well-formed refusal. The first id is
  // one above the largest signed 64-bit integer. The second, 1e3, is a whole number but written as
  // a floating-point one, and is refused for that.
  const struct {
    Json fault;
    error::ErrorKind kind;
    std::string code;
    std::string message;  // a prefix
  } cases[] = {
      {{{"status", 504}, {"body", "slow"}, {"content_type", "text/plain"}},
       error::ErrorKind::Network,
       "net.http_5xx",
       "Gallery upload HTTP 504 Gateway Timeout: slow"},
      {{{"status", 422}, {"body", {{"detail", "bad"}}}},
       error::ErrorKind::Network,
       "net.http_4xx",
       "Gallery upload HTTP 422"},
      {{{"status", 401}, {"body", {{"detail", "user not found"}}}},
       error::ErrorKind::Auth,
       "auth.user_not_found",
       "Your account has been deleted"},
      {{{"status", 200}, {"body", R"({"success": true, "data": [{"id": 9223372036854775808, "asset_id": "x"}]})"}},
       error::ErrorKind::Parse,
       "parse.unspecified",
       "Gallery upload response decode: invalid type for `id`: integer, expected a signed 64-bit integer"},
      {{{"status", 200}, {"body", R"({"success": true, "data": [{"id": 1e3, "asset_id": "x"}]})"}},
       error::ErrorKind::Parse,
       "parse.unspecified",
       "Gallery upload response decode: invalid type for `id`: floating-point number, expected a signed 64-bit integer"},
      {{{"status", 200}, {"body", R"({"data": []})"}},
       error::ErrorKind::Parse,
       "parse.unspecified",
       "Gallery upload response decode: missing field `success`"},
      {{{"status", 200}, {"body", R"({"success": false, "message": "quota"})"}},
       error::ErrorKind::Other,
       "other.unspecified",
       "Gallery upload server replied success=false: quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // A new capture for each case, so a warning found below belongs to the reply just sent and not
    // to an earlier one.
    test::LogCapture logs;
    fault("POST gallery/upload_with_status", c.fault);
    const auto reply = service.upload_batch_attempt(photos, 1, 1, false);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().code, c.code);
    EXPECT_TRUE(reply.error().message.starts_with(c.message)) << reply.error().message;
    if (c.kind == error::ErrorKind::Parse) {
      const auto* warn = logs.find(
          "Gallery upload: HTTP 2xx but response body did not match UploadResponse schema — treating as failure so the "
          "retry loop and gallery_failed_media path handle it. Raw body preview included for backend diagnosis.",
          "gallery_diag");
      ASSERT_NE(warn, nullptr);
      // Reading the body as a string works because the Parse cases give theirs as raw text; the
      // length logged is that of the full body, not of the preview.
      EXPECT_EQ(warn->field("body_len"), std::to_string(c.fault["body"].get<std::string>().size()));
    }
    if (c.kind == error::ErrorKind::Auth) {
      EXPECT_NE(logs.find("Gallery upload got 401 with detail=User not found — account deleted; bouncing to sign-in",
                          "gallery::gallery_upload_service"),
                nullptr);
      // The deleted-account reply has ended the session. Without a new sign-in the cases after it
      // would fail for want of a session before reaching the service.
      sign_in_afresh();
    }
  }

  // Loose where the record allows it.
  fault("POST gallery/upload_with_status",
        {{"status", 200},
         {"body", R"({"success": true, "data": [{"id": 1, "asset_id": "C1", "s3_uri": "s3://b/k", "sha256": null,
                     "later": 1}], "extra": {}})"}});
  const auto loose = service.upload_batch_attempt(photos, 1, 1, false);
  // Unknown keys at both levels are ignored and a null sha256 reads as absent, so new fields in
  // the reply do not break the upload.
  ASSERT_TRUE(loose.has_value()) << loose.error().display();
  EXPECT_EQ(loose->data[0].s3_uri, "s3://b/k");
  EXPECT_FALSE(loose->data[0].sha256.has_value());
}

TEST_F(GalleryBatchUpload, EchoMismatchAndRedactedPreviews) {
  const auto service = client();
  std::vector<GalleryAsset> ten;
  Json echoed = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(photo_file(fmt::format("D{}", i), 5));
  // The reply names one asset more than was sent. That earns a warning with both counts, but the
  // batch still counts as uploaded.
  for (int i = 0; i < 11; ++i) echoed.push_back({{"id", i}, {"asset_id", fmt::format("D{}", i)}});
  test::LogCapture logs;
  fault("POST gallery/upload_with_status", {{"status", 200}, {"body", Json{{"success", true}, {"data", echoed}}.dump()}});
  ASSERT_TRUE(service.upload_batch_attempt(ten, 10, 10, true).has_value());
  const auto warns = logs.with_prefix("Gallery upload: server echoed 11 of 10 asset_ids in data[] on a 2xx. ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("sent"), "10");
  EXPECT_EQ(warns[0].field("echoed"), "11");

  // The "yes" in place of a boolean forces the decode failure whose warning quotes the body. That
  // quote must show the placeholder instead of the signed link, whose query string would give
  // access to the file.
  const std::string signed_url =
      "https://bucket.s3.amazonaws.com/k.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=deadbeef";
  fault("POST gallery/upload_with_status",
        {{"status", 200}, {"body", Json{{"success", "yes"}, {"s3_uri", signed_url}}.dump()}});
  ASSERT_FALSE(service.upload_batch_attempt(ten, 10, 10, true).has_value());
  const auto* warn = logs.find(
      "Gallery upload: HTTP 2xx but response body did not match UploadResponse schema — treating as failure so the "
      "retry loop and gallery_failed_media path handle it. Raw body preview included for backend diagnosis.");
  ASSERT_NE(warn, nullptr);
  EXPECT_NE(warn->line.find("[REDACTED_S3_URL]"), std::string::npos) << warn->line;
  EXPECT_FALSE(logs.any_line_contains("X-Amz-Signature=deadbeef"));
  // The capture has been open since before the first upload, so this covers the log lines of both
  // attempts.
  EXPECT_FALSE(logs.any_line_contains(session_->get()->access_token));
}

TEST(GalleryUploadNames, ContentTypesFileNamesAndLocalDates) {
  const struct {
    std::string file;
    std::optional<std::string> mime;
    std::string type;
    std::string name;
  } names[] = {
      {"DSC_0042.PNG", std::nullopt, "image/png", "DSC_0042.png"},
      {"beach.WebP", std::nullopt, "image/webp", "beach.webp"},
      {"scan.tiff", std::nullopt, "application/octet-stream", "scan.tiff"},
      {"photo.JPEG", std::nullopt, "image/jpeg", "photo.jpg"},
      {"IMG_7.PNG", "image/jpeg", "image/jpeg", "IMG_7.jpg"},
      {"IMG_3.HEIF", std::nullopt, "image/heic", "IMG_3.heic"},
      {"", std::nullopt, "application/octet-stream", "A1.jpg"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.file);
    // A type given with the photo wins over the one derived from the extension, and the name then
    // follows the type: IMG_7.PNG sent as image/jpeg becomes IMG_7.jpg. A type that is not
    // recognised leaves the extension alone, as with scan.tiff, while an empty name falls back to
    // the asset id with .jpg.
    const std::string type = c.mime.value_or(content_type_for_extension(c.file));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(upload_file_name(c.file, type, "A1"), c.name);
  }

  // The expected times hold for this zone only, so it has to be set before the first conversion:
  // one hour ahead of UTC in January, two in July.
  const test::ScopedTz berlin("Europe/Berlin");
  // Fractions come out as three digits, filled up from .5 to .500 and cut, not rounded, from .9999
  // to .999. Late on 31 December the shift carries into the next year. Month 13 and 30 February
  // are returned as they came instead of rolling over to a later date, and so is text that is no
  // date. The time in the first second of 1970 also comes back unshifted.
  const std::pair<std::string, std::string> dates[] = {
      {"2023-01-10T10:00:00.000", "2023-01-10T11:00:00.000"},
      {"2023-07-10T10:00:00", "2023-07-10T12:00:00.000"},
      {"2023-07-10T10:00:00.9999", "2023-07-10T12:00:00.999"},
      {"2023-12-31T23:30:00.5", "2024-01-01T00:30:00.500"},
      {"2023-13-01T00:00:00.000", "2023-13-01T00:00:00.000"},
      {"2023-02-30T00:00:00.000", "2023-02-30T00:00:00.000"},
      {"1970-01-01T00:00:00.250", "1970-01-01T00:00:00.250"},
      {"yesterday", "yesterday"},
  };
  for (const auto& [in, out] : dates) EXPECT_EQ(taken_date_for_upload(in), out) << in;
}

}  // namespace
}  // namespace qm::gallery::upload_service_test
