/*
 * Gives store benchmarks both ends of an HTTP exchange on the local machine. The server binds
 * first, then listens on its own thread, and its constructor returns once that thread is accepting
 * or the bind has failed. The poster keeps one curl handle and one header list for its lifetime,
 * so successive posts can reuse the connection.
 */
#include "support/loopback_store.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "fakes/service/message_count.h"

namespace qm::test {

struct LoopbackStoreServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<std::uint64_t> posts{0};
};

LoopbackStoreServer::LoopbackStoreServer() : state_(std::make_unique<State>()) {
  // Without it Nagle holds each answer for the client's delayed ACK, and both sides mostly wait.
  state_->server.set_tcp_nodelay(true);
  // The handler captures the raw `State` pointer, which stays valid because the destructor joins
  // the thread before `state_` is freed.
  state_->server.Post(".*", [s = state_.get()](const httplib::Request& req, httplib::Response& res) {
    s->posts.fetch_add(1);
    // The client counts a store as done only when the reply covers its messages.
    res.set_content(fmt::format(R"({{"stored":{}}})", fake::count_store_messages(req.body)), "application/json");
  });
  state_->port = state_->server.bind_to_any_port("127.0.0.1");
  // On a failed bind no thread starts, which is why the destructor checks `joinable`.
  if (state_->port <= 0) return;
  state_->thread = std::thread([s = state_.get()] { s->server.listen_after_bind(); });
  while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackStoreServer::~LoopbackStoreServer() {
  // `listen_after_bind` returns only once the server stops, so joining first would hang.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int LoopbackStoreServer::port() const { return state_->port; }
std::string LoopbackStoreServer::base() const { return fmt::format("http://127.0.0.1:{}/api", state_->port); }
std::uint64_t LoopbackStoreServer::posts() const { return state_->posts.load(); }

namespace {

// Reporting the full size tells curl the data was consumed; a smaller count would abort the
// transfer.
std::size_t loopback_discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

CurlJsonPoster::CurlJsonPoster(const std::string& url, const std::string& token)
    : curl_(curl_easy_init()), headers_(nullptr) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers_ = headers;
  if (curl_ == nullptr) return;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // curl keeps this pointer without copying the list, so the list is freed only in the destructor.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, loopback_discard);
  curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);  // as the program's own client sends
}

CurlJsonPoster::~CurlJsonPoster() {
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

bool CurlJsonPoster::post(std::string_view body) {
  if (curl_ == nullptr) return false;
  // curl does not copy the body, and a string_view need not end in a NUL, so the size is set
  // explicitly.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  long status = 0;
  return curl_easy_perform(curl_) == CURLE_OK && curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
}

}  // namespace qm::test
