// Black-box tests of the loopback bridge: `quillmere --serve` as a child, spoken to over loopback HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/assets/asset_data.h"
#include "shell/assets/asset_table.h"
#include "shell/percent_encoding.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/program.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// A running `quillmere --serve` and the address it printed.
class ServeProgram {
 public:
  // Starts the child and waits for its first output line. Only a line that matches the whole
  // pattern sets port_ and token_; after any other outcome port_ stays 0, so a test must assert
  // started() before it uses the object, with line() as the failure text.
  ServeProgram(const EnvVars& env, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {"--serve"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    program_ = std::make_unique<RunningProgram>(quillmere_program(), args, env);
    // A child that failed to start has no line to wait for, so the constructor leaves with port_
    // still 0.
    if (!program_->start_error().empty()) return;
    line_ = program_->next_line().value_or("");
    // regex_match needs the entire line to fit: the loopback address, a decimal port and exactly
    // 64 lowercase hex digits. Group 1 becomes the port and group 2 the token. Being static, the
    // pattern is compiled once, however many programs a test starts.
    static const std::regex kLine(R"re(\{"serve":\{"url":"http://127\.0\.0\.1:([0-9]+)/#qm-token=([0-9a-f]{64})"\}\})re");
    std::smatch m;
    if (std::regex_match(line_, m, kLine)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }

  // The port doubles as the success flag, since 0 is both its initial value and no port a client
  // could connect to.
  bool started() const { return port_ > 0; }
  const std::string& line() const { return line_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Builds a new client for each caller, so const calls such as ask() can run from several threads
  // without sharing a connection. The 30 second read timeout turns a request that is never
  // answered into an empty result instead of a hang.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  // POST /__qm/invoke with the right token unless `headers` say otherwise.
  httplib::Result invoke(std::string_view cmd, const ordered_json& args = ordered_json::object(),
                         std::optional<httplib::Headers> headers = std::nullopt) const {
    auto c = client();
    // An absent value and an empty set of headers mean different things: nullopt sends the right
    // token, while {} sends no Authorization header at all, which the "no token" case relies on.
    const httplib::Headers h = headers.value_or(httplib::Headers{{"Authorization", "Bearer " + token_}});
    return c.Post("/__qm/invoke", h, ordered_json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  }

  // The answer body of an invocation with the right token, as JSON (null when none came).
  ordered_json ask(std::string_view cmd, const ordered_json& args = ordered_json::object()) const {
    auto res = invoke(cmd, args);
    // No reply and any status other than 200 both come back as JSON null. Since contains("ok") is
    // false on null, callers can test the answer directly without checking the transport first.
    if (!res || res->status != 200) return nullptr;
    // Parsing runs with exceptions turned off, so a body that is not JSON yields a discarded
    // value, which also fails a contains("ok") check.
    return ordered_json::parse(res->body, nullptr, false);
  }

  // SIGTERM, then the outcome.
  ProgramOutcome stop() {
    // The signal has to go out before finish(), because a serving program otherwise has no reason
    // to end. The returned outcome carries the exit status and the captured output that the tests
    // inspect.
    program_->signal(SIGTERM);
    return program_->finish();
  }

 private:
  std::unique_ptr<RunningProgram> program_;
  std::string line_;
  int port_ = 0;
  std::string token_;
};

// GoogleTest builds a new fixture object for each test, so every test has its own folders_, while
// all programs started inside one test share it.
class ServeBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing binary is
    // reported once and not as a string of start errors.
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
  }

  // Every file below the program's log folder, concatenated.
  std::string all_log_files() const {
    std::string text;
    // The directory iterator would throw on a folder that does not exist, so a program that has
    // logged nothing yields an empty string.
    if (!fs::exists(folders_.logs())) return text;
    for (const auto& e : fs::recursive_directory_iterator(folders_.logs())) {
      if (e.is_regular_file()) text += read_file(e.path());
    }
    return text;
  }

  // Looks for the file that set_update_pending leaves behind, at any depth below the root. It lets
  // a test see whether the command really ran, whatever the HTTP status said.
  std::optional<fs::path> update_flag() const {
    for (const auto& e : fs::recursive_directory_iterator(folders_.root())) {
      if (e.path().filename() == ".update_pending") return e.path();
    }
    return std::nullopt;
  }

  ProgramFolders folders_;
};

bool has_cors_header(const httplib::Response& res) {
  for (const auto& [name, value] : res.headers) {
    // Matching the prefix covers the whole family in one check, such as
    // Access-Control-Allow-Origin and Access-Control-Allow-Headers.
    if (std::string_view(name).starts_with("Access-Control-")) return true;
  }
  return false;
}

// The refused requests come first and the accepted one last, because the flag file stays once it
// is written and would hide a refused command that ran anyway.
TEST_F(ServeBridge, OnlyTheTokenOnTheRightHostAndOriginRunsACommand) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  const ordered_json args = {{"pending", true}, {"targetVersion", "9.9.9"}};
  const std::string bearer = "Bearer " + serve.token();
  std::string wrong = serve.token();
  // Changes one digit and keeps the token well formed, so only its value is wrong: a token
  // starting with 7 now starts with a, and one starting with a now starts with b.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Each row departs from a valid request in one respect only, so a row that gets through points
  // at the check that let it pass. An explicit Host replaces the one httplib would fill in.
  const struct {
    std::string name;
    httplib::Headers headers;
  } refused[] = {
      {"no token", {}},
      {"wrong token", {{"Authorization", "Bearer " + wrong}}},
      {"token with a suffix", {{"Authorization", bearer + "0"}}},
      {"token without the scheme", {{"Authorization", serve.token()}}},
      {"foreign host", {{"Authorization", bearer}, {"Host", "localhost.example"}}},
      {"host without the port", {{"Authorization", bearer}, {"Host", "127.0.0.1"}}},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}},
      {"origin on another port", {{"Authorization", bearer}, {"Origin", fmt::format("http://127.0.0.1:{}", serve.port() + 1)}}},
  };
  for (const auto& c : refused) {
    auto res = serve.invoke("set_update_pending", args, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
    // The empty body means a refusal does not say which check failed.
    EXPECT_EQ(res->body, "") << c.name;
    EXPECT_FALSE(has_cors_header(*res)) << c.name;
  }
  // Must stay ahead of the accepted request below, which creates this file.
  EXPECT_FALSE(update_flag().has_value());

  // The counterpart to the refused rows: same command and arguments, with the page's own origin.
  // Its success shows that the rows above failed because of their headers.
  auto res = serve.invoke("set_update_pending", args,
                          httplib::Headers{{"Authorization", bearer}, {"Origin", fmt::format("http://{}", serve.host())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":null})");
  EXPECT_FALSE(has_cors_header(*res));
  const auto flag = update_flag();
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(read_file(*flag), "9.9.9");

  // A preflight gets no grant, whatever it asks.
  auto c = serve.client();
  // Only the absence of the headers is checked, not the status: without a grant in the preflight
  // answer a browser does not send the cross-origin request, even when the origin is the page's
  // own.
  for (const std::string& origin : {fmt::format("http://{}", serve.host()), std::string("http://evil.example")}) {
    auto preflight = c.Options("/__qm/invoke", {{"Origin", origin},
                                                {"Access-Control-Request-Method", "POST"},
                                                {"Access-Control-Request-Headers", "authorization, content-type"}});
    ASSERT_TRUE(preflight) << origin;
    EXPECT_FALSE(has_cors_header(*preflight)) << origin;
  }
  // The other bridge paths want the token too; a wrong host is refused on every path.
  for (const std::string& path : std::vector<std::string>{"/__qm/events", "/__qm/events?token=" + wrong, "/__qm/asset?path=%2Fetc%2Fhostname"}) {
    // These requests carry no Authorization header, so a token in the query is the only thing that
    // could admit them, and here it is missing or wrong.
    auto got = c.Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 403) << path;
  }
  // The page itself is served without a token, so this 403 can only come from the Host header.
  auto page = c.Get("/", {{"Host", "localhost.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);

  EXPECT_EQ(serve.stop().status, 0);
}

// ---- raw loopback sockets, for clients that misbehave on purpose

int connect_loopback(int port) {
  // Returns a connected descriptor that the caller must close, or -1 with nothing left open.
  // SOCK_CLOEXEC keeps the socket from leaking into programs the test process launches later,
  // where a stray copy would hold the connection open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may accept only part of the text, so the loop drops what was taken and goes on with the
    // rest. MSG_NOSIGNAL makes a closed peer show up as an error; without it SIGPIPE would end the
    // whole test process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes the connection; nullopt when it is still open at `bound`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds bound) {
  // The deadline is fixed once, so a peer that sends a little at a time cannot stretch the wait
  // beyond the bound.
  const auto until = std::chrono::steady_clock::now() + bound;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // An end of stream and a reset both count as closed. The text may be empty, so callers must
    // tell closed from still open by has_value(), not by its length.
    if (n <= 0) return got;  // closed, or reset
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(ServeBridge, AnAnnouncedBodyOverTheCapIsRefusedBeforeItIsRead) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  const int fd = connect_loopback(serve.port());
  ASSERT_GE(fd, 0);
  // Announces a body of 4 GiB (4294967296 bytes) and sends only the headers, so at this point the
  // server can judge the request by its Content-Length alone.
  ASSERT_TRUE(send_text(fd, fmt::format("POST /__qm/invoke HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: 4294967296\r\n\r\n",
                                        serve.host(), serve.token())));
  // Send the body as a real upload would, until an answer comes: a server that reads the body first
  // answers only once all of it is in, far past this bound.
  constexpr std::size_t kSendBound = std::size_t{64} << 20;
  // Chunks of 65536 bytes reach the 64 MiB bound after 1024 full sends, which is one sixty-fourth
  // of the announced length.
  const std::string chunk(64 << 10, 'x');
  std::size_t sent = 0;
  bool answered = false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The socket is non-blocking here. A blocking send would stall once the buffers fill up, and the
  // loop would not get back to poll to notice the answer.
  while (sent < kSendBound) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // Ten seconds in which the socket is neither readable nor writable end the loop with answered
    // still false.
    if (::poll(&p, 1, 10'000) <= 0) break;
    // A hang-up or error counts as an answer too, since a server that refuses may close at once.
    // The checks on the status line below decide whether it was the right answer.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      answered = true;
      break;
    }
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // EAGAIN only means that the send buffer is full, so the loop polls again. Any other error
    // means the connection is gone.
    if (n < 0 && errno != EAGAIN) {
      answered = true;  // the server closed its side
      break;
    }
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(answered) << sent << " bytes sent without an answer";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const auto answer = read_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  ASSERT_TRUE(answer.has_value());
  // The text was read up to the close, so this also requires the server to end the connection
  // after refusing, instead of waiting for the rest of the body.
  EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 413 "));

  // A Content-Length that is not a number is no way round the cap.
  const int odd = connect_loopback(serve.port());
  ASSERT_GE(odd, 0);
  // A lenient parser that stops at the first non-digit would read 12 from this value, which is why
  // the header must be refused as a whole.
  ASSERT_TRUE(send_text(odd, fmt::format("POST /__qm/invoke HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                                         "Content-Length: 12abc\r\n\r\n",
                                         serve.host(), serve.token())));
  const auto refused = read_until_closed(odd, std::chrono::seconds(10));
  ::close(odd);
  ASSERT_TRUE(refused.has_value());
  EXPECT_THAT(*refused, ::testing::StartsWith("HTTP/1.1 400 "));

  // A normal command still works after both refusals, so neither one took the server down.
  EXPECT_TRUE(serve.ask("plugin:app|version").contains("ok"));
  EXPECT_EQ(serve.stop().status, 0);
}

TEST_F(ServeBridge, SlowClientsLoseTheirConnectionAndCannotHoldEveryWorker) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  constexpr int kSlowClients = 100;
  std::vector<int> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = connect_loopback(serve.port());
    ASSERT_GE(fd, 0);
    // The last header has no line end, so each connection leaves the server in the middle of
    // reading a request head.
    ASSERT_TRUE(send_text(fd, fmt::format("POST /__qm/invoke HTTP/1.1\r\nHost: {}\r\nX-Slow: ", serve.host())));
    slow.push_back(fd);
  }
  // Each slow client keeps sending, a byte at a time, so no single read ever waits long.
  std::atomic<bool> stop{false};
  // MSG_DONTWAIT keeps one full socket from delaying the bytes for the others. Send errors are
  // ignored because connections are expected to be cut while this runs. The thread reads slow by
  // reference, so the vector must not change until it is joined.
  std::thread trickle([&] {
    while (!stop.load()) {
      for (const int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // launch::async forces a separate thread. With the default policy the call could be deferred,
  // and wait_for would then never report it as ready.
  auto good = std::async(std::launch::async, [&] {
    return serve.ask("plugin:app|version");
  });
  // The result is kept and asserted only after trickle is joined: a fatal assertion here would
  // return with a joinable std::thread, whose destructor terminates the process.
  const bool answered = good.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Every slow client is cut off while it still trickles.
  std::size_t closed = 0;
  // One deadline of 15 seconds covers all the connections together, not 15 seconds for each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (const int fd : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (read_until_closed(fd, std::max(left, std::chrono::milliseconds(1))).has_value()) ++closed;
  }
  // The sender must be stopped and joined before the descriptors are closed; otherwise it could
  // write to a number the system has already given to another socket.
  stop.store(true);
  trickle.join();
  for (const int fd : slow) ::close(fd);
  ASSERT_TRUE(answered) << "the good request waited behind the slow ones";
  EXPECT_TRUE(good.get().contains("ok"));
  EXPECT_EQ(closed, static_cast<std::size_t>(kSlowClients));
  EXPECT_EQ(serve.stop().status, 0);
}

// A stop may come before the listener's loop has started; it must end the program all the same.
TEST_F(ServeBridge, AStopRightAfterTheAddressLineEndsIt) {
  // Whether the signal wins the race depends on timing, so a single start proves little. Each pass
  // stops its own program before the next one starts.
  for (int start = 0; start < 20; ++start) {
    ServeProgram serve(folders_.env());
    ASSERT_TRUE(serve.started()) << serve.line();
    const auto outcome = serve.stop();
    ASSERT_EQ(outcome.status, 0) << "start " << start << ": " << outcome.err;
  }
}

TEST_F(ServeBridge, BadArgumentsStopTheStartWithTheUsageLine) {
  const fs::path bad = folders_.root() / "bad.json";
  // This is valid JSON of the wrong type, so the start gets past parsing and fails on the demand
  // for a list.
  write_file(bad, R"({"not":"a list"})");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--serve-dialogs", bad.string()}, "quillmere: '--serve-dialogs' needs --serve"},
      {{"--serve", "--serve-dialogs"}, "quillmere: '--serve-dialogs' needs a file"},
      {{"--serve", "--headless"}, "quillmere: '--headless' cannot be combined with --serve"},
      {{"--serve", "--serve-dialogs", bad.string()},
       "quillmere: the dialog answers file " + bad.string() + " must hold a JSON list of paths or nulls"},
  };
  // These starts must end by themselves, with the message on stderr and nothing on stdout, where a
  // caller would be waiting for the address line.
  for (const auto& c : cases) {
    const auto outcome = run_program(c.args, folders_.env());
    EXPECT_EQ(outcome.status, 2) << c.message;
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
    EXPECT_EQ(outcome.out, "") << c.message;
  }
  EXPECT_THAT(run_program({"--serve", "--serve-dialogs"}, folders_.env()).err,
              HasSubstr("usage: quillmere [--headless | --serve [--serve-dialogs FILE]]"));
}

TEST_F(ServeBridge, BindsLoopbackOnlyAndNeverLogsTheToken) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  (void)serve.ask("get_backup_dir");
  (void)serve.ask("log_from_frontend", {{"level", "info"}, {"message", "hello"}});

  // ss lists the listening TCP sockets with numeric addresses and no heading. Its stderr is merged
  // in, so if the tool cannot run, its complaint appears in the failure text.
  FILE* pipe = ::popen("ss -ltnH 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) listing += buf;
  ::pclose(pipe);
  std::vector<std::string> ours;
  std::istringstream lines(listing);
  // The colon is part of the suffix, so port 8080 does not match a socket on 18080.
  const std::string port_suffix = fmt::format(":{}", serve.port());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local;
    // The local address is the fourth column, after the state and the two queue sizes.
    fields >> state >> recv_q >> send_q >> local;
    if (local.ends_with(port_suffix)) ours.push_back(local);
  }
  // Comparing the whole list rejects a second listener on the same port, such as one on all
  // interfaces or on IPv6, as well as no listener at all.
  EXPECT_EQ(ours, std::vector<std::string>{"127.0.0.1" + port_suffix}) << listing;

  const auto outcome = serve.stop();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string logs = all_log_files();
  // This line must be present, which shows that the logs were really read. Empty text would
  // satisfy the token check below by itself.
  EXPECT_THAT(logs, HasSubstr("loopback bridge listening"));
  EXPECT_THAT(logs, Not(HasSubstr(serve.token())));
  EXPECT_THAT(outcome.err, Not(HasSubstr(serve.token())));
}

TEST_F(ServeBridge, PagesCarryTheirPolicyAndTheBridgeFirstInTheHead) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  auto c = serve.client();
  for (const char* path : {"/", "/index.html", "/sync"}) {
    auto page = c.Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_THAT(page->get_header_value("Content-Type"), HasSubstr("text/html")) << path;
    const std::string csp = page->get_header_value("Content-Security-Policy");
    EXPECT_THAT(csp, HasSubstr(fmt::format("http://{}", serve.host()))) << path;
    // The script has to come directly after the opening head tag: a plain script tag runs as soon
    // as it is parsed, so the bridge exists before any later script of the page.
    EXPECT_THAT(page->body, HasSubstr(R"(<head><script src="/__qm/bridge.js"></script>)")) << path;
    // Pages and the shim are served to requests without a token, so neither may contain it. The
    // page gets it from the URL fragment, which browsers do not send to the server.
    EXPECT_THAT(page->body, Not(HasSubstr(serve.token()))) << path;
    EXPECT_FALSE(has_cors_header(*page)) << path;
  }
  auto shim = c.Get("/__qm/bridge.js");
  ASSERT_TRUE(shim);
  EXPECT_EQ(shim->status, 200);
  EXPECT_THAT(shim->get_header_value("Content-Type"), HasSubstr("text/javascript"));
  EXPECT_THAT(shim->body, HasSubstr("__QUILLMERE__"));
  EXPECT_THAT(shim->body, Not(HasSubstr(serve.token())));
  EXPECT_EQ(serve.stop().status, 0);
}

// Files go out as the build stored them or decompressed, as the client's Accept-Encoding says; nothing
// is compressed at request time (httplib would compress any text body for a client taking br or gzip).
TEST_F(ServeBridge, FilesGoAsStoredOrPlainAndNoAnswerIsCompressedOnRequest) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  auto c = serve.client();
  // Without this httplib would decode the bodies itself, and the test could not compare the bytes
  // that were sent.
  c.set_decompress(false);
  const auto get = [&](const std::string& path, const std::string& accept) {
    auto res = c.Get(path, httplib::Headers{{"Accept-Encoding", accept}});
    EXPECT_TRUE(res) << path;
    // A failed request is recorded and then replaced by an empty response, so the checks that
    // follow can read it without dereferencing a missing result.
    return res ? *res : httplib::Response{};
  };

  const shell::assets::StoredAsset* module = nullptr;
  const shell::assets::StoredAsset* stylesheet = nullptr;
  for (const auto& stored : shell::assets::stored_assets()) {
    // Picks the script with the largest plain size, while for stylesheets the last one in the
    // table wins.
    if (stored.path.ends_with(".js") && (module == nullptr || stored.plain_size > module->plain_size)) module = &stored;
    if (stored.path.ends_with(".css")) stylesheet = &stored;
  }
  ASSERT_NE(module, nullptr);
  ASSERT_NE(stylesheet, nullptr);
  // Covers how br can be accepted or refused: coding names ignore case, * includes br, and a
  // quality of zero refuses it in any spelling, even next to a *.
  const struct {
    const char* accept;
    bool brotli;
  } encodings[] = {
      {"gzip, deflate, br, zstd", true}, {"br", true},          {"BR;q=0.5", true},  {"*", true},
      {"gzip, deflate", false},          {"br;q=0, gzip", false}, {"br; q=0.000", false}, {"*, br;q=0", false},
      {"identity", false},
  };
  for (const auto* stored : {module, stylesheet}) {
    const std::string path(stored->path);
    // The leading slash is cut off because joining a path with an absolute one discards the left
    // side, which would look for the file at the root of the disk.
    const std::string plain = read_file(quillmere_program().parent_path() / "frontend" / "dist" / path.substr(1));
    // Ties the table built into the program to the files on disk. If the two come from different
    // builds, the test stops here and not at a confusing byte mismatch.
    ASSERT_EQ(plain.size(), stored->plain_size) << path;
    for (const auto& e : encodings) {
      SCOPED_TRACE(path + " with Accept-Encoding: " + e.accept);
      const auto res = get(path, e.accept);
      EXPECT_EQ(res.status, 200);
      // Expected on plain answers as well, so that a cache keeps the two forms apart.
      EXPECT_EQ(res.get_header_value("Vary"), "Accept-Encoding");
      // The count catches a header that is sent twice, which reading the value alone would miss.
      EXPECT_EQ(res.get_header_value_count("Content-Encoding"), e.brotli ? 1u : 0u);
      EXPECT_EQ(res.get_header_value("Content-Encoding"), e.brotli ? "br" : "");
      EXPECT_EQ(res.get_header_value("Content-Type"), shell::assets::mime_type(path));
      // The stored stream itself, byte for byte, or the file.
      EXPECT_TRUE(res.body == (e.brotli ? std::string(shell::assets::stored_bytes(*stored)) : plain))
          << res.body.size() << " bytes";
    }
  }

  // Pages carry the bridge object, so they always go plain; so do the bridge's own answers.
  const auto page = get("/sync", "gzip, deflate, br");
  EXPECT_FALSE(page.has_header("Content-Encoding"));
  EXPECT_THAT(page.body, HasSubstr(R"(<head><script src="/__qm/bridge.js"></script>)"));
  EXPECT_FALSE(get("/__qm/bridge.js", "br").has_header("Content-Encoding"));
  auto answer = c.Post("/__qm/invoke",
                       httplib::Headers{{"Authorization", "Bearer " + serve.token()}, {"Accept-Encoding", "gzip, br"}},
                       ordered_json{{"cmd", "plugin:app|version"}, {"args", ordered_json::object()}}.dump(),
                       "application/json");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_header("Content-Encoding"));
  // Decompression is off for this client, so an exact match also shows that the bytes were not
  // compressed.
  EXPECT_EQ(answer->body, R"({"ok":"1.1.7"})");
  EXPECT_EQ(serve.stop().status, 0);
}

TEST_F(ServeBridge, BuiltinsPassTheGateAndDialogsTakeTheScriptedAnswers) {
  const fs::path answers = folders_.root() / "dialogs.json";
  write_file(answers, R"(["/srv/backups/one", null, "/srv/export.zip"])");
  const fs::path opened_log = folders_.root() / "opener.log";
  EnvVars env = folders_.env();
  // The child takes its environment at launch, so the variable has to be added before the program
  // starts.
  env.emplace_back("QUILLMERE_OPENER_LOG", opened_log.string());
  ServeProgram serve(env, {"--serve-dialogs", answers.string()});
  ASSERT_TRUE(serve.started()) << serve.line();

  // The order of the dialog rows matters, since each call uses up one scripted answer: the first
  // open gets the folder, the second the null, and the first save the zip path. The second save
  // finds the list used up and also answers null.
  const struct {
    std::string cmd;
    ordered_json args;
    std::string body;
  } cases[] = {
      {"plugin:window|set_size", ordered_json::object(), R"({"err":"Command plugin:window|set_size not allowed by ACL"})"},
      {"plugin:app|version", ordered_json::object(), R"({"ok":"1.1.7"})"},
      {"plugin:window|is_maximized", ordered_json::object(), R"({"ok":false})"},
      {"plugin:window|toggle_maximize", ordered_json::object(), R"({"ok":null})"},
      {"plugin:image|from_path", {{"path", "/etc/hostname"}}, R"({"err":"Command plugin:image|from_path is not available in this build"})"},
      {"plugin:dialog|open", {{"directory", true}}, R"({"ok":"/srv/backups/one"})"},
      {"plugin:dialog|open", ordered_json::object(), R"({"ok":null})"},
      {"plugin:dialog|save", {{"defaultPath", "export.zip"}}, R"({"ok":"/srv/export.zip"})"},
      {"plugin:dialog|save", ordered_json::object(), R"({"ok":null})"},
      {"plugin:opener|open_url", {{"url", "https://example.com/x"}}, R"({"ok":null})"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, R"({"err":"Not allowed to open url file:///etc/passwd"})"},
      {"Login", ordered_json::object(), R"({"err":"Command Login not found"})"},
  };
  for (const auto& c : cases) {
    auto res = serve.invoke(c.cmd, c.args);
    ASSERT_TRUE(res) << c.cmd;
    // An error from a command still comes back as 200, with the text under err. The 400 below is
    // for a request that names no command at all. The last row shows that names are
    // case-sensitive, as login exists and Login does not.
    EXPECT_EQ(res->status, 200) << c.cmd;
    EXPECT_EQ(res->body, c.body) << c.cmd;
  }
  auto bad = serve.client().Post("/__qm/invoke", {{"Authorization", "Bearer " + serve.token()}}, R"({"args":{}})",
                                 "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"err":"invalid request: missing field `cmd`"})");
  EXPECT_THAT(read_file(opened_log), HasSubstr("https://example.com/x"));

  // The page's exit ends the program through the exit handling.
  auto exited = serve.invoke("plugin:process|exit", {{"code", 0}});
  ASSERT_TRUE(exited);
  // The reply has to arrive before the program goes down, so the page that asked for the exit
  // still gets its answer.
  EXPECT_EQ(exited->body, R"({"ok":null})");
  const auto outcome = serve.stop();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(all_log_files(), HasSubstr("loopback bridge stopping"));
}

TEST_F(ServeBridge, FrontendLinesAreWrittenOnOneLineAndCappedFieldsAreDropped) {
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  // The message holds a carriage return and a line feed. Both are removed with nothing put in
  // their place, so the log reads "line oneline two" and one message cannot pass for two log
  // lines.
  EXPECT_EQ(serve.ask("log_from_frontend", {{"level", "warn"}, {"target", "frontend::backup"}, {"message", "line one\r\nline two"},
                                            {"fields", {{"component", "e2e"}, {"n", 1}}}}),
            ordered_json::parse(R"({"ok":null})"));
  // The 3000-character value takes the fields over their cap. They are then dropped entirely,
  // leaving an empty string and fields_truncated=true, not a cut-off piece of JSON.
  EXPECT_EQ(serve.ask("log_from_frontend", {{"level", "info"}, {"message", "big fields"},
                                            {"fields", {{"blob", std::string(3000, 'x')}}}}),
            ordered_json::parse(R"({"ok":null})"));
  EXPECT_EQ(serve.stop().status, 0);
  EXPECT_THAT(folders_.log_line_with("line oneline two"),
              HasSubstr(R"([WRN] [(not logged in)] [none] line oneline two fields="{\"component\":\"e2e\",\"n\":1}" fields_truncated=false)"));
  EXPECT_THAT(folders_.log_line_with("big fields"), HasSubstr(R"(big fields fields="" fields_truncated=true)"));
}

TEST_F(ServeBridge, LocalFilesComeOnlyFromAGrantedBackupFolder) {
  const fs::path backup = folders_.root() / "backup";
  std::string photo(200'000, '\0');
  // The bytes run from 0 to 252, including NUL and line ends, so any handling as text would show.
  // 253 does not divide the usual block sizes: byte 4096 is 48 where byte 0 is 0, so a repeated or
  // shifted block is noticed.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i % 253);
  write_file(backup / "Manifest.db", "");
  write_file(backup / "thumbs" / "a b.jpg", photo);
  write_file(folders_.root() / "outside.jpg", "outside");
  ServeProgram serve(folders_.env());
  ASSERT_TRUE(serve.started()) << serve.line();
  // Encoding the path lets the space in the file name and the slashes pass through the query. The
  // token travels in the URL as well, so these requests need no header.
  const auto asset_path = [&](const fs::path& file) {
    return fmt::format("/__qm/asset?path={}&token={}", shell::percent_encode_component(file.string()), serve.token());
  };
  auto c = serve.client();
  auto before = c.Get(asset_path(backup / "thumbs" / "a b.jpg"));
  ASSERT_TRUE(before);
  // The file exists and the token is right, so the refusal comes only from the folder not having
  // been granted yet. After list_gallery_albums names the folder, the same URL is served.
  EXPECT_EQ(before->status, 403);
  EXPECT_EQ(before->body, "");

  (void)serve.ask("list_gallery_albums", {{"backupPath", backup.string()}});
  auto served = c.Get(asset_path(backup / "thumbs" / "a b.jpg"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg");
  // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 bytes of binary data.
  EXPECT_TRUE(served->body == photo);
  // The second path starts inside the granted folder and climbs out to outside.jpg. The missing
  // file gets the same 403 as the others, so the answer does not reveal whether a file exists.
  for (const fs::path& refused : {folders_.root() / "outside.jpg", backup / "thumbs" / ".." / ".." / "outside.jpg",
                                  backup / "thumbs" / "missing.jpg"}) {
    auto got = c.Get(asset_path(refused));
    ASSERT_TRUE(got) << refused;
    EXPECT_EQ(got->status, 403) << refused;
  }
  EXPECT_EQ(serve.stop().status, 0);
}

// Reads the event stream on its own thread until `frames` events arrived or the stream ends.
class EventReader {
 public:
  EventReader(const ServeProgram& serve, std::size_t frames) : client_(serve.client()) {
    // The thread starts in the constructor body, when every member is ready. Starting it in the
    // initializer list would be too early, as opened_, mu_ and text_ are declared after thread_.
    // The token is copied, so the thread does not touch the ServeProgram.
    thread_ = std::thread([this, frames, token = serve.token()] {
      client_.Get(
          "/__qm/events?token=" + token, [&](const httplib::Response& res) {
            // The status is stored before opened_ is set, so a caller that has seen opened_ turn
            // true reads the finished value.
            status_ = res.status;
            opened_.store(true);
            return true;
          },
          [&](const char* data, std::size_t size) {
            std::lock_guard lock(mu_);
            text_.append(data, size);
            std::size_t count = 0;
            // The whole text is counted again for each chunk because a marker can be split between
            // two, such as "da" and then "ta: ".
            for (std::size_t at = text_.find("data: "); at != std::string::npos; at = text_.find("data: ", at + 1)) ++count;
            // Returning false makes httplib abandon the request, which ends the thread once enough
            // events are in.
            return count < frames;
          });
      // Set again for a request that ended without any response, so wait_open() does not sit out
      // its full time. The status is then still 0.
      opened_.store(true);
    });
  }
  ~EventReader() {
    // Breaks off a stream that is still open; without this the join would wait for events that may
    // not come. After an earlier join() the thread is no longer joinable and is skipped.
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void wait_open() const {
    // Waits at most 1000 times 10 ms, about 10 seconds, and then returns without reporting
    // failure, so the caller has to check status().
    for (int i = 0; i < 1000 && !opened_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void join() { thread_.join(); }
  int status() const { return status_; }
  std::string text() {
    // The reader thread may still be appending, so the text is copied under the lock.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::atomic<bool> opened_{false};
  int status_ = 0;
  std::mutex mu_;
  std::string text_;
};

TEST_F(ServeBridge, EventsStreamToThePageAndPasswordsStayOutOfTheLog) {
  constexpr std::string_view kPassword = "Qx7-never-in-logs";
  FakeService service(ordered_json{{"accounts", ordered_json::array({{{"email", "ada@example.org"},
                                                                      {"password", kPassword},
                                                                      {"id", "u-a"},
                                                                      {"firstName", "Ada"}}})}});
  ASSERT_TRUE(service.running()) << service.start_error();
  ServeProgram serve(folders_.env(service.base_url()));
  ASSERT_TRUE(serve.started()) << serve.line();
  // The stream is opened before anything that causes the event, so the event cannot be sent while
  // no one is listening.
  EventReader events(serve, 1);
  events.wait_open();
  EXPECT_EQ(events.status(), 200);

  const auto login = serve.ask("login", {{"email", "ada@example.org"}, {"password", kPassword}});
  ASSERT_TRUE(login.is_object() && login.contains("ok")) << login.dump();
  // The account is marked as deleted at the service while the program still holds its session. The
  // profile request that follows is what makes the program find out and send the event.
  ASSERT_TRUE(service.add_account({{"email", "ada@example.org"}, {"deleted", true}}));
  (void)serve.ask("get_user_profile");
  // Returns once the single expected event has arrived or the stream has ended, so the text is
  // complete when it is checked.
  events.join();
  EXPECT_THAT(events.text(), HasSubstr(R"(data: {"event":"auth://session-expired","payload":{"reason":"account_deleted"}})"));

  EXPECT_EQ(serve.stop().status, 0);
  // Read after the stop, so lines written during shutdown are searched too.
  EXPECT_THAT(all_log_files(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace qm::test
