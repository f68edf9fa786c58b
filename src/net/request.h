#pragma once
// What the HTTP client is asked to send. Plain values; a request is only read while it is sent, so
// the caller keeps it (and whatever its body readers use) alive until `HttpClient::send` returns.
//
// Bodies:
//   - BytesBody: the bytes as given, with their content type (none when empty);
//   - JsonBody: the value written compactly in its member order, as "application/json";
//   - StreamBody: `length` bytes pulled from `stream.read` piece by piece, sent with Content-Length;
//   - MultipartBody: a multipart/form-data form of text parts and file parts; a file part streams
//     its data like StreamBody and carries a file name and a content type, which must be a valid
//     media type (`is_mime_type`) or the request fails before anything is sent.
//
// A stream that ends before its declared length, or whose reader fails, fails the request; bytes a
// reader offers beyond the declared length are never asked for. A stream with `rewind` can be sent
// again from its start when the transfer must be repeated (a pooled connection that turned out to be
// closed); without it such a repeat fails the request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/transport_failure.h"
#include "runtime/cancellation_token.h"

namespace qm::net {

enum class Method { Get, Post, Put, Patch, Delete, Head };

// "GET", "POST", ...
std::string_view method_name(Method method);

// Header fields in order; names compare without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (ASCII case ignored), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Fills `buffer` from its start and answers how many bytes it wrote (at least 1 while data remains;
// 0 means the data has ended), or the cause of a failure to read.
using BodyReader = std::function<std::expected<std::size_t, error::TransportCause>(std::span<char> buffer)>;

struct StreamedData {
  std::uint64_t length = 0;       // the exact number of bytes sent
  BodyReader read{};
  std::function<bool()> rewind{}; // optional: back to the first byte; false when it cannot
};

struct BytesBody {
  std::string data{};
  std::string content_type{};
};

struct JsonBody {
  nlohmann::ordered_json value{};
};

struct StreamBody {
  std::string content_type{};  // none when empty
  StreamedData data{};
};

struct TextPart {
  std::string name{};
  std::string value{};
};

struct FilePart {
  std::string name{};
  std::string file_name{};
  std::string content_type{};  // checked with is_mime_type before the request is sent
  StreamedData data{};
};

using FormPart = std::variant<TextPart, FilePart>;

struct MultipartBody {
  std::vector<FormPart> parts{};
};

using Body = std::variant<std::monostate, BytesBody, JsonBody, StreamBody, MultipartBody>;

struct Response;

// Receives a reply instead of `Response::body`: first once with an empty piece when the final head has
// arrived (`head` holds the status and head fields, no body), then with each piece of the body as it
// comes. Returning false ends the transfer, which then fails. No size cap applies to such a reply.
using BodySink = std::function<bool(const Response& head, std::string_view piece)>;

struct Request {
  Method method = Method::Get;
  std::string url{};
  Headers headers{};
  Body body{};
  // Whole-exchange and connect limits; the client's defaults when absent.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // When it fires while the request is in flight, the transfer stops and `send` answers "aborted".
  std::optional<runtime::CancellationToken> abort{};
  // When set, the reply body goes here and the answered `Response::body` stays empty.
  BodySink body_sink{};
  // Fails the transfer as timed out when no byte has moved for this long (whole seconds, at least 1).
  std::optional<std::chrono::seconds> stall_timeout{};
};

}  // namespace qm::net
