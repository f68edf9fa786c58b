/*
 * Exercises the HTTP client end to end over loopback sockets, covering error classification, body
 * size limits, TLS verification, uploads, cancellation and use from many threads. A fixture
 * supplies a fresh client for each test, and its helper turns an expected send error into the
 * failure record whose flags, description and cause chain the tests inspect. Local peers play the
 * other side: one runs a handler and records what it received, one misbehaves at the socket level,
 * and one speaks TLS. Upload tests generate their bytes from a position-dependent pattern, so the
 * received body can be compared with an independently built copy. Some tests call the curl error
 * mapping and the MIME syntax check directly, without any transfer.
 */
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "error/app_error.h"
#include "error/network_error.h"
#include "net/failure.h"
#include "net/http_client.h"
#include "net/loopback_server.h"
#include "net/mime_type.h"
#include "net/reason_phrase.h"
#include "support/log_capture.h"
#include "support/socket_peer.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace qm::net_test {
namespace {

using namespace qm::net;

using namespace std::chrono_literals;
using net::test::LoopbackServer;
using net::test::ReceivedRequest;
using net::test::Reply;
using qm::test::SocketPeer;

// Byte i of a generated body, so a shifted or repeated piece shows.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 31 + i / 251) & 0xff); }

// Builds in memory the same bytes that pattern_stream(n) delivers piecewise, so a test can upload
// the stream and compare what arrived with this string.
std::string pattern(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = pattern_byte(i);
  return s;
}

// Reads the pattern in pieces of at most 7000 bytes; `after_each(total)` runs after every piece.
StreamedData pattern_stream(std::uint64_t length, std::function<void(std::uint64_t)> after_each = {}) {
  // The position lives on the heap because read and rewind are separate closures that must move
  // the same counter. Copies of the StreamedData share it too, so a copy carries on where another
  // one stopped unless rewind is called first.
  auto pos = std::make_shared<std::uint64_t>(0);
  StreamedData d;
  d.length = length;
  d.read = [pos, length, after_each](std::span<char> buf) -> std::expected<std::size_t, error::TransportCause> {
    // Whichever is smallest wins: the caller's buffer, 7000, or what is left. With a large buffer,
    // a 2 MiB stream gives 299 pieces of 7000 bytes and one of 4152. Once the position equals the
    // length this is 0, which marks the end.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), 7000, length - *pos}));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(*pos + i);
    *pos += n;
    // Runs after the position has moved, so the callback sees the total including this piece. It
    // also runs for a read that returns 0 at the end, with the total unchanged.
    if (after_each) after_each(*pos);
    return n;
  };
  // Takes the stream back to its first byte for a body that has to be sent again; the bytes depend
  // only on the position, so a second pass yields the same content.
  d.rewind = [pos] {
    *pos = 0;
    return true;
  };
  return d;
}

// Inside these tests the bare name HttpClient means this fixture, which is why the class under
// test is written net::HttpClient.
class HttpClient : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps googletest from running the test body, so tests may use the
  // client without a null check.
  void SetUp() override {
    auto c = net::HttpClient::create();
    ASSERT_TRUE(c.has_value()) << c.error().message;
    client = *c;
  }

  // Sends and expects an error that is not an abort. If the send succeeds, the test is marked
  // failed and an empty failure is returned, so the caller's later checks run without touching an
  // error that does not exist. It uses EXPECT because ASSERT needs a function returning void.
  error::TransportFailure expect_failure(const Request& req) {
    auto r = client->send(req);
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    EXPECT_FALSE(r.error().aborted);
    return r.error().failure;
  }

  std::shared_ptr<net::HttpClient> client;
  qm::test::LogCapture logs;
};

// Searches the whole cause chain, since the OS error may sit behind a text-only cause. The domain
// is compared along with the number because the same number can mean something else in another
// domain.
bool has_posix_cause(const error::TransportFailure& f, int errno_value) {
  return std::any_of(f.causes.begin(), f.causes.end(), [&](const error::TransportCause& c) {
    return c.os_error && c.os_error->domain == sys::ErrorDomain::posix && c.os_error->code == errno_value;
  });
}

TEST_F(HttpClient, ClosedPortIsAConnectFailure) {
  SocketPeer peer(SocketPeer::Mode::refuse);
  const auto f = expect_failure({.url = peer.url("/x")});
  EXPECT_TRUE(f.is_connect);
  EXPECT_FALSE(f.is_timeout);
  EXPECT_EQ(f.description, "error sending request for url (" + peer.url("/x") + ")");
  ASSERT_FALSE(f.causes.empty());
  EXPECT_FALSE(f.causes.front().text.empty());
  EXPECT_TRUE(has_posix_cause(f, ECONNREFUSED));

  // The same failure is carried on into the application error, to check the code and the text a
  // user would read. No reply came, so there is no status to pass along.
  const error::AppError e = error::AppError::network("test", f);
  EXPECT_EQ(e.code, error::codes::net_connect);
  EXPECT_EQ(e.message, "Couldn't reach the server. Check your internet connection.");
  EXPECT_FALSE(e.status.has_value());
}

// The peer must have seen exactly one request, which shows that the 200 ms ran out while waiting
// for the reply and not while connecting, and that the request was not repeated.
TEST_F(HttpClient, SilentPeerTimesOut) {
  SocketPeer peer(SocketPeer::Mode::silent);
  const auto f = expect_failure({.url = peer.url("/slow"), .timeout = 200ms});
  EXPECT_TRUE(f.is_timeout);
  EXPECT_TRUE(f.is_request);
  EXPECT_EQ(peer.requests_seen(), 1u);
  const error::AppError e = error::AppError::network("test", f);
  EXPECT_EQ(e.code, error::codes::net_timeout);
  EXPECT_EQ(e.message, "The connection timed out. Check your internet and try again.");
}

// The connection is made and then torn down, so neither the connect nor the timeout flag may be
// set. ECONNRESET must still be found in the causes, and the classification must name a dropped
// connection.
TEST_F(HttpClient, ResetAfterRequestIsADroppedConnection) {
  SocketPeer peer(SocketPeer::Mode::reset_after_request);
  const auto f = expect_failure({.url = peer.url("/reset")});
  EXPECT_FALSE(f.is_timeout);
  EXPECT_FALSE(f.is_connect);
  EXPECT_FALSE(f.status.has_value());
  EXPECT_TRUE(has_posix_cause(f, ECONNRESET)) << f.source_chain();
  EXPECT_EQ(error::classify_network_error(f), error::codes::net_connection_dropped);
  EXPECT_EQ(error::AppError::network("test", f).message, "The connection dropped. Check your internet connection.");
}

// Calls failure_from_curl directly, so codes that are hard to provoke over a real socket are
// covered too.
TEST_F(HttpClient, CurlCodeTable) {
  struct Case {
    CURLcode code;
    bool head_received;
    bool timeout, connect, request, decode;
    const char* description_start;
  };
  // Whether the reply head had arrived decides how a timeout is reported: without it the failure
  // is a request error, \"error sending request\", and with it a decode error, \"error reading
  // response\". The timeout flag is set either way. CURLE_FILESIZE_EXCEEDED has its own
  // description, apart from the other failures that come after the head.
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, false, true, false, true, false, "error sending request"},
      {CURLE_OPERATION_TIMEDOUT, true, true, false, false, true, "error reading response"},
      {CURLE_COULDNT_CONNECT, false, false, true, true, false, "error sending request"},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, true, true, false, "error sending request"},
      {CURLE_COULDNT_RESOLVE_PROXY, false, false, true, true, false, "error sending request"},
      {CURLE_SEND_ERROR, false, false, false, true, false, "error sending request"},
      {CURLE_RECV_ERROR, true, false, false, false, true, "error reading response"},
      {CURLE_FILESIZE_EXCEEDED, true, false, false, false, true, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    // The last argument is the errno; 0 stands for none, so the failure must hold a single cause.
    const auto f = failure_from_curl(c.code, "https://svc.test/a", c.head_received, "", 0);
    EXPECT_EQ(f.is_timeout, c.timeout);
    EXPECT_EQ(f.is_connect, c.connect);
    EXPECT_EQ(f.is_request, c.request);
    EXPECT_EQ(f.is_decode, c.decode);
    EXPECT_FALSE(f.status.has_value());
    EXPECT_EQ(f.description, std::string(c.description_start) + " for url (https://svc.test/a)");
    ASSERT_EQ(f.causes.size(), 1u);
    EXPECT_EQ(f.causes[0].text, curl_easy_strerror(c.code));  // libcurl's text when none was given
  }

  // A failed name lookup reads as a failure to connect, whatever the texts say.
  const auto dns = failure_from_curl(CURLE_COULDNT_RESOLVE_HOST, "https://svc.test/", false,
                                     "Could not resolve host: svc.test", 0);
  EXPECT_EQ(error::classify_network_error(dns), error::codes::net_connect);
  EXPECT_EQ(error::network_user_message("test", dns), "Couldn't reach the server. Check your internet connection.");

  // A nonzero errno adds a second cause after the text. Here the first keeps curl's message and
  // the second carries ECONNRESET together with the system's own wording.
  const auto with_os = failure_from_curl(CURLE_RECV_ERROR, "https://svc.test/", false,
                                         "Recv failure: Connection reset by peer", ECONNRESET);
  ASSERT_EQ(with_os.causes.size(), 2u);
  EXPECT_EQ(with_os.causes[0].text, "Recv failure: Connection reset by peer");
  ASSERT_TRUE(with_os.causes[1].os_error.has_value());
  EXPECT_EQ(with_os.causes[1].os_error->code, ECONNRESET);
  EXPECT_EQ(with_os.causes[1].text, with_os.causes[1].os_error->text);
}

// An HTTP error status is not a transport failure: send succeeds and hands over status and body,
// and only error_for_status turns 4xx and 5xx into a failure.
TEST_F(HttpClient, ErrorStatusesBecomeFailuresWithTheirStatus) {
  LoopbackServer server([](const ReceivedRequest& r) {
    Reply reply;
    // The target itself names the status, so \"/404\" gives 404. std::stoi throws on anything that
    // is not a number, so requests to this server must use numeric paths.
    reply.status = std::stoi(r.target.substr(1));
    reply.body = "busy";
    // The redirect points at a path that would answer 200. If the client followed it, the status
    // check and the request count below would both fail.
    if (reply.status == 302) reply.headers = {{"Location", "/200"}};
    return reply;
  });
  struct Case {
    int status;
    std::string_view code;  // empty: not a failure
    const char* phrase;
  };
  const Case cases[] = {
      {200, "", "200 OK"},
      {302, "", "302 Found"},  // redirects are not followed
      {404, error::codes::net_http_404, "404 Not Found"},
      {418, error::codes::net_http_4xx, "418 I'm a teapot"},
      {503, error::codes::net_http_5xx, "503 Service Unavailable"},
      {599, error::codes::net_http_5xx, "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string url = server.url("/" + std::to_string(c.status));
    auto r = client->send({.url = url});
    ASSERT_TRUE(r.has_value()) << r.error().failure.description;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->text(), "busy");
    // The phrase is looked up from the number alone, so the reason text the server writes on its
    // status line plays no part; 599 has no entry and gets the placeholder.
    EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(c.status)), c.phrase);
    auto checked = r->error_for_status();
    if (c.code.empty()) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // For 404 this reads \"HTTP status 404 Not Found for url (...)\", with the full request URL in
    // the brackets. The status is the whole story, so the cause list stays empty.
    EXPECT_EQ(checked.error().description, fmt::format("HTTP status {} for url ({})", c.phrase, url));
    EXPECT_TRUE(checked.error().causes.empty());
    const error::AppError e = error::AppError::network("test", checked.error());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.status, c.status);
  }
  // Six cases must give exactly six requests; a followed redirect or a retry after 503 would raise
  // the count.
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_EQ(server.connections(), 1u);  // one kept-alive connection served them all
}

TEST_F(HttpClient, ReplyBodiesAreCappedWithoutReadingOn) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  LoopbackServer server([](const ReceivedRequest& r) {
    Reply reply;
    // Three sizes share one handler: \"/exact\" ends right at the cap, \"/huge\" sends 256 MiB,
    // and other paths send 70 MiB. The last two must stay above kMaxReplyBody, or the loop below
    // would no longer test the cap.
    reply.generated_bytes = r.target == "/exact" ? kMaxReplyBody : r.target == "/huge" ? 256 * kMiB : 70 * kMiB;
    // Just \"/declared\" announces its size in Content-Length. The others are chunked, so the
    // client learns how large they are only by counting what arrives.
    reply.declare_length = r.target == "/declared";
    return reply;
  });

  for (const char* path : {"/declared", "/huge"}) {
    SCOPED_TRACE(path);
    // The server's counter runs on across all its connections, so each case measures the
    // difference from its own start.
    const std::uint64_t written_before = server.body_bytes_written();
    const auto f = expect_failure({.url = server.url(path)});
    EXPECT_TRUE(f.is_decode);
    // A 200 head did arrive, yet the failure concerns the body and must not carry that status.
    EXPECT_FALSE(f.status.has_value());
    EXPECT_FALSE(f.is_timeout || f.is_connect);
    EXPECT_EQ(f.description, "error decoding response body for url (" + server.url(path) + ")");
    // The client stops reading at the cap (the slack is what socket buffers hold).
    EXPECT_LT(server.body_bytes_written() - written_before, kMaxReplyBody + 32 * kMiB);
  }

  auto exact = client->send({.url = server.url("/exact")});
  ASSERT_TRUE(exact.has_value()) << exact.error().failure.description;
  // The cap is inclusive: a body of exactly kMaxReplyBody bytes is delivered whole.
  EXPECT_EQ(exact->body.size(), kMaxReplyBody);
  // Guards against a buffer that grows by doubling and ends up reserving more memory than the cap
  // allows.
  EXPECT_LE(exact->body.capacity(), kMaxReplyBody);
}

// With a sink, the body is handed over piece by piece and not collected, so the cap on collected
// bodies does not apply and the response's own body stays empty.
TEST_F(HttpClient, BodySinkTakesRepliesPastTheCapAndCanEndThem) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  LoopbackServer server([&](const ReceivedRequest& r) {
    Reply reply;
    // \"/big\" is 3 MiB past the cap, which would make the same request fail if it had no sink.
    reply.generated_bytes = r.target == "/big" ? kMaxReplyBody + 3 * kMiB : 256 * kMiB;
    reply.declare_length = true;
    return reply;
  });

  std::uint64_t received = 0;
  std::vector<std::size_t> pieces;
  std::uint16_t head_status = 0;
  bool x_only = true;
  Request req{.url = server.url("/big")};
  req.body_sink = [&](const Response& head, std::string_view piece) {
    // Must come before the push_back: the list is empty only on the first call, so this records
    // the status that was already known when the head was delivered.
    if (pieces.empty()) head_status = head.status;
    pieces.push_back(piece.size());
    received += piece.size();
    // Generated bodies consist of the letter x alone. An empty piece contains no other character
    // either, so the head call leaves the flag true.
    x_only = x_only && piece.find_first_not_of('x') == std::string_view::npos;
    return true;
  };
  auto whole = client->send(req);
  ASSERT_TRUE(whole.has_value()) << whole.error().failure.description;
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(received, kMaxReplyBody + 3 * kMiB);
  EXPECT_TRUE(x_only);
  // The head comes first, as an empty piece.
  ASSERT_GT(pieces.size(), 1u);
  EXPECT_EQ(pieces.front(), 0u);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(whole->header("content-length"), std::to_string(kMaxReplyBody + 3 * kMiB));

  // A sink that says no ends the transfer long before the end of the body.
  received = 0;
  Request refused{.url = server.url("/huge")};
  refused.body_sink = [&](const Response&, std::string_view piece) {
    received += piece.size();
    // The head's empty piece adds 0 and is accepted. With pieces of 16 KiB, the 64th brings the
    // total to exactly 1 MiB, which is no longer below the limit, so that call returns false.
    return received < kMiB;
  };
  const std::uint64_t written_before = server.body_bytes_written();
  const auto f = expect_failure(refused);
  EXPECT_TRUE(f.is_decode);
  EXPECT_FALSE(f.is_timeout || f.is_connect);
  // The wording differs from the cap's \"error decoding response body\". It also counts as a
  // failure and not as an abort, which expect_failure checks.
  EXPECT_EQ(f.description, "error reading response for url (" + server.url("/huge") + ")");
  EXPECT_LT(server.body_bytes_written() - written_before, 64 * kMiB);

  // One that refuses the head gets no body at all.
  pieces.clear();
  Request no_head{.url = server.url("/big")};
  no_head.body_sink = [&](const Response&, std::string_view piece) {
    pieces.push_back(piece.size());
    return false;
  };
  EXPECT_TRUE(expect_failure(no_head).is_decode);
  // The braces make a vector holding one element of value 0: the sink was called once, with the
  // empty head piece, and never again after it refused.
  EXPECT_EQ(pieces, std::vector<std::size_t>{0});
}

// The same server is tried with several trust settings, so a refusal can be put down to the
// client's authority and not to a broken server.
TEST_F(HttpClient, TlsPeersAreVerifiedAgainstTheGivenAuthority) {
  qm::test::ScratchDir dir;
  const auto ca = qm::test::make_test_ca(dir.path() / "ca");
  const auto other = qm::test::make_test_ca(dir.path() / "other");
  qm::test::TlsServer tls(ca);
  tls.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  tls.start();

  auto trusting = net::HttpClient::create({.ca_bundle = ca.ca_cert.string()});
  ASSERT_TRUE(trusting.has_value());
  auto ok = (*trusting)->send({.url = tls.url("/hello")});
  ASSERT_TRUE(ok.has_value()) << ok.error().failure.source_chain();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");

  // The system's store, another authority, and a bundle that is not there all refuse the peer.
  auto stranger = net::HttpClient::create({.ca_bundle = other.ca_cert.string()});
  // Creating a client with a bundle path that does not exist still succeeds; the problem must show
  // up as a failed send and not as a silent fallback to other certificates.
  auto missing = net::HttpClient::create({.ca_bundle = (dir.path() / "absent.pem").string()});
  ASSERT_TRUE(stranger.has_value() && missing.has_value());
  // The fixture's client was created without a bundle, so it stands for the system's store. All
  // three failures happen before any reply, hence no status, and must not be mistaken for
  // timeouts.
  for (const auto& c : {client, *stranger, *missing}) {
    auto r = c->send({.url = tls.url("/hello")});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().failure.status.has_value());
    EXPECT_FALSE(r.error().failure.is_timeout);
  }
  // Plain http to a TLS port is no way around it either.
  auto plain = (*trusting)->send({.url = fmt::format("http://127.0.0.1:{}/hello", tls.port())});
  // Either an error or some other status is acceptable here; what must not happen is a 200 over an
  // unencrypted connection. The host is loopback, so the rule against plain http elsewhere is not
  // what stops it.
  EXPECT_FALSE(plain.has_value() && plain->status == 200);
}

TEST_F(HttpClient, SendsBodiesAsGivenWithoutUserAgentOrExpect) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{}; });
  // ordered_json keeps insertion order, so the expected body has zeta before alpha. The plain json
  // type would sort the keys and change the bytes sent.
  nlohmann::ordered_json j;
  j["zeta"] = 1;
  j["alpha"] = "é";
  const std::string big = pattern(std::uint64_t{2} << 20);  // large enough for libcurl to want "Expect"

  const Request requests[] = {
      {.method = Method::Get, .url = server.url("/get"), .headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}}},
      {.method = Method::Post, .url = server.url("/json"), .body = JsonBody{j}},
      {.method = Method::Put, .url = server.url("/bytes"), .body = BytesBody{big, "application/octet-stream"}},
      {.method = Method::Post, .url = server.url("/stream"), .body = StreamBody{"", pattern_stream(big.size())}},
      {.method = Method::Delete, .url = server.url("/del")},
  };
  for (const auto& req : requests) {
    auto r = client->send(req);
    ASSERT_TRUE(r.has_value()) << r.error().failure.description;
  }
  // The requests are sent one after another, so got[i] belongs to requests[i]. The server records
  // each request before it replies, so the list is complete once the last send has returned.
  const auto got = server.requests();
  ASSERT_EQ(got.size(), std::size(requests));
  for (const auto& r : got) {
    SCOPED_TRACE(r.target);
    EXPECT_FALSE(r.has_header("user-agent"));
    EXPECT_FALSE(r.has_header("expect"));
  }
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("authorization"), "Bearer t");
  // header() returns an empty string both for a missing header and for one without a value, so
  // only has_header can show that it was sent.
  EXPECT_TRUE(got[0].has_header("x-empty"));
  EXPECT_EQ(got[1].body, R"({"zeta":1,"alpha":"é"})");
  EXPECT_EQ(got[1].header("content-type"), "application/json");
  EXPECT_EQ(got[2].method, "PUT");
  EXPECT_EQ(got[2].body, big);
  EXPECT_EQ(got[2].header("content-type"), "application/octet-stream");
  // A stream states its length up front, so the upload is announced with Content-Length.
  EXPECT_EQ(got[3].header("content-length"), std::to_string(big.size()));
  // libcurl adds a form content type to a POST by itself, so its absence here has to be brought
  // about by the client.
  EXPECT_FALSE(got[3].has_header("content-type"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(got[3].body == big);
  EXPECT_EQ(got[4].method, "DELETE");
}

TEST_F(HttpClient, MultipartFormReachesTheServerIntact) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{}; });
  // 5 MiB takes at least 749 reads from the pattern stream, so the file part crosses many buffer
  // boundaries.
  const std::uint64_t size = std::uint64_t{5} << 20;
  MultipartBody form;
  form.parts.push_back(TextPart{"metadata", R"({"chat":"a b"})"});
  form.parts.push_back(FilePart{"file", "IMG 0001.heic", "image/heic", pattern_stream(size)});

  auto r = client->send({.method = Method::Post, .url = server.url("/upload"), .body = form});
  ASSERT_TRUE(r.has_value()) << r.error().failure.description << ": " << r.error().failure.source_chain();

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has_header("expect"));
  // The raw body is taken apart by the test server's own parser, so names, types and data are
  // checked as they went over the wire.
  const auto parts = net::test::parse_multipart(got[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "metadata");
  EXPECT_EQ(parts[0].file_name, "");
  EXPECT_EQ(parts[0].data, R"({"chat":"a b"})");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].file_name, "IMG 0001.heic");
  EXPECT_EQ(parts[1].content_type, "image/heic");
  // The size is asserted first, so a truncated upload is reported as two numbers before the bytes
  // are compared.
  ASSERT_EQ(parts[1].data.size(), size);
  EXPECT_TRUE(parts[1].data == pattern(size));
}

TEST_F(HttpClient, RequestsThatCannotBeMadeFailBeforeAnythingIsSent) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{}; });
  // Builds a form in which only the file part's content type varies, so the same form can be tried
  // with a malformed and a valid type.
  auto file_part = [](std::string type) {
    MultipartBody form;
    form.parts.push_back(TextPart{"a", "b"});
    form.parts.push_back(FilePart{"file", "x.bin", std::move(type), pattern_stream(10)});
    return form;
  };
  struct Case {
    const char* name;
    Request request;
    const char* cause;
  };
  // Each request breaks one rule and must name the offending item in its single cause. In the
  // injection case, a line break inside the value would otherwise start a second header, X-B.
  const Case cases[] = {
      {"bad content type", {.method = Method::Post, .url = server.url("/u"), .body = file_part("not a type")},
       "invalid MIME type `not a type` for form part `file`"},
      {"header injection", {.url = server.url("/u"), .headers = {{"X-A", "1\r\nX-B: 2"}}},
       "invalid value for header `X-A`"},
      {"bad header name", {.url = server.url("/u"), .headers = {{"X A", "1"}}}, "invalid header name `X A`"},
      {"plain http off loopback", {.url = "http://example.com/api/"}, "plain http is allowed only to a loopback host"},
      {"other scheme", {.url = "file:///etc/passwd"}, "unsupported URL scheme `file`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = expect_failure(c.request);
    EXPECT_EQ(f.description, "error building request for url (" + c.request.url + ")");
    // The flags describe stages of a transfer, and none of them was reached.
    EXPECT_FALSE(f.is_connect || f.is_timeout || f.is_request || f.is_decode);
    ASSERT_EQ(f.causes.size(), 1u);
    EXPECT_EQ(f.causes[0].text, c.cause);
  }
  // Not even a connection was opened. This has to be checked before the valid request below, which
  // does connect.
  EXPECT_EQ(server.connections(), 0u);

  // A quoted parameter is valid MIME syntax, so the form that was refused above now goes through.
  MultipartBody ok = file_part("application/octet-stream; name=\"x\"");
  EXPECT_TRUE(client->send({.method = Method::Post, .url = server.url("/u"), .body = ok}).has_value());
}

TEST_F(HttpClient, ShortOrFailingBodyReaderFailsTheRequest) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{}; });
  StreamedData short_data = pattern_stream(100);
  // Only the announced length changes. The reader captured 100 by value when it was made, so it
  // still ends there and leaves the body 100 bytes short of what was promised.
  short_data.length = 200;
  auto f = expect_failure({.method = Method::Post, .url = server.url("/s"), .body = StreamBody{"", short_data}});
  EXPECT_TRUE(f.is_request);
  ASSERT_EQ(f.causes.size(), 1u);
  EXPECT_EQ(f.causes[0].text, "request body ended after 100 of 200 bytes");

  StreamedData failing;
  failing.length = 10;
  failing.read = [](std::span<char>) -> std::expected<std::size_t, error::TransportCause> {
    // The reader's error must come through as the one cause, with its text and errno unchanged, so
    // that a disk problem does not look like a network problem.
    return std::unexpected(error::TransportCause{"disk gone", sys::OsError::posix(EIO)});
  };
  f = expect_failure({.method = Method::Post, .url = server.url("/s"), .body = StreamBody{"", failing}});
  ASSERT_EQ(f.causes.size(), 1u);
  EXPECT_EQ(f.causes[0].text, "disk gone");
  ASSERT_TRUE(f.causes[0].os_error.has_value());
  EXPECT_EQ(f.causes[0].os_error->code, EIO);
}

TEST_F(HttpClient, AbortTokenEndsTheTransferAsAborted) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{}; });

  // Cancelled while the file part is being sent.
  runtime::CancellationToken mid_body;
  MultipartBody form;
  form.parts.push_back(FilePart{"file", "a.bin", "application/octet-stream",
                                pattern_stream(std::uint64_t{5} << 20, [mid_body](std::uint64_t sent) mutable {
                                  // The lambda cancels its own copy of the token, which works
                                  // because copies share their state. With full pieces the total
                                  // first reaches 1 MiB at the 150th, 1,050,000 bytes, well before
                                  // the 5 MiB end. Later pieces, if any, cancel again.
                                  if (sent >= (std::uint64_t{1} << 20)) mid_body.cancel();
                                })});
  auto r = client->send({.method = Method::Post, .url = server.url("/up"), .body = form, .abort = mid_body});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().aborted);

  // Cancelled before the call: nothing goes out.
  runtime::CancellationToken before;
  before.cancel();
  r = client->send({.url = server.url("/never"), .abort = before});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().aborted);
  // Looks at targets and not at the count, so the result does not depend on whether the
  // interrupted upload was recorded.
  for (const auto& req : server.requests()) EXPECT_NE(req.target, "/never");

  // Cancelled from another thread while waiting on a peer that never answers.
  SocketPeer silent(SocketPeer::Mode::silent);
  runtime::CancellationToken waiting;
  // Waits until the peer has seen the request, so the cancel lands during the wait for a reply and
  // not before sending. The jthread destructor requests a stop, which ends the loop even if the
  // request never arrives. It is declared after the peer, so it is joined before the peer it
  // refers to goes away.
  std::jthread canceller([&silent, waiting](std::stop_token stop) mutable {
    while (!stop.stop_requested() && silent.requests_seen() == 0) std::this_thread::yield();
    waiting.cancel();
  });
  // The timeout is far longer than the cancel needs, so the transfer should end through the token
  // and be reported as aborted.
  r = client->send({.url = silent.url("/hang"), .timeout = 60s, .abort = waiting});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().aborted);
}

TEST_F(HttpClient, ReplyJsonGoesThroughTheStrictReader) {
  LoopbackServer server([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/dup") reply.body = R"({"a":1,"a":2})";
    if (r.target == "/ok") reply.body = R"({"b":1,"a":2.0})";
    // The byte 0xff cannot occur in valid UTF-8, so this body tests how text() deals with
    // undecodable input.
    if (r.target == "/bytes") reply.body = "ok\xff";
    return reply;
  });
  auto ok = client->send({.url = server.url("/ok")});
  ASSERT_TRUE(ok.has_value());
  auto j = ok->json();
  ASSERT_TRUE(j.has_value());
  // Members keep the order of the document: b stays first although a sorts before it, and 2.0
  // stays a float instead of becoming an integer.
  EXPECT_EQ(j->begin().key(), "b");
  EXPECT_TRUE((*j)["a"].is_number_float());

  auto dup = client->send({.url = server.url("/dup")});
  // The transfer itself succeeds; the repeated key is noticed only when json() parses the body,
  // and it is then reported as a decode failure without a status.
  ASSERT_TRUE(dup.has_value());
  auto bad = dup->json();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_decode);
  EXPECT_FALSE(bad.error().status.has_value());
  EXPECT_EQ(bad.error().description, "error decoding response body for url (" + server.url("/dup") + ")");
  EXPECT_EQ(bad.error().source_chain(), "duplicate field `a`");

  auto bytes = client->send({.url = server.url("/bytes")});
  ASSERT_TRUE(bytes.has_value());
  // The invalid byte is replaced by U+FFFD, and the valid text before it is kept.
  EXPECT_EQ(bytes->text(), "ok\uFFFD");
}

TEST_F(HttpClient, ManyThreadsShareOneClient) {
  LoopbackServer server([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.target;
    return reply;
  });
  // Worker threads only count successes here, and the total is checked once they are finished.
  std::atomic<int> good{0};
  {
    // The enclosing block ends before the counter is read, and the jthread destructors join there,
    // so all 8 x 5 = 40 sends have finished by then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          const std::string path = fmt::format("/t{}/{}", t, i);
          auto r = client->send({.url = server.url(path)});
          // Each path is unique and the server echoes it, so a reply delivered to the wrong thread
          // would not match and would not be counted.
          if (r && r->status == 200 && r->body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClient, MediaTypeSyntax) {
  // The accepted forms include a space inside a quoted value and a semicolon with no parameter
  // after it.
  for (const char* ok : {"image/heic", "application/octet-stream", "text/plain; charset=utf-8",
                         "text/plain;charset=\"utf 8\"", "application/vnd.api+json", "a/b;"}) {
    EXPECT_TRUE(is_mime_type(ok)) << ok;
  }
  // The rejected forms cover a missing half, a parameter without a value, an unclosed quote, a
  // space inside the subtype, a line break that could start another header, and a character
  // outside ASCII.
  for (const char* bad : {"not a type", "", "image", "image/", "/heic", "text/plain; charset", "text/pla in",
                          "text/plain\r\nX: y", "text/plain; a=\"open", "image/hé"}) {
    EXPECT_FALSE(is_mime_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::net_test
