/*
 * Sends the gallery's requests over HTTP and turns the replies into typed results or AppErrors.
 * Each request pairs a constant GalleryCall, holding its path and texts, with gallery_attempt,
 * which adds the token, sends, and sorts out transport failures, 401s and other statuses; the
 * public methods then parse the 2xx body with the strict readers. For a batch, build_batch_form
 * opens the files and lays out the form, post_batch_upload sends it and checks the reply, and
 * upload_batch_attempt holds the throughput request open around both. The free functions at the
 * end derive the content type, file name and local capture time that go into each photo's parts.
 */
#include "gallery/gallery_upload_service.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "auth/auth_exchange.h"
#include "auth/error_body.h"
#include "auth/service_text.h"
#include "error/network_error.h"
#include "gallery/gallery_photos_db.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/mime_type.h"
#include "net/reason_phrase.h"
#include "runtime/blocking_pool.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "time/format.h"
#include "transfer/upload_file.h"
#include "transfer/wire_format.h"

namespace qm::gallery {
namespace {

// Limits the masked body text in the deleted-account log line and in the message of a call without
// its own non-success line.
constexpr std::size_t kGalleryShortPreview = 256;
// Limits the masked body text in the non-success warning and in the warning about an upload reply
// that could not be parsed.
constexpr std::size_t kGalleryLongPreview = 512;
constexpr std::string_view kGalleryOctetStream = "application/octet-stream";
constexpr std::string_view kGalleryAccountGone =
    "Your account has been deleted or is no longer available. Please sign in with a different account, or create a "
    "new one to continue.";

// The texts of one gallery request.
struct GalleryCall {
  net::Method method = net::Method::Get;
  std::string_view path;                  // below the base; also the endpoint of errors and log lines
  std::string_view send_context;          // transport failures
  std::string_view decode_prefix;         // a 2xx body that could not be read; empty: not read
  std::string_view deleted_line;          // empty: a 401 body is not read
  std::string_view unauthorized_line;
  // Adds a numeric status field to the 401 log line; the error returned is the same either way.
  bool unauthorized_status_field = false;
  std::string_view refresh_failed_line;
  std::string_view unauthorized_message;
  std::string_view non_success_line;      // empty: no line, and the message holds 256 characters only
  // Followed by the bare status number when non_success_line is empty, otherwise by the status
  // with its reason phrase.
  std::string_view non_success_prefix;
};

// With deleted_line empty, a 401 here always takes the refresh path, even when the body names a
// missing user. With non_success_line empty, other failures are not logged here and reach the
// caller through the error alone.
constexpr GalleryCall kSyncStateCall{
    .method = net::Method::Get,
    .path = "gallery/sync-state",
    .send_context = "Gallery sync-state send",
    .decode_prefix = "Gallery sync-state body decode: ",
    .deleted_line = "",
    .unauthorized_line = "Gallery sync-state got 401 — forcing token refresh; caller may retry",
    .refresh_failed_line = "force_refresh_token failed during 401 recovery (sync-state)",
    .unauthorized_message = "Gallery sync-state HTTP 401: token expired, refreshing",
    .non_success_line = "",
    .non_success_prefix = "Gallery sync-state HTTP ",
};

constexpr GalleryCall kStatusCall{
    .method = net::Method::Get,
    .path = "data-sources/status",
    .send_context = "Gallery status check send",
    .decode_prefix = "Gallery status body decode: ",
    .deleted_line = "Gallery status got 401 with detail=User not found — account deleted; bouncing to sign-in",
    .unauthorized_line = "Gallery status got 401 — forcing token refresh; caller may retry",
    .refresh_failed_line = "force_refresh_token failed during 401 recovery (status check)",
    .unauthorized_message = "Gallery status HTTP 401: token expired, refreshing",
    .non_success_line = "Gallery status: server returned non-success status",
    .non_success_prefix = "Gallery status HTTP ",
};

// Nothing in a successful reply is parsed, so there is no decode prefix; a decode failure reported
// by the transport is then described with send_context like any other send failure.
constexpr GalleryCall kConnectCall{
    .method = net::Method::Post,
    .path = "gallery/upload",
    .send_context = "Gallery connect signal send",
    .decode_prefix = "",
    .deleted_line = "Gallery connect signal got 401 with detail=User not found — account deleted; bouncing to sign-in",
    .unauthorized_line = "Gallery connect signal got 401 — forcing token refresh",
    .refresh_failed_line = "force_refresh_token failed during 401 recovery (connect signal)",
    .unauthorized_message = "Gallery connect signal HTTP 401: token expired, refreshing",
    .non_success_line = "Gallery connect signal: server returned non-success status",
    .non_success_prefix = "Gallery connect signal HTTP ",
};

constexpr GalleryCall kUploadCall{
    .method = net::Method::Post,
    .path = "gallery/upload_with_status",
    .send_context = "Gallery upload send",
    .decode_prefix = "Gallery upload body read: ",
    .deleted_line = "Gallery upload got 401 with detail=User not found — account deleted; bouncing to sign-in",
    .unauthorized_line = "Gallery upload got 401 — forcing token refresh; caller may retry",
    .unauthorized_status_field = true,
    .refresh_failed_line = "force_refresh_token failed during 401 recovery",
    .unauthorized_message = "Gallery upload HTTP 401: token expired, refreshing",
    .non_success_line = "Gallery upload: server returned non-success status",
    .non_success_prefix = "Gallery upload HTTP ",
};

// A file's read error while the body was being sent, if one happened.
using GalleryBodyFailure = std::function<std::optional<error::AppError>()>;

// One attempt of a gallery request: the 2xx reply, or the attempt's error.
error::Result<net::Response> gallery_attempt(const GalleryUploadService& service, const GalleryCall& call,
                                             net::Body body, std::chrono::milliseconds timeout,
                                             const GalleryBodyFailure& body_failure = {}) {
  // Fetched anew on each attempt, so a repeat after a 401 asks for the token again instead of
  // reusing the refused one.
  auto token = service.get_valid_token_step();
  if (!token) return error::fail(std::move(token.error()));

  const std::string endpoint(call.path);
  net::Request req;
  req.method = call.method;
  req.url = service.base_url + "/" + endpoint;
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.body = std::move(body);
  req.timeout = timeout;
  auto reply = service.http->send(req);
  if (!reply) {
    // A file that fails to read while it is being streamed shows up here as a failed send. Asking
    // the body first returns the local Io error with the asset and path, rather than a transport
    // error that hides the cause.
    if (body_failure) {
      if (auto why = body_failure()) return error::fail(std::move(*why));
    }
    const error::TransportFailure& f = reply.error().failure;
    // The transport can fail after the reply has started, while its body is being decoded. Such a
    // failure gets the call's decode text, so it is not mistaken for a request that could not be
    // sent.
    if (f.is_decode && !call.decode_prefix.empty()) {
      return error::fail(error::AppError::network(error::codes::net_unspecified,
                                                  fmt::format("{}{}", call.decode_prefix, f.description)));
    }
    return error::fail(error::AppError::network(call.send_context, f));
  }

  const std::uint16_t status = reply->status;
  if (status == 401) {
    // Must come before the refresh: a missing account ends the session and returns an Auth error.
    // Since gallery_repeat_after_401 looks for Network errors with status 401, this outcome is not
    // repeated.
    if (!call.deleted_line.empty()) {
      const std::string text = reply->text();
      if (auth::is_user_not_found_detail(text)) {
        log::warn(kGalleryUploadTarget, call.deleted_line,
                  {{"endpoint", endpoint},
                   {"error_code", error::codes::auth_user_not_found},
                   {"body_preview", text::utf8_prefix(auth::mask_service_text(text), kGalleryShortPreview)}});
        service.coordinator->end_session(*service.session, auth::SessionExpiredReason::AccountDeleted);
        return error::fail(error::AppError::auth(error::codes::auth_user_not_found, std::string(kGalleryAccountGone)));
      }
    }
    if (call.unauthorized_status_field) {
      log::info(kGalleryUploadTarget, call.unauthorized_line, {{"status", 401}, {"endpoint", endpoint}});
    } else {
      log::info(kGalleryUploadTarget, call.unauthorized_line, {{"endpoint", endpoint}});
    }
    // The refresh gets the token that was just refused. Its failure is only logged: the caller
    // receives the same Network 401 error in both cases, and a later attempt finds out whether a
    // usable token exists.
    if (auto refreshed = service.forced_refresh_step(*token); !refreshed) {
      log::warn(kGalleryUploadTarget, call.refresh_failed_line,
                {{"error", refreshed.error().display()}, {"endpoint", endpoint}});
    }
    return error::fail(
        error::AppError::network(error::codes::net_http_401, std::string(call.unauthorized_message), 401, endpoint));
  }
  // Any 2xx passes, so 204 is a success here and must satisfy the caller's parser, if it has one.
  // A redirect status such as 304 that reaches this point is an error.
  if (status < 200 || status > 299) {
    const std::string_view code = error::classify_status(status);
    if (call.non_success_line.empty()) {
      const std::string preview = text::utf8_prefix(auth::mask_service_text(reply->text()), kGalleryShortPreview);
      return error::fail(error::AppError::network(
          code, fmt::format("{}{}: {}", call.non_success_prefix, status, preview), status, endpoint));
    }
    log::warn(kGalleryUploadTarget, call.non_success_line,
              {{"endpoint", endpoint},
               {"status", status},
               {"body_preview", text::utf8_prefix(auth::mask_service_text(reply->text()), kGalleryLongPreview)}});
    return error::fail(error::AppError::network(code,
                                                fmt::format("{}{}: {}", call.non_success_prefix,
                                                            net::reason_phrase(status), auth::error_body_text(*reply)),
                                                status, endpoint));
  }
  return std::move(*reply);
}

// The sync state and the connect signal: one more attempt after a 401, whatever it brings.
template <class F>
auto gallery_repeat_after_401(F&& once) -> std::invoke_result_t<F&> {
  // Calls the callable at most twice, so it must build everything it consumes inside itself. The
  // second outcome is returned unexamined: a 401 followed by a 200 gives the value, and two 401s
  // give the second error.
  auto outcome = once();
  if (!outcome && outcome.error().kind == error::ErrorKind::Network && outcome.error().status == 401) return once();
  return outcome;
}

// The member `key` of a record already opened (so not repeated), or nullptr.
const nlohmann::ordered_json* gallery_member(const nlohmann::ordered_json& object, std::string_view key) {
  // A member holding JSON null still yields a pointer, so callers can tell an absent key from a
  // null one and leave the latter to the field reader.
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The path says where the record sits in the document, because dups covers the whole document and
// not just this object. id and asset_id must be present, while s3_uri and sha256 may be missing.
error::Result<UploadedRecord> read_uploaded_record(const nlohmann::ordered_json& value, std::string path,
                                                   const std::map<std::string, std::vector<std::string>>& dups) {
  auto f = transfer::RecordFields::open(value, std::move(path), dups, "an uploaded record",
                                        {"id", "asset_id", "s3_uri", "sha256"});
  if (!f) return std::unexpected(f.error());
  UploadedRecord r;
  QM_READ(r.id, f->required_int("id"));
  QM_READ(r.asset_id, f->required_string("asset_id"));
  QM_READ(r.s3_uri, f->optional_string("s3_uri"));
  QM_READ(r.sha256, f->optional_string("sha256"));
  r.extra = f->extra();
  return r;
}

// A missing coordinate and one that coordinate_text cannot express both become empty text, so the
// caller can add the part unconditionally.
std::string gallery_coordinate(const std::optional<double>& value) {
  if (!value) return "";
  return transfer::coordinate_text(*value).value_or("");
}

// Reads exactly n digits starting at from, or fails if the text is too short. The digit check is
// needed because from_chars alone would accept a leading minus sign and would stop early at a
// non-digit: "20x4" would read as 20.
bool gallery_digits(std::string_view text, std::size_t from, std::size_t n, int& out) {
  if (from + n > text.size()) return false;
  const char* first = text.data() + from;
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] < '0' || first[i] > '9') return false;
  }
  return std::from_chars(first, first + n, out).ec == std::errc();
}

}  // namespace

error::Result<GalleryIdSet> read_gallery_sync_state(std::string_view body) {
  auto doc = json::parse_reporting_duplicates(body);
  if (!doc) return transfer::refuse(doc.error());
  auto f = transfer::RecordFields::open(doc->value, "", doc->duplicates, "the gallery sync state", {"asset_ids"});
  if (!f) return std::unexpected(f.error());
  const nlohmann::ordered_json::array_t* ids = nullptr;
  QM_READ(ids, f->array_or_empty("asset_ids"));
  GalleryIdSet out;
  // One element of the wrong type refuses the whole list, so a partial set is never returned. For
  // ["a", 5] the error reads "asset_ids[1]: expected a string, found number". Repeated ids
  // collapse in the set.
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const auto& id = (*ids)[i];
    if (!id.is_string()) {
      return transfer::refuse(fmt::format("asset_ids[{}]: expected a string, found {}", i, id.type_name()));
    }
    out.insert(id.get<std::string>());
  }
  return out;
}

error::Result<bool> read_data_sources_status(std::string_view body) {
  auto doc = json::parse_reporting_duplicates(body);
  if (!doc) return transfer::refuse(doc.error());
  auto f = transfer::RecordFields::open(doc->value, "", doc->duplicates, "the data-source status", {"gallery"});
  if (!f) return std::unexpected(f.error());
  const auto* gallery = gallery_member(doc->value, "gallery");
  // A reply without the gallery member means not connected, not an error: {} gives false, while
  // {"gallery":{"connected":true}} gives true.
  if (gallery == nullptr) return false;
  auto flag = transfer::RecordFields::open(*gallery, json::pointer_append("", "gallery"), doc->duplicates,
                                           "the gallery flag", {"connected"});
  if (!flag) return std::unexpected(flag.error());
  return flag->bool_or_false("connected");
}

error::Result<GalleryUploadResponse> read_gallery_upload_response(std::string_view body) {
  auto doc = json::parse_reporting_duplicates(body);
  if (!doc) return transfer::refuse(doc.error());
  auto f = transfer::RecordFields::open(doc->value, "", doc->duplicates, "the gallery upload reply",
                                        {"success", "data", "message"});
  if (!f) return std::unexpected(f.error());
  GalleryUploadResponse reply;
  // Checked by hand because bool_or_false would turn a missing success into false, and a malformed
  // reply would then look like a refusal by the server.
  if (gallery_member(doc->value, "success") == nullptr) return transfer::refuse(json::missing_field("success"));
  QM_READ(reply.success, f->bool_or_false("success"));
  // The message may be absent and then stays empty, but once the key is there it has to be a
  // string.
  if (gallery_member(doc->value, "message") != nullptr) QM_READ(reply.message, f->required_string("message"));
  const nlohmann::ordered_json::array_t* data = nullptr;
  QM_READ(data, f->array_or_empty("data"));
  const std::string data_path = json::pointer_append("", "data");
  for (std::size_t i = 0; i < data->size(); ++i) {
    // Each record gets its own location, such as /data/0 for the first, for errors and duplicate
    // keys. The first unreadable record refuses the whole reply, including the records already
    // read.
    auto r = read_uploaded_record((*data)[i], json::pointer_append(data_path, i), doc->duplicates);
    if (!r) return std::unexpected(r.error());
    reply.data.push_back(std::move(*r));
  }
  reply.extra = f->extra();
  return reply;
}

// auth_in is copied, not moved, into the base: the coordinator is read from it in the same
// argument list, where the order of evaluation is not fixed, so a move could leave it null before
// that read.
GalleryUploadService::GalleryUploadService(std::shared_ptr<net::HttpClient> http_in, std::string base_url_in,
                                           std::shared_ptr<auth::AuthService> auth_in,
                                           std::shared_ptr<auth::SessionSlot> session_in, GalleryUploadOptions options,
                                           std::shared_ptr<transfer::TokenAccess> tokens_in)
    : transfer::ServiceClient(std::move(base_url_in), std::move(http_in), auth_in,
                              auth_in ? auth_in->coordinator : nullptr, std::move(session_in), std::move(tokens_in)),
      options_(options) {}

// Parsing happens inside the repeated step, but a body that does not parse yields an error without
// status 401 and is therefore not requested again.
error::Result<GalleryIdSet> GalleryUploadService::get_gallery_sync_state() const {
  return gallery_repeat_after_401([this]() -> error::Result<GalleryIdSet> {
    auto reply = gallery_attempt(*this, kSyncStateCall, {}, options_.request_timeout);
    if (!reply) return error::fail(std::move(reply.error()));
    auto ids = read_gallery_sync_state(reply->body);
    // The reader's detail stays out of the message, as the client's own decode text would.
    if (!ids) {
      return error::fail(error::AppError::network(
          error::codes::net_unspecified, fmt::format("{}error decoding response body", kSyncStateCall.decode_prefix)));
    }
    return std::move(*ids);
  });
}

error::Result<bool> GalleryUploadService::get_data_sources_status() const {
  auto reply = gallery_attempt(*this, kStatusCall, {}, options_.request_timeout);
  if (!reply) return error::fail(std::move(reply.error()));
  auto connected = read_data_sources_status(reply->body);
  if (!connected) {
    return error::fail(error::AppError::network(
        error::codes::net_unspecified, fmt::format("{}error decoding response body", kStatusCall.decode_prefix)));
  }
  return *connected;
}

error::Result<void> GalleryUploadService::send_connect_signal() const {
  return gallery_repeat_after_401([this]() -> error::Result<void> {
    // Built inside the lambda because into_body consumes the form; a repeat after a 401 needs a
    // fresh one.
    net::MultipartForm form;
    form.add_text("is_connected", "true");
    auto reply = gallery_attempt(*this, kConnectCall, std::move(form).into_body(), options_.request_timeout);
    if (!reply) return error::fail(std::move(reply.error()));
    log::info(kGalleryDiag, "Gallery: connect signal POST succeeded", {{"endpoint", kConnectCall.path}});
    return {};
  });
}

// Adds the photos in the given order and stops at the first one that cannot be used, so a single
// missing path, unreadable file or bad MIME type fails the whole batch before anything is sent.
error::Result<GalleryBatchForm> GalleryUploadService::build_batch_form(std::span<const GalleryAsset> photos,
                                                                       std::uint32_t upload_count,
                                                                       std::uint32_t total_count, bool is_final,
                                                                       const transfer::ThroughputRequest& request) {
  GalleryBatchForm out;
  std::int64_t with_gps = 0;
  for (const GalleryAsset& photo : photos) {
    if (!photo.file_path)
      return error::fail(error::AppError::parse(fmt::format("Gallery asset {} has no resolved_path", photo.asset_id)));
    const std::string& path = *photo.file_path;
    // The open runs on the blocking pool while this thread waits for it. Two layers of failure
    // come back: the outer one means the task itself did not complete, the inner one that the file
    // could not be opened.
    auto job = runtime::blocking_pool().spawn([path] { return transfer::open_for_upload(path); });
    auto opened_or = job.get();
    if (!opened_or) {
      return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                               fmt::format("Cannot read gallery asset {} at {}: background task failed",
                                                           photo.asset_id, path)));
    }
    auto opened = std::move(*opened_or);
    if (!opened) {
      return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                               fmt::format("Cannot read gallery asset {} at {}: {}", photo.asset_id,
                                                           path, opened.error().text)));
    }
    // The photo's own MIME type wins over the one guessed from the name. It is checked before the
    // file is wrapped, so a bad type fails before the file is attached to the throughput request.
    const std::string content_type = photo.mime_type ? *photo.mime_type : content_type_for_extension(photo.filename);
    if (!net::is_mime_type(content_type)) {
      return error::fail(error::AppError::parse(fmt::format("Gallery mime_str: invalid MIME type `{}`", content_type)));
    }
    // The form gets the stream while the body object is kept in out.files, where its read error
    // can be looked up after the send. The stream has to be taken before the body is moved there.
    transfer::ThroughputBody body = transfer::ThroughputBody::wrap_file(request, std::move(opened->fd), opened->size);
    if (auto added = out.form.add_file("upload_images", upload_file_name(photo.filename, content_type, photo.asset_id),
                                       content_type, body.stream());
        !added) {
      return error::fail(error::AppError::parse("Gallery mime_str: " + added.error().message));
    }
    // Every photo contributes the same five parts, its file and these four texts, with empty
    // coordinates when they are unknown. Skipping a part for one photo would leave the repeated
    // fields with differing counts.
    out.form.add_text("taken_dates", taken_date_for_upload(photo.taken_at));
    out.form.add_text("asset_id", photo.asset_id);
    out.form.add_text("latitude", gallery_coordinate(photo.latitude));
    out.form.add_text("longitude", gallery_coordinate(photo.longitude));
    out.files.push_back({photo.asset_id, path, std::move(body)});
    if (photo.latitude) ++with_gps;
  }
  log::info(kGalleryDiag, "Gallery batch: per-image latitude/longitude fields attached",
            {{"batch_size", static_cast<std::int64_t>(photos.size())}, {"with_gps", with_gps}});
  // These three parts close every form. With no photos they are all it contains, which is what the
  // handshake relies on.
  out.form.add_text("sync_progress", is_final ? "completed" : "in-progress");
  out.form.add_text("upload_count", std::to_string(upload_count));
  out.form.add_text("total_count", std::to_string(total_count));
  return out;
}

error::Result<GalleryUploadResponse> GalleryUploadService::post_batch_upload(GalleryBatchForm form) const {
  // The file bodies are taken out before the form is consumed, because they must outlive the send
  // for body_failure to query them.
  const std::vector<GalleryBatchForm::File> files = std::move(form.files);
  // Reports the first file, in batch order, that has a read error. It refers to the local files
  // vector, which is fine because gallery_attempt finishes with the callback before it returns.
  const GalleryBodyFailure body_failure = [&files]() -> std::optional<error::AppError> {
    for (const auto& file : files) {
      if (auto why = file.body.error()) {
        return error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                     fmt::format("Cannot read gallery asset {} at {}: {}", file.asset_id, file.path,
                                                 *why));
      }
    }
    return std::nullopt;
  };
  auto reply =
      gallery_attempt(*this, kUploadCall, std::move(form.form).into_body(), options_.upload_timeout, body_failure);
  if (!reply) return error::fail(std::move(reply.error()));
  auto parsed = read_gallery_upload_response(reply->body);
  if (!parsed) {
    log::warn(kGalleryDiag,
              "Gallery upload: HTTP 2xx but response body did not match UploadResponse schema — treating as failure "
              "so the retry loop and gallery_failed_media path handle it. Raw body preview included for backend "
              "diagnosis.",
              {{"endpoint", kUploadCall.path},
               {"body_preview", text::utf8_prefix(auth::mask_service_text(reply->text()), kGalleryLongPreview)},
               {"body_len", static_cast<std::int64_t>(reply->body.size())},
               {"decode_error", parsed.error().message}});
    return error::fail(error::AppError::parse("Gallery upload response decode: " + parsed.error().message));
  }
  // A 2xx can still carry a refusal. Turning it into an error here means a caller holding a value
  // may rely on success being true.
  if (!parsed->success)
    return error::fail(error::AppError::other("Gallery upload server replied success=false: " + parsed->message));
  return std::move(*parsed);
}

error::Result<GalleryUploadResponse> GalleryUploadService::upload_batch_attempt(std::span<const GalleryAsset> photos,
                                                                                std::uint32_t upload_count,
                                                                                std::uint32_t total_count,
                                                                                bool is_final) const {
  // Ends on every way out: the active count drops and what was never handed over leaves in-flight bytes.
  transfer::ThroughputRequest request = counters->begin_request();
  auto form = build_batch_form(photos, upload_count, total_count, is_final, request);
  if (!form) return error::fail(std::move(form.error()));
  auto reply = post_batch_upload(std::move(*form));
  // Compares counts only and changes nothing in the result: 8 records for 10 photos logs a warning
  // and still returns those 8. Finding which photos are missing takes the asset ids in data.
  if (reply && reply->data.size() != photos.size()) {
    log::warn(kGalleryDiag,
              fmt::format("Gallery upload: server echoed {} of {} asset_ids in data[] on a 2xx. The photos it did "
                          "not list count as not sent and go to the retry queue; a persistent mismatch means the "
                          "server is dropping ids from data[] — flag for backend.",
                          reply->data.size(), photos.size()),
              {{"endpoint", kUploadCall.path},
               {"sent", static_cast<std::int64_t>(photos.size())},
               {"echoed", static_cast<std::int64_t>(reply->data.size())},
               {"is_final", is_final}});
  }
  return reply;
}

// Goes through the same form and reply checks as a batch, with no photos, an upload_count of 0 and
// sync_progress "in-progress". There is no comparison of echoed records, since nothing was sent
// that could be echoed.
error::Result<GalleryUploadResponse> GalleryUploadService::send_upload_handshake(std::uint32_t total_count) const {
  transfer::ThroughputRequest request = counters->begin_request();
  auto form = build_batch_form({}, 0, total_count, false, request);
  if (!form) return error::fail(error::AppError::internal("Gallery handshake form build: " + form.error().message));
  return post_batch_upload(std::move(*form));
}

// Looks at the end of the lowercased name, so "IMG_1.HEIC" gives image/heic.
std::string content_type_for_extension(std::string_view file_name) {
  const std::string name = text::ascii_lower(file_name);
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".heic") || name.ends_with(".heif")) return "image/heic";
  if (name.ends_with(".webp")) return "image/webp";
  return std::string(kGalleryOctetStream);
}

// The content type outranks the name's extension: "IMG_1.HEIC" sent as image/jpeg becomes
// "IMG_1.jpg". An empty name with asset id "A1" and an unlisted type becomes "A1.jpg". A name that
// is not valid UTF-8 contributes neither stem nor extension.
std::string upload_file_name(std::string_view file_name, std::string_view content_type, std::string_view asset_id) {
  const bool readable = text::is_valid_utf8(file_name);
  const std::filesystem::path name{std::string(file_name)};
  std::string stem = readable ? name.stem().string() : std::string{};
  if (stem.empty()) stem = std::string(asset_id);

  // Matched against the whole lowercased type. A photo "x.heif" without a MIME type is given
  // image/heic by content_type_for_extension and so leaves as "x.heic"; "heif" results when the
  // photo itself says image/heif.
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},   {"image/png", "png"},   {"image/gif", "gif"}, {"image/bmp", "bmp"},
      {"image/heic", "heic"}, {"image/heif", "heif"}, {"image/webp", "webp"}, {"image/tiff", "tiff"},
  };
  const std::string type = text::ascii_lower(content_type);
  for (const auto& [known, ext] : kExtensions) {
    if (type == known) return fmt::format("{}.{}", stem, ext);
  }
  // Reached for types outside the table, such as application/octet-stream: "clip.MOV" keeps its
  // extension and becomes "clip.mov".
  std::string ext = readable ? name.extension().string() : std::string{};
  if (ext.starts_with('.')) ext.erase(0, 1);
  return fmt::format("{}.{}", stem, ext.empty() ? std::string("jpg") : text::ascii_lower(ext));
}

// With a local offset of +2 hours, "2024-06-30T23:15:07.98765" becomes "2024-07-01T01:15:07.987".
// The result carries no zone suffix. A text ending in "Z" does not fit the accepted form and is
// returned as it came.
std::string taken_date_for_upload(std::string_view taken_at) {
  const std::string unchanged(taken_at);
  // Tested before any conversion, because an offset would move the placeholder: west of Greenwich
  // it would turn into a date in 1969 and no longer be recognisable.
  if (taken_at.size() >= 19 && taken_at.starts_with("1970-01-01T00:00:00")) return unchanged;

  // "%Y-%m-%dT%H:%M:%S" and an optional fraction of any length.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length check precedes the direct indexing, which reaches up to position
  // 16, and the first gallery_digits call does its own bounds check.
  if (!gallery_digits(taken_at, 0, 4, year) || taken_at.size() < 19 || taken_at[4] != '-' ||
      !gallery_digits(taken_at, 5, 2, month) || taken_at[7] != '-' || !gallery_digits(taken_at, 8, 2, day) ||
      taken_at[10] != 'T' || !gallery_digits(taken_at, 11, 2, hour) || taken_at[13] != ':' ||
      !gallery_digits(taken_at, 14, 2, minute) || taken_at[16] != ':' || !gallery_digits(taken_at, 17, 2, second)) {
    return unchanged;
  }
  int millis = 0;
  if (taken_at.size() > 19) {
    const std::string_view fraction = taken_at.substr(20);
    if (taken_at[19] != '.' || fraction.empty()) return unchanged;
    // All digits are validated, but only the first three count: ".98765" gives 987.
    for (std::size_t i = 0; i < fraction.size(); ++i) {
      if (fraction[i] < '0' || fraction[i] > '9') return unchanged;
      // Cut to milliseconds, never rounded up.
      if (i < 3) millis = millis * 10 + (fraction[i] - '0');
    }
    // Fills up short fractions, so ".5" is multiplied by ten twice and gives 500 rather than 5.
    for (std::size_t i = fraction.size(); i < 3; ++i) millis *= 10;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days that do not exist, such as 2023-02-29, before the calendar conversion. A leap
  // second written as 60 also leaves the text unchanged. Lower bounds need no test, as the fields
  // were read from digits alone.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return unchanged;

  const auto utc = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                   std::chrono::seconds(second);
  // The offset is asked for the photo's own instant, not for now, so a summer photo uploaded in
  // winter gets summer time. From here on the value holds wall-clock time, although its type is
  // still a system time.
  const auto local = utc + time::local_offset(std::chrono::time_point_cast<time::SystemTime::duration>(utc));
  // Floor rather than truncation keeps the time of day non-negative before 1970: one hour before
  // the epoch is 23:00 on the previous day, not minus one hour on 1 January.
  const auto local_day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{local_day};
  const std::chrono::hh_mm_ss clock{local - local_day};
  // The milliseconds come straight from the text, since they took no part in the conversion above.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), millis);
}

}  // namespace qm::gallery
