/*
 * Checks multipart forms from three sides: which content-type strings pass, what a refused part
 * does to a form, and what a server receives when a form is posted. The last case sends generated
 * bytes through a counted stream, a form and the HTTP client, then compares the service's record
 * of the parts with the input by order, length and SHA-256.
 */
#include <openssl/evp.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/multipart.h"
#include "support/service_fixture.h"
#include "transfer/throughput.h"

namespace qm::net {
namespace {

using Json = nlohmann::ordered_json;

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Every case runs beside a signed-in stand-in, which the post needs.
class Multipart : public qm::test::ServiceTest {};

TEST_F(Multipart, ContentTypeValidator) {
  for (const std::string_view good :
       std::initializer_list<std::string_view>{"image/jpeg", "text/vcard; charset=utf-8", "application/octet-stream",
                                               "multipart/mixed; boundary=\"a b\"", "image/heic"}) {
    EXPECT_TRUE(is_valid_content_type(good)) << good;
  }
  // The last value is built with length 10, nine characters and the NUL. A view made from the
  // literal alone would stop at the NUL and test plain image/png instead.
  for (const std::string_view bad : std::initializer_list<std::string_view>{
           "image/png\r\nX: 1", "noslash", "a/b c", "", "image/", "/png", "text/plain; x", "image/png\n", "image/png\t",
           std::string_view("image/png\0", 10)}) {
    EXPECT_FALSE(is_valid_content_type(bad)) << bad;
  }
}

TEST_F(Multipart, RefusedPartsLeaveTheFormAsItWas) {
  MultipartForm form;
  form.add_text("a", "1");
  const auto refused = form.add_file("files", "x.png", "image/png\r\nX-Injected: 1", StreamedData{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(refused.error().message, "invalid MIME type `image/png\r\nX-Injected: 1`");
  // The length 6 keeps the NUL inside the name; a string made from the literal alone would end at
  // "fi".
  EXPECT_FALSE(form.add_file(std::string("fi\0les", 6), "x", "image/png", StreamedData{}).has_value());
  EXPECT_EQ(form.size(), 1u);
  const MultipartBody body = std::move(form).into_body();
  EXPECT_EQ(body.parts.size(), 1u);
  // into_body takes the form as an rvalue, and the form must be left empty afterwards, not just in
  // some unspecified state.
  EXPECT_TRUE(form.empty());
}

TEST_F(Multipart, StreamedFilePartArrivesWholeAndInOrder) {
  std::string content(300 * 1024, '\0');
  // The pattern repeats every 251 bytes, so it does not line up with power-of-two blocks: a block
  // of such a size that is lost, doubled or swapped changes the digest. Index 35 gives 245 and
  // index 36 gives 252 % 251 = 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  auto counters = transfer::ThroughputCounters::create();
  transfer::ThroughputRequest request = counters->begin_request();
  transfer::ThroughputBody body = transfer::ThroughputBody::wrap_bytes(request, content);

  MultipartForm form;
  form.add_text("first", "one");
  form.add_text("second", "two");
  ASSERT_TRUE(form.add_file("files", "blob.bin", "application/octet-stream", body.stream()).has_value());
  Request req;
  req.method = Method::Post;
  req.url = service_.url("imessages/media_upload/windows");
  req.headers = {{"Authorization", "Bearer " + first_token_}};
  req.body = std::move(form).into_body();
  const auto reply = http_->send(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().failure.description;
  EXPECT_EQ(reply->status, 422);  // not the five parts of an attachment, which the endpoint checks

  const auto posts = requests_to("/imessages/media_upload/windows", "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0]["body_complete"].get<bool>());
  const Json& parts = posts[0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "first");
  EXPECT_EQ(parts[0]["value"], "one");
  EXPECT_EQ(parts[1]["name"], "second");
  EXPECT_EQ(parts[1]["value"], "two");
  EXPECT_EQ(parts[2]["name"], "files");
  EXPECT_EQ(parts[2]["filename"], "blob.bin");
  EXPECT_EQ(parts[2]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts[2]["length"], content.size());
  EXPECT_EQ(parts[2]["sha256"], sha256_hex(content));
  // Only the wrapped file counts, 300 * 1024 = 307200 bytes; the text parts and the multipart
  // framing are left out. Nothing may remain in flight once the reply is in.
  EXPECT_EQ(counters->bytes_sent.load(), content.size());
  EXPECT_EQ(counters->in_flight_bytes.load(), 0u);
}

}  // namespace
}  // namespace qm::net
