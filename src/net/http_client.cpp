/*
 * Runs blocking HTTP requests on libcurl easy handles. `send` checks the request, takes a handle
 * from the idle pool or makes one, sets its options, performs the transfer and returns a
 * `Response` or a `SendError`. Meanwhile libcurl's callbacks fill one `Transfer` on the stack of
 * `send`, noting there why they stopped a transfer, and `transfer_error` reads those notes before
 * it falls back on libcurl's code. The idle pool and the shared DNS and TLS session caches belong
 * to the client and are guarded by mutexes. A handle must be reset before the form is freed or the
 * handle is pooled, because its options point into the stack of `send`.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/writer.h"
#include "net/failure.h"
#include "net/mime_type.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace qm::net {
namespace {

// Idle easy handles kept for their live connections; more are closed when they come back.
constexpr std::size_t kMaxIdleHandles = 8;

// Global initialisation runs once per process. Its result is kept, so each later `create` reports
// the same failure instead of trying again.
std::once_flag g_global_once;
CURLcode g_global_rc = CURLE_OK;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// Everything the callbacks of one transfer share. Lives on `send`'s stack.
struct Transfer {
  // Must be set before the transfer starts, since the callbacks use it without a null test.
  const Request* request = nullptr;
  Response response;
  // Set at the blank line that ends a head with status 200 or above. It decides whether a later
  // failure counts as sending or reading.
  bool head_received = false;
  bool body_too_large = false;
  bool head_delivered = false;  // the body sink has seen the head
  bool sink_refused = false;    // the body sink ended the transfer
  std::optional<error::TransportCause> body_failure;  // a request body reader failed or ended short

  // A request without an abort object cannot be cancelled.
  bool cancelled() const { return request->abort && request->abort->cancelled(); }
};

// One streamed body (the request body or a file part) being pulled.
struct Stream {
  Transfer* transfer = nullptr;
  const StreamedData* data = nullptr;
  // Bytes handed to libcurl since the start or the last rewind; it does not pass `data->length`.
  std::uint64_t sent = 0;
};

// Read callback for request bodies and file parts. Returning 0 ends the body normally; each
// problem with the reader is stored in `body_failure` before the abort code is returned, because
// libcurl's own error would not name the cause.
size_t read_stream(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* s = static_cast<Stream*>(arg);
  Transfer& t = *s->transfer;
  if (t.cancelled()) return CURL_READFUNC_ABORT;
  // Cannot wrap, because each read is limited to what remains. With length 100, 90 sent and a
  // 64-byte buffer, `want` is 10.
  const std::uint64_t remaining = s->data->length - s->sent;
  if (remaining == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * nitems, remaining));
  if (want == 0) return 0;
  try {
    if (!s->data->read) {
      t.body_failure = error::TransportCause{"request body has no reader", std::nullopt};
      return CURL_READFUNC_ABORT;
    }
    auto got = s->data->read(std::span<char>(buffer, want));
    if (!got) {
      t.body_failure = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    // The length was announced to libcurl beforehand, so an early end is an error, not a shorter
    // body. A count above `want` means the reader claims more than the span could hold.
    if (*got == 0 || *got > want) {
      t.body_failure =
          error::TransportCause{*got == 0
                                    ? fmt::format("request body ended after {} of {} bytes", s->sent, s->data->length)
                                    : fmt::format("request body reader wrote {} bytes into a buffer of {}", *got, want),
                                std::nullopt};
      return CURL_READFUNC_ABORT;
    }
    s->sent += *got;
    return *got;
  } catch (...) {
    // Nothing may unwind through libcurl.
    t.body_failure = error::TransportCause{"request body reader failed", std::nullopt};
    return CURL_READFUNC_ABORT;
  }
}

// libcurl seeks when it has to send a body again, for instance after a reused connection turns out
// dead. Only a return to the start is supported.
int seek_stream(void* arg, curl_off_t offset, int origin) {
  auto* s = static_cast<Stream*>(arg);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // An untouched stream is already at its start, so this works even without a rewind function.
  if (s->sent == 0) return CURL_SEEKFUNC_OK;
  try {
    if (!s->data->rewind || !s->data->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
  s->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Nothing may unwind through libcurl; a sink that throws counts as one that refused.
bool feed_sink(Transfer& t, std::string_view piece) {
  try {
    if (t.request->body_sink(t.response, piece)) return true;
  } catch (...) {
  }
  t.sink_refused = true;
  return false;
}

// Write callback for the reply body: pieces go to the sink if there is one and are otherwise
// collected in `response.body`. Returning less than `len` makes libcurl end the transfer with an
// error, and the flags in `Transfer` say why.
size_t write_body(char* data, size_t size, size_t nmemb, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * nmemb;
  if (t->cancelled()) return 0;
  if (t->request->body_sink) {
    // The sink gets the head as one call with an empty piece before any data. `on_header` normally
    // makes that call, and the shared flag keeps it from happening twice.
    if (!t->head_delivered) {
      t->head_delivered = true;
      if (!feed_sink(*t, {})) return 0;
    }
    return feed_sink(*t, std::string_view(data, len)) ? len : 0;
  }
  std::string& body = t->response.body;
  // Written as a subtraction so that no sum can overflow. The body never exceeds the cap, so the
  // right-hand side cannot wrap.
  if (len > kMaxReplyBody - body.size()) {
    t->body_too_large = true;
    return 0;
  }
  try {
    // A first piece of 100 bytes reserves 4096; needing 5000 later reserves 8192.
    const std::size_t needed = body.size() + len;
    // Capacities are powers of two up to the cap (itself one): libstdc++ turns a request below twice
    // the old capacity into twice the old capacity, which could pass the cap.
    if (needed > body.capacity()) body.reserve(std::bit_ceil(std::max<std::size_t>(needed, 4096)));
    body.append(data, len);
  } catch (...) {
    // A failed allocation is reported in the same way as a body over the cap.
    t->body_too_large = true;
    return 0;
  }
  return len;
}

// Blanks go from both ends, line-end characters only from the back.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl calls this once per header line, including the status line and the blank line that
// closes a head. The status decides at that blank line whether the head was final.
size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * nitems;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx reply): only the last one counts.
      t->response.headers.clear();
      t->response.status = 0;
      const auto sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed and the
      // digits are at 9 to 11. "HTTP/2 204" just fits, with its space at 6 and a length of 10.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        unsigned v = 0;
        bool ok = true;
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          // A non-digit still enters `v`, but unsigned arithmetic makes that harmless and the
          // value is dropped when `ok` is false.
          if (line[i] < '0' || line[i] > '9') ok = false;
          v = v * 10 + static_cast<unsigned>(line[i] - '0');
        }
        if (ok) t->response.status = static_cast<std::uint16_t>(v);
      }
    } else if (line.empty()) {
      // A 1xx head leaves the flag unset, so the sink does not see interim replies.
      if (t->response.status >= 200) t->head_received = true;
      if (t->head_received && t->request->body_sink && !t->head_delivered) {
        t->head_delivered = true;
        if (!feed_sink(*t, {})) return 0;
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // A line starting with a blank continues the previous value: "a" followed by "  b" becomes
      // "a b". With no earlier header it is ignored.
      if (!t->response.headers.empty()) {
        auto& value = t->response.headers.back().second;
        value += ' ';
        value += trim_blanks(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim_blanks(line.substr(colon + 1))));
    }
  } catch (...) {
    // An exception must not cross libcurl's C frames; the short count stops the transfer instead.
    return 0;
  }
  return len;
}

// libcurl also calls this while no data moves, so an abort takes effect during connecting or
// waiting. A non-zero result ends the transfer.
int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->cancelled() ? 1 : 0;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = text::ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, h.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

// Error: the reason the URL is refused.
std::expected<void, std::string> check_url(const std::string& url) {
  // The URL is passed on as a C string, which would end at the NUL and silently drop the rest.
  if (url.find('\0') != std::string::npos) return std::unexpected("invalid URL: it holds a NUL byte");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::unexpected("invalid URL: no scheme");
  std::unique_ptr<char, CurlStringDeleter> scheme_text(raw);
  const std::string scheme = text::ascii_lower(raw);
  if (scheme == "https") return {};
  if (scheme != "http") return std::unexpected(fmt::format("unsupported URL scheme `{}`", text::to_valid_utf8(scheme)));
  // The scheme string is already owned by `scheme_text`, so the pointer can be reused for the
  // host.
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::unexpected("invalid URL: no host");
  std::unique_ptr<char, CurlStringDeleter> host_text(raw);
  // Credentials travel only over TLS.
  if (!is_loopback_host(raw)) return std::unexpected("plain http is allowed only to a loopback host");
  return {};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Error: the reason the request cannot be made, before anything is sent.
std::expected<void, std::string> check_request(const Request& req) {
  if (auto url = check_url(req.url); !url) return url;
  for (const auto& [name, value] : req.headers) {
    // The name is tested before the value, so the message about a bad value can repeat the name
    // unchanged.
    if (!is_http_token(name)) return std::unexpected(fmt::format("invalid header name `{}`", text::to_valid_utf8(name)));
    // The value may be a credential: never repeat it.
    if (!is_header_value(value)) return std::unexpected(fmt::format("invalid value for header `{}`", name));
  }
  if (req.method == Method::Head && !std::holds_alternative<std::monostate>(req.body)) {
    return std::unexpected("a HEAD request has no body");
  }
  auto check_type = [](std::string_view type) -> std::expected<void, std::string> {
    if (!is_header_value(type)) return std::unexpected("invalid body content type");
    return {};
  };
  // Only these body kinds carry types from the caller. A JSON body gets a fixed type, and an empty
  // one has nothing to check.
  if (const auto* b = std::get_if<BytesBody>(&req.body)) return check_type(b->content_type);
  if (const auto* b = std::get_if<StreamBody>(&req.body)) return check_type(b->content_type);
  if (const auto* m = std::get_if<MultipartBody>(&req.body)) {
    for (const auto& part : m->parts) {
      if (const auto* tp = std::get_if<TextPart>(&part)) {
        if (has_nul(tp->name)) return std::unexpected("invalid form part name");
        // The text value needs no test: it is handed over with its length, so NUL bytes in it
        // survive.
        continue;
      }
      const auto& fp = std::get<FilePart>(part);
      // Both names reach libcurl as C strings, where a NUL would cut them short.
      if (has_nul(fp.name) || has_nul(fp.file_name)) return std::unexpected("invalid form part name");
      if (!is_mime_type(fp.content_type)) {
        return std::unexpected(fmt::format("invalid MIME type `{}` for form part `{}`",
                                           text::to_valid_utf8(fp.content_type), text::to_valid_utf8(fp.name)));
      }
    }
  }
  return {};
}

// Zero and negative durations both become 1 ms, so they expire almost at once instead of waiting
// without limit.
long as_curl_ms(std::chrono::milliseconds ms) {
  // libcurl reads 0 as "no limit".
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

// The first field of `SendError` tells an abort (true) from a failure (false).
SendError failed(error::TransportFailure f) { return SendError{false, std::move(f)}; }

SendError aborted_error(const std::string& url) {
  error::TransportFailure f;
  f.description = fmt::format("request aborted for url ({})", text::to_valid_utf8(url));
  return SendError{true, std::move(f)};
}

// The options of a transfer that do not depend on its body.
void set_transfer_options(CURL* h, const Request& req, const ClientOptions& options, CURLSH* share, char* errbuf,
                          Transfer& t) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Redirect following is not switched on and is off by default in libcurl, so a 3xx reply comes
  // back to the caller as it is.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, as_curl_ms(req.timeout.value_or(options.timeout)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(req.connect_timeout.value_or(options.connect_timeout)));
  // libcurl keeps this pointer, so the buffer must live until the handle is reset.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; without this `on_progress` would not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Refuses a reply whose announced length is over the cap before its body is read; `write_body`
  // catches those that announce none. With a sink nothing is collected, so no cap applies.
  if (!req.body_sink) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBody));
  if (!options.ca_bundle.empty()) {
    // Only the given authorities: no system folder of certificates beside them.
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (req.stall_timeout) {
    // Less than 1 byte per second for this many seconds counts as a time-out. The period is at
    // least 1, since 0 would switch the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::chrono::seconds::rep>(req.stall_timeout->count(), 1)));
  }
}

// The headers, method and body of one transfer, and everything libcurl points into meanwhile: it must
// outlive the transfer, and the form goes only after the handle that made it is reset.
struct CurlRequestSetup {
  CURL* h;
  const Request& req;
  Transfer& t;
  // A member, not a local, because libcurl reads the body from this string during the transfer
  // without copying it.
  std::string json_text;
  std::list<Stream> streams;  // stable addresses
  SlistPtr header_list;
  MimePtr mime;
  bool ok = true;  // false once anything could not be allocated

  void add_header(const std::string& line) {
    // On success the result is the list's head, usually the pointer already owned. It is therefore
    // released before the reset, which would otherwise free the list just extended. On failure the
    // old list stays owned and intact.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) {
      ok = false;
      return;
    }
    (void)header_list.release();
    header_list.reset(next);
  }

  // A content type among the caller's own headers wins over the one from the body.
  void set_content_type(const std::string& type) {
    if (find_header(req.headers, "content-type")) return;
    // The bare "Content-Type:" removes the form type that libcurl would add to a POST by itself.
    add_header(type.empty() ? std::string{"Content-Type:"} : "Content-Type: " + type);
  }

  // Sends a body of known length through `read_stream`. `data` is kept by address, so it must
  // outlive the transfer.
  void stream_body(const StreamedData& data) {
    Stream& s = streams.emplace_back(Stream{&t, &data, 0});
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_stream);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_stream);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &s);
  }

  void fixed_body(const std::string& data) {
    // The explicit size lets the body hold NUL bytes. CURLOPT_POSTFIELDS stores only the pointer,
    // so `data` must stay alive and unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
  }

  void multipart_body(const MultipartBody& m) {
    mime.reset(curl_mime_init(h));
    ok &= mime != nullptr;
    // Stops at the first failed step; `send` then sees `ok` false and does not start the transfer.
    for (std::size_t i = 0; ok && i < m.parts.size(); ++i) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) {
        ok = false;
        break;
      }
      if (const auto* tp = std::get_if<TextPart>(&m.parts[i])) {
        ok &= curl_mime_name(part, tp->name.c_str()) == CURLE_OK;
        // libcurl copies text values here, while file parts are pulled during the transfer.
        ok &= curl_mime_data(part, tp->value.data(), tp->value.size()) == CURLE_OK;
      } else {
        const auto& fp = std::get<FilePart>(m.parts[i]);
        Stream& s = streams.emplace_back(Stream{&t, &fp.data, 0});
        ok &= curl_mime_name(part, fp.name.c_str()) == CURLE_OK;
        ok &= curl_mime_filename(part, fp.file_name.c_str()) == CURLE_OK;
        ok &= curl_mime_type(part, fp.content_type.c_str()) == CURLE_OK;
        // No free callback is given, because `streams` owns the argument.
        ok &= curl_mime_data_cb(part, static_cast<curl_off_t>(fp.data.length), &read_stream, &seek_stream, nullptr,
                                &s) == CURLE_OK;
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  }

  void set_method_and_body() {
    // Static because libcurl keeps the pointer after this function returns. A null pointer would
    // instead make it ask a read callback for the body.
    static const std::string kEmpty;
    const bool has_body = !std::holds_alternative<std::monostate>(req.body);
    if (req.method == Method::Head) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      return;
    }
    if (req.method == Method::Get && !has_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (req.method == Method::Delete && !has_body) {
      // Changes only the verb of a default GET, so no body or length is sent.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      return;
    }
    // The body options below make libcurl issue a POST. This replaces just the verb, so PUT, or a
    // GET with a body, uses the same path.
    if (req.method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(req.method).data());
    if (!has_body) {
      // Sends an explicit length of 0 for a method that normally has a body.
      fixed_body(kEmpty);
      set_content_type("");
    } else if (const auto* b = std::get_if<BytesBody>(&req.body)) {
      fixed_body(b->data);
      set_content_type(b->content_type);
    } else if (const auto* j = std::get_if<JsonBody>(&req.body)) {
      json_text = json::dump_compact(j->value);
      fixed_body(json_text);
      set_content_type("application/json");
    } else if (const auto* sb = std::get_if<StreamBody>(&req.body)) {
      stream_body(sb->data);
      set_content_type(sb->content_type);
    } else if (const auto* m = std::get_if<MultipartBody>(&req.body)) {
      multipart_body(*m);
    }
  }

  void set_all() {
    for (const auto& [name, value] : req.headers) {
      // "Name:" would remove the header; "Name;" sends it empty.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // Removes the "Expect: 100-continue" header that libcurl may add, which would delay the body
    // while it waits for an interim reply.
    add_header("Expect:");
    set_method_and_body();
    // Comes last, since choosing the body may still append a content type.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  }
};

// Why a transfer that libcurl did not finish failed, most telling first.
SendError transfer_error(Transfer& t, CURLcode rc, const std::string& url, const std::string& curl_text,
                         long os_errno) {
  // Tested first because a cancelled callback surfaces as an ordinary libcurl error, which would
  // hide the abort.
  if (t.cancelled()) return aborted_error(url);
  if (t.body_failure) {
    error::TransportFailure f = step_failure(Step::send, url, "");
    // Replaces the empty placeholder cause with the one the reader reported.
    f.causes = {std::move(*t.body_failure)};
    f.causes.front().text = text::to_valid_utf8(f.causes.front().text);
    return failed(std::move(f));
  }
  if (t.sink_refused) return failed(step_failure(Step::read, url, "the reply body's receiver ended the transfer"));
  // The first flag comes from `write_body`, the code from libcurl's check of the announced length;
  // both give the same message.
  if (t.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return failed(step_failure(Step::decode, url, fmt::format("reply body is larger than {} bytes", kMaxReplyBody)));
  }
  return failed(failure_from_curl(rc, url, t.head_received, curl_text, os_errno));
}

}  // namespace

// State shared by all transfers of one client. The share calls back into this object through a raw
// pointer, so it must stay at one address for its whole life.
struct HttpClient::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's enum, so DNS and TLS session access do
  // not block each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;

  ~Impl() {
    // Handles go first: a pooled handle stays attached to the share through a reset, and libcurl
    // refuses to clean up a share still in use.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Takes the handle returned last, whose connections are the most likely to be still open. The
  // lock is dropped before a new handle is made; the result may be null.
  CURL* acquire() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // `reusable`: the transfer ended cleanly, so the handle carries no stale error state.
  void release(CURL* h, bool reusable) {
    // Clears the options, and with them the pointers into the finished request, but keeps live
    // connections for reuse.
    curl_easy_reset(h);
    if (reusable) {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    // Reached for an unclean transfer or a full pool. The lock is already released, so closing
    // connections holds up no other thread.
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

error::Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  std::call_once(g_global_once, [] { g_global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_global_rc != CURLE_OK) {
    return error::fail(error::AppError::internal(fmt::format("curl_global_init: {}", curl_easy_strerror(g_global_rc))));
  }

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->share = curl_share_init();
  if (impl->share == nullptr) return error::fail(error::AppError::internal("curl_share_init failed"));
  // Connections are not put in the share: libcurl's shared connection cache is not safe between
  // threads. Each handle keeps its own, and idle handles are reused.
  for (const curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode rc = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      // An early return destroys `impl`, whose destructor frees the share.
      return error::fail(error::AppError::internal(fmt::format("curl_share_setopt: {}", curl_share_strerror(rc))));
    }
  }
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // Moving the unique_ptr below does not move the object, so this address stays valid.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// Blocks until the transfer ends. A reply with an error status such as 404 or 500 is still a
// `Response`; `SendError` is for requests that were refused, aborted or broken off.
std::expected<Response, SendError> HttpClient::send(const Request& req) const {
  if (auto ok = check_request(req); !ok) return std::unexpected(failed(step_failure(Step::build, req.url, ok.error())));
  if (req.abort && req.abort->cancelled()) return std::unexpected(aborted_error(req.url));

  Transfer t;
  t.request = &req;
  t.response.url = req.url;
  // Starts empty, so that libcurl's general text for the code is used if no detail is written.
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* h = impl_->acquire();
  if (h == nullptr) return std::unexpected(failed(step_failure(Step::build, req.url, "curl_easy_init failed")));
  // Released after the handle is reset.
  CurlRequestSetup setup{h, req, t, {}, {}, {}, {}};
  set_transfer_options(h, req, impl_->options, impl_->share, errbuf, t);
  setup.set_all();

  if (!setup.ok) {
    // Nothing has been sent yet, so this is a build failure. The teardown follows the same order
    // as after a transfer.
    curl_easy_reset(h);
    setup.mime.reset();
    impl_->release(h, false);
    return std::unexpected(failed(step_failure(Step::build, req.url, "out of memory")));
  }

  const CURLcode rc = curl_easy_perform(h);
  long os_errno = 0;
  // Both values must be read before the reset, which clears them.
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string curl_text = errbuf;
  // The form goes before the handle that made it; reset first so nothing points into it.
  curl_easy_reset(h);
  setup.mime.reset();
  // A handle goes back to the pool only after a clean transfer, so no stale OS error carries over.
  impl_->release(h, rc == CURLE_OK && os_errno == 0);

  if (rc == CURLE_OK) {
    // libcurl's status replaces the one parsed in `on_header`. The range test keeps the narrowing
    // cast exact; outside it the parsed value stays.
    if (status > 0 && status <= 999) t.response.status = static_cast<std::uint16_t>(status);
    // `t.response` is a member, not a local variable, so without the explicit move the body would
    // be copied.
    return std::move(t.response);
  }
  return std::unexpected(transfer_error(t, rc, req.url, curl_text, os_errno));
}

}  // namespace qm::net
