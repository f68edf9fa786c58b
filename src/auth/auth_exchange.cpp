/*
 * Carries out the two token calls to the account service, sign-in and refresh, and turns their
 * replies into a TokenSession. Each call builds a JSON body, sends it, sorts bad statuses into
 * AuthError kinds, then parses strictly, reads the known members, checks the tokens and computes
 * the expiry from the given clock. The readers and converters report plain strings, which the
 * exchanges wrap as decode failures carrying the reply's URL. Secrets are registered with the log
 * masking helpers before a request or a returned session can expose them. Nothing is stored here;
 * the caller receives the new session.
 */
#include "auth/auth_exchange.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/service_text.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/failure.h"
#include "net/reason_phrase.h"
#include "platform/env.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::auth {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kAuthExchangeLog = "auth::auth_service";

// The message names the key and the expected type but never the value, which could be a token. A
// number under access_token gives "invalid type for `access_token`: expected a string".
std::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

// A JSON null counts as absent and resets the field, so later code has one case for both. An empty
// string is kept as a value, and the callers decide whether it is acceptable.
std::expected<void, std::string> read_string(const ordered_json& v, std::string_view key,
                                             std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wrong_type(key, "a string");
  out = v.get<std::string>();
  return {};
}

std::expected<void, std::string> read_seconds(const ordered_json& v, std::string_view key,
                                              std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto n = json::as_int64(v);
  if (!n) return wrong_type(key, "a 64-bit signed integer");
  out = *n;
  return {};
}

// Reads the members both replies share (and the login's `device_id` when `device_id` is given).
template <class Reply>
std::expected<Reply, std::string> read_reply(const ordered_json& value, std::optional<std::string>* device_id) {
  // Missing members are no error at this stage; their optionals stay empty and the exchanges check
  // the ones they cannot do without.
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  Reply r;
  for (const auto& [key, v] : value.items()) {
    // A default-constructed result means success, so a key that matches no branch is ignored and
    // the service may add members freely. A device_id in a refresh reply is passed over in the
    // same way, because the pointer is null there.
    std::expected<void, std::string> ok;
    if (key == "access_token") ok = read_string(v, key, r.access_token);
    else if (key == "refresh_token") ok = read_string(v, key, r.refresh_token);
    else if (key == "token_type") ok = read_string(v, key, r.token_type);
    else if (key == "expires_in") ok = read_seconds(v, key, r.expires_in);
    else if (key == "session_id") ok = read_string(v, key, r.session_id);
    else if (key == "device_id" && device_id != nullptr) ok = read_string(v, key, *device_id);
    // The first member of the wrong type rejects the whole reply, so a half-read reply never gets
    // out.
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return r;
}

// Gives a reply that arrived but could not be understood the same Http error kind as a transport
// failure, with the decode step recorded in it.
error::AuthError decode_failure(std::string_view url, std::string cause) {
  return error::AuthError::Http(net::step_failure(net::Step::decode, url, std::move(cause)));
}

// Treats a missing or null token and an empty string alike.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A token reply as JSON. The JSON parser's own error text can quote what it last read, which here
// may be part of a token, so only the texts that name nothing but a key are kept.
std::expected<ordered_json, error::AuthError> token_reply_json(const net::Response& reply) {
  auto value = json::parse_strict(reply.body);
  if (value) return std::move(*value);
  const std::string& why = value.error();
  const bool safe = why.starts_with("duplicate field `") || why == "recursion limit exceeded";
  return std::unexpected(decode_failure(reply.url, safe ? why : std::string("reply body is not valid JSON")));
}

}  // namespace

std::expected<LoginResponse, std::string> read_login_response(const ordered_json& value) {
  // Collected beside the reply and attached only once the whole object has been read without
  // error.
  std::optional<std::string> device_id;
  auto r = read_reply<LoginResponse>(value, &device_id);
  if (r) r->device_id = std::move(device_id);
  return r;
}

std::expected<RefreshResponse, std::string> read_refresh_response(const ordered_json& value) {
  return read_reply<RefreshResponse>(value, nullptr);
}

// Turns a lifetime in seconds into an absolute time. A missing value takes the default lifetime,
// and a negative one within the limit is accepted and gives a time before `now`. With 3600 the
// result is one hour after `now`.
std::expected<time::SystemTime, std::string> expires_utc_after(std::optional<std::int64_t> expires_in,
                                                               time::SystemTime now) {
  const std::int64_t seconds = expires_in.value_or(kDefaultTokenLifetime.count());
  if (seconds > kMaxExpiresInSeconds || seconds < -kMaxExpiresInSeconds) {
    return std::unexpected(std::string("`expires_in` beyond the supported magnitude"));
  }
  using Ticks = time::SystemTime::duration;
  // Ticks per second depend on the clock's resolution: with 100 ns ticks this would be 10000000,
  // and 3600 seconds would become an offset of 36000000000 ticks.
  const auto per_second = std::chrono::duration_cast<Ticks>(std::chrono::seconds{1}).count();
  Ticks::rep offset = 0;
  Ticks::rep sum = 0;
  // Signed overflow is undefined behaviour in C++, so both the scaling and the addition go through
  // the checked built-ins. Even an accepted number of seconds can leave the range when added to a
  // late `now`.
  if (__builtin_mul_overflow(static_cast<Ticks::rep>(seconds), per_second, &offset) ||
      __builtin_add_overflow(now.time_since_epoch().count(), offset, &sum)) {
    return std::unexpected(std::string("`expires_in` puts the expiry outside the supported date range"));
  }
  return time::SystemTime{Ticks{sum}};
}

// Fails only on the expiry. Missing tokens become empty strings here, so the caller must reject
// them beforehand, as sign_in_exchange does.
std::expected<TokenSession, std::string> token_session_from_response(const LoginResponse& reply,
                                                                     std::string device_id,
                                                                     time::SystemTime now) {
  auto expires = expires_utc_after(reply.expires_in, now);
  if (!expires) return std::unexpected(std::move(expires.error()));
  TokenSession s;
  s.access_token = reply.access_token.value_or("");
  s.refresh_token = reply.refresh_token.value_or("");
  s.expires_utc = *expires;
  s.token_type = reply.token_type.value_or(std::string(kDefaultTokenType));
  s.session_id = reply.session_id;
  s.device_id = std::move(device_id);
  return s;
}

// Starts from a copy of the previous session, so whatever the reply omits carries over. A reply
// with only an access token and expires_in 60 keeps the old refresh token, token type, session id
// and device id. The access token is the exception: a missing one becomes empty, so
// refresh_exchange checks it first.
std::expected<TokenSession, std::string> token_session_from_response(const RefreshResponse& reply,
                                                                     const TokenSession& previous,
                                                                     time::SystemTime now) {
  auto expires = expires_utc_after(reply.expires_in, now);
  if (!expires) return std::unexpected(std::move(expires.error()));
  TokenSession s = previous;
  s.access_token = reply.access_token.value_or("");
  // An empty refresh token would make the next refresh sign the user out: keep the previous one.
  if (non_empty(reply.refresh_token)) s.refresh_token = *reply.refresh_token;
  s.expires_utc = *expires;
  if (reply.token_type) s.token_type = *reply.token_type;
  if (reply.session_id) s.session_id = reply.session_id;
  return s;
}

std::string local_device_name() { return platform::env().host_name().value_or("unknown"); }

// Looks for either phrase anywhere in the `detail` string, ignoring ASCII case, so {"detail":"User
// not found."} matches. A body that is not a JSON object, or whose detail is not a string, gives
// false and the caller falls back to its general error.
bool is_user_not_found_detail(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("detail");
  if (it == parsed->end() || !it->is_string()) return false;
  const std::string detail = text::ascii_lower(it->get_ref<const std::string&>());
  return detail.find("user not found") != std::string::npos ||
         detail.find("user does not exist") != std::string::npos;
}

std::expected<TokenSession, error::AuthError> sign_in_exchange(const net::HttpClient& client, std::string_view base_url,
                                                               settings::SettingsStore& settings,
                                                               std::string_view email, std::string_view password,
                                                               const time::Clock& clock) {
  // Without a device id no request is sent, since the id goes into the body and later into the
  // session.
  auto device_id = settings.device_id();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  remember_secret(*device_id);
  // A named local, so it lasts until the function returns and covers the send and every early
  // return.
  const ScopedSecret password_in_flight(password);

  ordered_json body = ordered_json::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  body["device_id"] = *device_id;
  body["device_name"] = local_device_name();
  body["device_type"] = std::string(kDeviceType);
  body["has_installed_quillmere"] = true;

  net::Request request{.method = net::Method::Post,
                       .url = fmt::format("{}{}", base_url, kLoginEndpoint),
                       .body = net::JsonBody{std::move(body)}};
  auto reply = client.send(request);
  if (!reply) return std::unexpected(error::AuthError::Http(std::move(reply.error().failure)));

  // These two statuses are handled before error_for_status, which would otherwise report them as a
  // plain Http error and lose the difference between an unknown user and a wrong password.
  if (reply->status == 400 || reply->status == 401) {
    if (is_user_not_found_detail(reply->text())) return std::unexpected(error::AuthError::UserNotFound());
    return std::unexpected(error::AuthError::InvalidCredentials());
  }
  if (auto status = reply->error_for_status(); !status) {
    return std::unexpected(error::AuthError::Http(std::move(status.error())));
  }

  auto value = token_reply_json(*reply);
  if (!value) return std::unexpected(std::move(value.error()));
  auto login = read_login_response(*value);
  if (!login) return std::unexpected(decode_failure(reply->url, std::move(login.error())));

  // Both tokens are required at sign-in, because there is no earlier session to fall back on. The
  // check has to come before the conversion, which would quietly turn a missing token into an
  // empty string.
  if (!non_empty(login->access_token)) return std::unexpected(error::AuthError::EmptyField("access_token"));
  if (!non_empty(login->refresh_token)) return std::unexpected(error::AuthError::EmptyField("refresh_token"));

  // The session keeps the device id that was sent, not one the reply may carry. Moving it is fine
  // because the request body holds its own copy.
  auto session = token_session_from_response(*login, std::move(*device_id), clock.now_utc());
  if (!session) return std::unexpected(decode_failure(reply->url, std::move(session.error())));
  // The new tokens are registered before the session is handed to any code that might log them.
  remember_session_secrets(*session);
  log::info(kAuthExchangeLog, "login successful");
  return std::move(*session);
}

// Trades the session's refresh token for a new session. The given session is never changed, so
// after any error the caller still holds the old one intact.
std::expected<TokenSession, error::AuthError> refresh_exchange(const net::HttpClient& client, std::string_view base_url,
                                                               const TokenSession& session, const time::Clock& clock) {
  // The session id is a required part of the body, so a session without one is reported as expired
  // without contacting the service.
  if (!session.session_id) {
    return std::unexpected(
        error::AuthError::SessionExpired("No session_id on persisted session — please sign in again."));
  }
  // Done before sending, so the tokens are already known to the masking when a failure or an
  // echoed body is logged.
  remember_session_secrets(session);

  ordered_json body = ordered_json::object();
  body["device_id"] = session.device_id;
  body["refresh_token"] = session.refresh_token;
  body["session_id"] = *session.session_id;

  net::Request request{.method = net::Method::Post,
                       .url = fmt::format("{}{}", base_url, kRefreshEndpoint),
                       .headers = {{"Authorization", "Bearer " + session.access_token}},
                       .body = net::JsonBody{std::move(body)}};
  auto reply = client.send(request);
  if (!reply) return std::unexpected(error::AuthError::Http(std::move(reply.error().failure)));

  // Tests the range directly instead of using error_for_status, because the body text is needed
  // for the log line and the error message.
  if (reply->status < 200 || reply->status > 299) {
    // The client has the whole body by now and reads it as lossy UTF-8, so reading cannot fail here.
    const std::string masked =
        mask_service_text(redact_secrets(reply->text(), {session.refresh_token, session.access_token, session.device_id}));
    // The preview is cut from the already masked text. Cutting first could split a token, and the
    // remaining piece would no longer match the redaction.
    log::warn(kAuthExchangeLog, "auth refresh: server returned non-success status",
              {{"method", "POST"},
               {"endpoint", kRefreshEndpoint},
               {"status", reply->status},
               {"body_preview", text::utf8_prefix(masked, kBodyPreviewChars)}});
    const std::string status_text = net::reason_phrase(reply->status);
    const std::string_view trimmed = text::trim(masked);
    // The error kind tells the caller what a refusal means: 401 and 404 end the session, 410 means
    // the account is gone, and any other status, such as 503, is a failed refresh that does not
    // declare the session expired.
    if (reply->status == 401 || reply->status == 404) {
      return std::unexpected(
          error::AuthError::SessionExpired(fmt::format("Refresh rejected ({}): {}", status_text, trimmed)));
    }
    if (reply->status == 410) return std::unexpected(error::AuthError::UserNotFound());
    return std::unexpected(error::AuthError::TokenStore(fmt::format("Refresh failed ({}): {}", status_text, trimmed)));
  }

  auto value = token_reply_json(*reply);
  if (!value) return std::unexpected(std::move(value.error()));
  auto refreshed = read_refresh_response(*value);
  if (!refreshed) return std::unexpected(decode_failure(reply->url, std::move(refreshed.error())));

  if (!non_empty(refreshed->access_token)) return std::unexpected(error::AuthError::EmptyField("access_token"));
  // Only an empty string is worth a warning; a missing or null refresh token also keeps the
  // previous one, but silently.
  if (refreshed->refresh_token && refreshed->refresh_token->empty()) {
    log::warn(kAuthExchangeLog, "auth refresh: empty refresh_token in reply; keeping the previous one");
  }

  // Merges the reply into the old session; the expiry counts from the moment the reply is
  // processed, not from when the request was sent.
  auto next = token_session_from_response(*refreshed, session, clock.now_utc());
  if (!next) return std::unexpected(decode_failure(reply->url, std::move(next.error())));
  remember_session_secrets(*next);
  return std::move(*next);
}

}  // namespace qm::auth
