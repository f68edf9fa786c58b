/*
 * Exercises the headless bridge over real pipes: a test writes request lines as raw bytes, the
 * backend reads them on a second thread, and the hooks passed to `start` play the application's
 * part. `Bridge` owns the pipes and the thread, and `Held` keeps invocations back so that the test
 * decides when answers go out. The usual order is start, send, close the input, join, then read
 * the lines. Results that hooks leave in plain variables are read after `join`, which orders the
 * access between the threads.
 */
#include "shell/headless/headless_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace qm::shell::headless {
namespace {

// The bridge on two pipes, run on its own thread; the hooks are the test's.
class Bridge {
 public:
  Bridge() {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    backend_ = make_backend(in_[0], out_[1]);
  }
  // Closing the input first gives the reader its end of file, without which the join could wait
  // forever. The other descriptors are closed once the thread no longer uses them.
  ~Bridge() {
    close_input();
    if (runner_.joinable()) runner_.join();
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }

  void start(ShellHooks hooks) {
    ShellConfig config;
    WindowConfig main;
    main.label = "main";
    config.windows.push_back(main);
    // `code_` is written on this thread and read in `join` after the thread has ended, so it needs
    // no lock.
    runner_ = std::thread(
        [this, config, hooks = std::move(hooks)]() mutable { code_ = backend_->run(config, std::move(hooks)); });
  }
  // Writing by length lets NUL bytes through. A full pipe blocks the write, so text larger than
  // its buffer needs a started bridge to drain it.
  void send(std::string_view text) {
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The -1 lets the destructor call this again without closing a descriptor number that may have
  // been reused.
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Waits for `run` to return; its exit code.
  int join() {
    runner_.join();
    return code_;
  }
  // Every line written so far (call after `join`, or once the writers are done).
  std::vector<std::string> lines() {
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
    // The test itself holds the write end open, so a blocking read would never see an end of file;
    // non-blocking, the loop stops once the pipe is empty. Text gathers in `text_`, so a second
    // call returns the earlier lines again, and an unfinished last line is left out.
    char buf[4096];
    for (ssize_t n; (n = ::read(out_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text_.substr(start, end - start));
    }
    return out;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<ShellBackend> backend_;
  std::thread runner_;
  int code_ = -1;
  std::string text_;
};

// Invocations the test answers itself, later.
class Held {
 public:
  void hold(Invocation inv) {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(inv));
    cv_.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_.size() >= n; });
  }
  // `answered_` is set before the first reply, because the last one can let the bridge reach
  // `on_exit`, which may ask `answered`. Replying outside the lock spares that hook a wait.
  void answer_all() {
    std::vector<Invocation> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
      answered_ = true;
    }
    for (auto& inv : held) inv.reply(nlohmann::ordered_json{{"late", inv.name}});
  }
  bool answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Invocation> held_;
  bool answered_ = false;
};

TEST(HeadlessBridge, EnvelopeIdsRefusalsEventsAndWindow) {
  test::LogCapture cap;
  Bridge bridge;
  bool setup_done = false;
  bool exited = false;
  bridge.start(ShellHooks{
      .invoke =
          [&](Invocation& inv, const AppHandle&) {
            EXPECT_TRUE(setup_done);  // nothing is delivered before setup has returned
            // Returning false without a reply marks the command as unknown; the bridge then writes
            // "Command nope not found" itself.
            if (inv.name != "echo") return false;
            nlohmann::ordered_json keys = nlohmann::ordered_json::array();
            // Each argument arrives as a name and its raw JSON text, so the repeated key in
            // `{"c":1,"c":2}` comes back untouched and "s" keeps its quotes.
            for (const auto& [k, raw] : inv.args) keys.push_back(k + "=" + raw);
            inv.reply(std::move(keys));
            return true;
          },
      .setup =
          [&](const AppHandle& app) {
            ASSERT_NE(app->window("main"), nullptr);
            EXPECT_EQ(app->window("other"), nullptr);
            (void)app->window("main")->set_min_size(900, 700);
            (void)app->window("main")->maximize();
            (void)app->emit("device-status", {{"connected", false}});
            setup_done = true;
          },
      .on_exit = [&](const AppHandle&) { exited = true; },
  });
  std::string deep = R"({"id":9,"cmd":"echo","args":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}\n";
  bridge.send(R"({"id":"x-1","cmd":"echo","args":{"b":{"c":1,"c":2},"a":"s"}})"
              "\n"
              R"({"cmd":"echo","id":  12 })"
              "\n"
              R"({"id":3,"cmd":"echo","args":[]})"
              "\n"
              R"({"id":4,"id":5,"cmd":"echo"})"
              "\n"
              R"({"cmd":"echo"})"
              "\n"
              R"({"id":true,"cmd":"echo"})"
              "\n"
              R"({"id":6,"cmd":"nope","args":{}})"
              "\n" +
              deep);
  bridge.close_input();
  EXPECT_EQ(bridge.join(), 0);
  EXPECT_TRUE(exited);
  // Answers follow the order of the requests, after the event emitted in `setup`. When `id` is
  // given twice, neither value is used and the answer carries null.
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{
                                R"({"event":"device-status","payload":{"connected":false}})",
                                R"({"id":"x-1","ok":["b={\"c\":1,\"c\":2}","a=\"s\""]})",
                                R"({"id":12,"ok":[]})",
                                R"({"id":3,"err":"invalid request: `args` must be an object"})",
                                R"({"id":null,"err":"invalid request: duplicate field `id`"})",
                                R"({"id":null,"err":"invalid request: missing field `id`"})",
                                R"({"id":null,"err":"invalid request: `id` must be a number or a string"})",
                                R"({"id":6,"err":"Command nope not found"})",
                                R"({"id":9,"err":"invalid request: recursion limit exceeded"})",
                            }));
  std::vector<std::string> ops;
  // The window calls made in `setup` leave one log entry each, in call order, and no line on the
  // output.
  for (const auto& e : cap.for_target("shell::headless")) {
    EXPECT_EQ(e.message, "window op");
    ops.push_back(e.field("op").value_or(""));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"set_min_size", "maximize"}));
}

// Answers "echo" with its argument names; every other line must be refused by the reader.
ShellHooks echo_names_hooks() {
  return ShellHooks{
      .invoke =
          [](Invocation& inv, const AppHandle&) {
            // Only names come back, so a deeply nested argument need not be spelled out in the
            // expected answer.
            nlohmann::ordered_json keys = nlohmann::ordered_json::array();
            for (const auto& [k, raw] : inv.args) keys.push_back(k);
            inv.reply(std::move(keys));
            return inv.name == "echo";
          },
      .setup = [](const AppHandle&) {},
      .on_exit = [](const AppHandle&) {},
  };
}

// `levels` counts bracket pairs: 2 gives `[[]]`. The request object and `args` come on top of
// that.
std::string nested_arg(std::size_t levels) {
  return R"({"id":"deep","cmd":"echo","args":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
}

TEST(HeadlessBridge, EachBadLineGetsOneAnswerWithItsIdWhenReadable) {
  using namespace std::string_literals;
  struct BadLineCase {
    std::string line;
    std::string answer;
  };
  // Columns count from 1: in the second case the first object fills 1 to 21 and the stray one
  // starts at 23. Cut-off input is reported one past its end, so the 14 bytes of `{"id":6,"cmd":`
  // give 15. Literals holding a NUL need the `s` suffix, or the string would end there.
  const std::vector<BadLineCase> cases = {
      {R"({"id":1,"cmd":"echo","cmd":"other"})", R"({"id":1,"err":"invalid request: duplicate field `cmd`"})"},
      {R"({"id":2,"cmd":"echo"} {"id":3})", R"({"id":2,"err":"invalid request: not valid JSON at column 23"})"},
      {"{\"id\":3,\"cmd\":\"ec\0ho\"}"s, R"({"id":3,"err":"invalid request: not valid JSON at column 18"})"},
      {R"({"id":4,"cmd":"echo","args":{"a":"\ud800"}})",
       R"({"id":4,"err":"invalid request: not valid JSON at column 41"})"},
      {"{\"id\":5,\"cmd\":\"echo\",\"args\":{\"a\":\"\xff\"}}",
       R"({"id":5,"err":"invalid request: not valid JSON at column 35"})"},
      // The id after the fault is still read, and comes back as written.
      {"{\"cmd\":\"ec\x01ho\",\"id\":\"late\"}", R"({"id":"late","err":"invalid request: not valid JSON at column 11"})"},
      // An id that is itself unreadable is not echoed.
      {"{\"id\":\"\xff\",\"cmd\":\"echo\"}", R"({"id":null,"err":"invalid request: not valid JSON at column 8"})"},
      // The parser stops at a NUL byte: an id the byte follows is not read as a number.
      {"{\"id\":44\0}"s, R"({"id":null,"err":"invalid request: not valid JSON at column 9"})"},
      {"{\"cmd\":\"echo\",\"id\":45\0}"s, R"({"id":null,"err":"invalid request: not valid JSON at column 22"})"},
      {R"({"id":6,"cmd":)", R"({"id":6,"err":"invalid request: not valid JSON at column 15"})"},
      {R"(nope)", R"({"id":null,"err":"invalid request: not valid JSON at column 2"})"},
      {R"([1,2])", R"({"id":null,"err":"invalid request: expected a JSON object"})"},
      // The depth bound is what the caller nests inside an argument.
      {nested_arg(128), R"({"id":"deep","ok":["a"]})"},
      {nested_arg(129), R"({"id":"deep","err":"invalid request: recursion limit exceeded"})"},
  };
  Bridge bridge;
  bridge.start(echo_names_hooks());
  for (const auto& c : cases) bridge.send(c.line + "\n");
  bridge.close_input();
  EXPECT_EQ(bridge.join(), 0);
  const auto lines = bridge.lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].answer) << "line " << i;
}

// A long argument reaches the command whole and in its place among the others, however the line ends;
// one that is not JSON is refused at its column.
TEST(HeadlessBridge, LongArgumentsReachTheCommandWhole) {
  // The text is already JSON-encoded and mixes raw UTF-8 with escapes, so decoding and re-encoding
  // it on the way would show. At 3 MiB or more it cannot fit a default pipe buffer and arrives in
  // many reads.
  std::string big;
  while (big.size() < (std::size_t{3} << 20)) big += "caf\xC3\xA9 \\\"quoted\\\" \\u00e9 line\\n ";
  const std::string text = "\"" + big + "\"";
  const std::string head = R"({"id":4,"cmd":"echo","args":{"text":")";
  // The control byte directly follows `head` and `big`, so its column, counted in bytes from 1, is
  // their lengths plus one.
  const std::string bad_at = std::to_string(head.size() + big.size() + 1);
  std::mutex mu;
  std::vector<std::vector<std::pair<std::string, std::string>>> seen;
  Bridge bridge;
  bridge.start(ShellHooks{
      .invoke =
          [&](Invocation& inv, const AppHandle&) {
            {
              std::lock_guard lock(mu);
              seen.push_back(inv.args);
            }
            inv.reply(nlohmann::ordered_json::array());
            return true;
          },
      .setup = [](const AppHandle&) {},
      .on_exit = [](const AppHandle&) {},
  });
  bridge.send(R"({"id":1,"cmd":"echo","args":{"a":1,"text":)" + text + R"(,"z":[true]}})" "\n");
  bridge.send(R"({"id":2,"cmd":"echo","args":{"text":)" + text + R"(,"b":"x"}})" "\r\n");
  // This line is left open; the newline that starts the next send ends it.
  bridge.send(R"({"id":3,"cmd":"echo","args":{"text":)" + text + "}}");
  bridge.send("\n" + head + big + "\x01\"}}\n");
  bridge.close_input();
  EXPECT_EQ(bridge.join(), 0);
  using Args = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(seen.size(), 3u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text, as EXPECT_EQ
  // would.
  EXPECT_TRUE(seen[0] == (Args{{"a", "1"}, {"text", text}, {"z", "[true]"}}));
  EXPECT_TRUE(seen[1] == (Args{{"text", text}, {"b", R"("x")"}}));
  EXPECT_TRUE(seen[2] == (Args{{"text", text}}));
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{
                                R"({"id":1,"ok":[]})",
                                R"({"id":2,"ok":[]})",
                                R"({"id":3,"ok":[]})",
                                R"({"id":4,"err":"invalid request: not valid JSON at column )" + bad_at + R"("})",
                            }));
}

TEST(HeadlessBridge, LineOverTheCapIsRefusedWithoutBeingHeld) {
  // Four times the 16777216-byte limit, so that holding the whole line would stand out in the
  // process's memory.
  constexpr std::size_t kLineBytes = std::size_t{64} << 20;
  // On Linux `ru_maxrss` is the peak in KiB and never falls, so the first reading has to come
  // before the line is sent.
  const auto peak_kib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
  };
  Bridge bridge;
  bridge.start(echo_names_hooks());
  const std::size_t before = peak_kib();
  const std::string head = R"({"id":"big","cmd":"echo","args":{"a":")";
  bridge.send(head);
  const std::string filler(std::size_t{1} << 20, 'x');
  for (std::size_t sent = head.size(); sent < kLineBytes; sent += filler.size()) bridge.send(filler);
  // The first newline ends the oversized line. The request after it must still be served, so the
  // reader has to skip the excess and carry on.
  bridge.send("\"}}\n{\"id\":2,\"cmd\":\"echo\",\"args\":{\"b\":1}}\n");
  bridge.close_input();
  EXPECT_EQ(bridge.join(), 0);
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{
                                R"({"id":"big","err":"invalid request: line longer than 16777216 bytes"})",
                                R"({"id":2,"ok":["b"]})",
                            }));
  // The bound is 65536 / 2 = 32768 KiB, or 32 MiB: room for a line up to the 16 MiB limit and the
  // filler, but not for all 64 MiB.
  EXPECT_LT(peak_kib() - before, kLineBytes / 1024 / 2);
}

TEST(HeadlessBridge, EndOfInputWaitsForStartedCommandsBeforeTheExitEvent) {
  Bridge bridge;
  Held held;
  bool answered_before_exit = false;
  bridge.start(ShellHooks{
      .invoke =
          [&](Invocation& inv, const AppHandle&) {
            held.hold(std::move(inv));
            return true;
          },
      .setup = [](const AppHandle&) {},
      .on_exit = [&](const AppHandle&) { answered_before_exit = held.answered(); },
  });
  // The second request has no line end, so the end of input must complete it.
  bridge.send("{\"id\":1,\"cmd\":\"slow\"}\n{\"id\":2,\"cmd\":\"slower\"}");
  bridge.close_input();
  // Both must be held before answering: one arriving after `answer_all` would get no reply, and
  // `run` would go on waiting for it.
  held.wait_for(2);
  held.answer_all();
  EXPECT_EQ(bridge.join(), 0);
  EXPECT_TRUE(answered_before_exit);
  EXPECT_EQ(bridge.lines(),
            (std::vector<std::string>{R"({"id":1,"ok":{"late":"slow"}})", R"({"id":2,"ok":{"late":"slower"}})"}));
}

TEST(HeadlessBridge, StopSignalDeliversTheExitEventWithoutWaiting) {
  Bridge bridge;
  Held held;
  bool exited = false;
  bridge.start(ShellHooks{
      .invoke =
          [&](Invocation& inv, const AppHandle&) {
            held.hold(std::move(inv));
            return true;
          },
      .setup = [](const AppHandle&) {},
      .on_exit = [&](const AppHandle&) { exited = true; },
  });
  // The input stays open, so it is the signal and not an end of input that makes `run` return.
  bridge.send("{\"id\":1,\"cmd\":\"never\"}\n");
  held.wait_for(1);  // the bridge is reading, so its handler is in place
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(bridge.join(), 0);
  EXPECT_TRUE(exited);
  EXPECT_FALSE(held.answered());
  held.answer_all();  // a late answer after the exit still goes out whole
  // `lines` does not wait, so this relies on `reply` having written its line by the time it
  // returns.
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{R"({"id":1,"ok":{"late":"never"}})"}));
}

}  // namespace
}  // namespace qm::shell::headless
