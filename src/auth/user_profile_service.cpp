/*
 * Fetches the account profile and reports sync completion, using access tokens supplied by the
 * auth service. The two request methods each send exactly one request and turn the reply into a
 * result; the two public wrappers around them get a valid token and add a single refresh and
 * repeat after a 401. After a successful fetch, missing identity values are filled into the shared
 * session slot, the changed session is saved, and the local cache state is claimed for the
 * profile's id. The session id is what ties a profile to the session it was fetched for, so it is
 * read before the request and again after a refresh.
 */
#include "auth/user_profile_service.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/account_owner.h"
#include "auth/auth_exchange.h"
#include "auth/redact.h"
#include "auth/service_text.h"
#include "auth/token_store.h"
#include "json/reader.h"
#include "log/identity.h"
#include "log/log.h"
#include "net/failure.h"
#include "runtime/blocking_pool.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::auth {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kUserProfileServiceLog = "auth::user_profile_service";
constexpr std::string_view kSyncCompleteTarget = "sync_complete";

// Matches a 401 that arrives as a plain `Http` error, which is how `post_sync_complete` reports
// it. `get_profile_request` turns its own 401 replies into `UserNotFound` or `SessionExpired`
// instead, so its callers must test for those kinds too.
bool is_http_401(const error::AuthError& e) {
  return e.kind() == error::AuthError::Kind::Http && e.transport() && e.transport()->status == 401;
}

// The user name the profile gives: the non-empty parts of first and last name, joined by one blank.
std::string display_name(const UserProfileResponse& profile) {
  std::string name;
  for (const auto* part : {&profile.first_name, &profile.last_name}) {
    if (!*part || (*part)->empty()) continue;
    // The blank goes in only when something is already there, so a missing first name leaves no
    // leading blank: "Ann" and "Lee" give "Ann Lee", while an empty first name and "Lee" give
    // "Lee". With both parts missing the result is empty, which the caller treats as no name.
    if (!name.empty()) name += ' ';
    name += **part;
  }
  return name;
}

// Gives the cache database's local state to `user_id`. A failure here must not cost the user the
// profile; it is logged and the stores keep their rows until the next fetch succeeds.
void claim_local_state(const std::string& user_id) {
  // The id is captured by value for the job, and `get()` waits for it, so the profile is not
  // handed back while the check is still running.
  auto outcome = runtime::blocking_pool().spawn([user_id] { return account_owner::reconcile(user_id); }).get();
  if (!outcome) {
    log::warn(kUserProfileServiceLog, "user_profile_service: account owner check failed", {{"error", outcome.error().display()}});
  }
}

}  // namespace

std::string_view source_text(SyncCompleteSource source) {
  return source == SyncCompleteSource::WhatsApp ? kWhatsAppSource : kIMessageSource;
}

std::expected<UserProfileResponse, error::AuthError> UserProfileService::get_profile_request(
    std::string_view access_token) const {
  net::Request request{.method = net::Method::Get,
                       .url = fmt::format("{}{}", base_url, kProfileEndpoint),
                       .headers = {{"Authorization", fmt::format("Bearer {}", access_token)}}};
  auto reply = client->send(request);
  if (!reply) return std::unexpected(error::AuthError::Http(std::move(reply.error().failure)));

  // A 401 is handled before the general status check because it has two meanings: the user no
  // longer exists, or the token was rejected. Left to `error_for_status`, both would come back as
  // the same `Http` error.
  if (reply->status == 401) {
    const std::string body = reply->text();
    // The test looks at the body as received; masking comes later and only for the text that is
    // passed on.
    if (is_user_not_found_detail(body)) return std::unexpected(error::AuthError::UserNotFound());
    // The detail reaches the front end and the log: tokens an error page may echo are masked.
    const std::optional<TokenSession> current = session->get();
    // The token used for this request is listed besides the session's own, since another thread
    // may have refreshed the session while the request was under way. When the session is gone,
    // that token is the only secret still at hand to mask.
    const std::string masked = mask_service_text(
        current ? redact_secrets(body, {current->refresh_token, current->access_token, access_token, current->device_id})
                : redact_secrets(body, {access_token}));
    return std::unexpected(error::AuthError::SessionExpired(fmt::format("Profile 401: {}", text::trim(masked))));
  }
  if (reply->status == 410) return std::unexpected(error::AuthError::UserNotFound());
  if (auto status = reply->error_for_status(); !status)
    return std::unexpected(error::AuthError::Http(std::move(status.error())));

  auto value = json::parse_strict(reply->body);
  if (!value) {
    // A repeated member is JSON, but not a profile; anything else is a body that does not decode.
    if (value.error().starts_with("duplicate field `")) return std::unexpected(error::AuthError::Json(value.error()));
    return std::unexpected(error::AuthError::Http(net::step_failure(net::Step::decode, reply->url, value.error())));
  }
  if (!value->is_object()) return std::unexpected(error::AuthError::Json("expected a JSON object"));
  auto profile = read_user_profile(*value);
  if (!profile) return std::unexpected(error::AuthError::Json(std::move(profile.error())));
  // Moved last, because `read_user_profile` above still needs the parsed value.
  profile->raw = std::move(*value);
  return std::move(*profile);
}

std::expected<UserProfileResponse, error::AuthError> UserProfileService::fetch_profile() {
  // The session the fill may touch: a sign-in by someone else meanwhile brings another session id.
  std::optional<std::string> session_id = session->read([](const std::optional<TokenSession>& s) {
    return s ? s->session_id : std::optional<std::string>{};
  });
  auto token = auth->ensure_valid_token(*session);
  if (!token) return std::unexpected(std::move(token.error()));

  auto profile = get_profile_request(*token);
  if (!profile) {
    // `first` refers into `profile`, so it must not be used once `profile` is assigned again by
    // the repeat below.
    const error::AuthError& first = profile.error();
    if (first.kind() == error::AuthError::Kind::UserNotFound) {
      auth->end_session(*session, SessionExpiredReason::AccountDeleted);
      return std::unexpected(error::AuthError::UserNotFound());
    }
    // Only a rejected token is worth a refresh. Network failures, other error statuses and replies
    // that are not a profile go back to the caller unchanged.
    if (first.kind() != error::AuthError::Kind::SessionExpired && !is_http_401(first)) return profile;

    log::info(kUserProfileServiceLog, "user_profile_service: profile fetch hit 401 — forcing token refresh and retrying once");
    auto refreshed = auth->refresh_locked(*session, *token, true);
    if (!refreshed) {
      // The refresh failure is passed on as text only: whatever kind it had, the caller sees
      // `TokenStore`.
      return std::unexpected(
          error::AuthError::TokenStore(fmt::format("refresh_locked on profile 401: {}", refreshed.error().text())));
    }
    // The refreshed session becomes the one to compare with; keeping the earlier id would make the
    // fill below skip a session whose id changed in the refresh.
    session_id = refreshed->session_id;
    profile = get_profile_request(refreshed->access_token);
    if (!profile) {
      // A second 401 starts one more forced refresh, but its result is ignored and the request is
      // not sent a third time; the caller gets the error of the repeat.
      if (profile.error().kind() == error::AuthError::Kind::SessionExpired) {
        (void)auth->force_refresh_token(*session, refreshed->access_token);
      } else if (profile.error().kind() == error::AuthError::Kind::UserNotFound) {
        auth->end_session(*session, SessionExpiredReason::AccountDeleted);
      }
      return profile;
    }
  }

  // The lambda changes the slot's session in place and returns a copy only when something changed.
  // Saving then works on that copy after `write` has returned, so the slow store access stays
  // outside the slot's update.
  const std::optional<TokenSession> to_save =
      session->write([&](std::optional<TokenSession>& current) -> std::optional<TokenSession> {
        // Signed out or replaced since the request: the profile belongs to another session, so
        // nothing is filled in and nothing is saved.
        if (!current || current->session_id != session_id) return std::nullopt;
        bool changed = false;
        if (!current->user_id && profile->id && !profile->id->empty()) {
          current->user_id = *profile->id;
          log::set_log_user_id(*profile->id);
          changed = true;
        }
        // Checked separately from the id, so a session that already has one of the two values can
        // still gain the other.
        if (!current->user_name) {
          std::string name = display_name(*profile);
          if (!name.empty()) {
            log::set_log_user_name(name);
            current->user_name = std::move(name);
            changed = true;
          }
        }
        if (!changed) return std::nullopt;
        return *current;
      });
  if (to_save) {
    if (auto saved = auth->tokens->save_async(*to_save); !saved) {
      // A failed save does not fail the fetch: the session in memory keeps the new values and the
      // caller still gets the profile.
      log::warn(kUserProfileServiceLog, "TokenStore::save after profile fetch failed", {{"error", saved.error().text()}});
    }
  }

  if (profile->id && !profile->id->empty()) claim_local_state(*profile->id);
  return profile;
}

std::expected<void, error::AuthError> UserProfileService::post_sync_complete(std::string_view access_token,
                                                                             SyncCompleteSource source,
                                                                             bool is_complete) const {
  const std::string_view name = source_text(source);
  ordered_json body = ordered_json::object();
  body["source"] = std::string(name);
  body["is_complete"] = is_complete;
  net::Request request{.method = net::Method::Post,
                       .url = fmt::format("{}{}/sync_complete", base_url, name),
                       .headers = {{"Authorization", fmt::format("Bearer {}", access_token)}},
                       .body = net::JsonBody{std::move(body)}};
  auto reply = client->send(request);
  if (!reply) return std::unexpected(error::AuthError::Http(std::move(reply.error().failure)));

  // Masking comes before cutting. The other way round, a secret split at the 512-character limit
  // could leave a piece that the masking no longer recognises.
  const std::string preview = text::utf8_prefix(mask_service_text(reply->text()), kSyncCompletePreviewChars);
  const log::Fields fields = {{"source", name},
                              {"phase", "post_after"},
                              {"is_complete", is_complete},
                              {"status", reply->status},
                              {"body_preview", preview}};
  // The reply is logged in both outcomes with the same fields; only the level, the message and the
  // returned result differ.
  if (auto status = reply->error_for_status(); !status) {
    log::warn(kSyncCompleteTarget,
              fmt::format("sync_complete POST failed — {} sync_complete={} returned HTTP {}", name, is_complete,
                          reply->status),
              fields);
    return std::unexpected(error::AuthError::Http(std::move(status.error())));
  }
  log::info(kSyncCompleteTarget,
            fmt::format("sync_complete POST ok — {} sync_complete set to {} (HTTP {})", name, is_complete,
                        reply->status),
            fields);
  return {};
}

std::expected<void, error::AuthError> UserProfileService::update_sync_complete(SyncCompleteSource source,
                                                                               bool is_complete) {
  auto token = auth->ensure_valid_token(*session);
  if (!token) return std::unexpected(std::move(token.error()));

  auto posted = post_sync_complete(*token, source, is_complete);
  // Success and every failure other than a 401 end here, so the flag is posted a second time only
  // after the service rejected the token.
  if (posted || !is_http_401(posted.error())) return posted;

  log::info(kUserProfileServiceLog, "user_profile_service: update_sync_complete hit 401 — forcing token refresh and retrying once");
  auto refreshed = auth->refresh_locked(*session, *token, true);
  if (!refreshed) {
    return std::unexpected(
        error::AuthError::TokenStore(fmt::format("refresh_locked on sync_complete 401: {}", refreshed.error().text())));
  }
  posted = post_sync_complete(refreshed->access_token, source, is_complete);
  // As in `fetch_profile`, a second 401 triggers a last refresh whose result is dropped, and the
  // 401 itself is returned.
  if (!posted && is_http_401(posted.error())) (void)auth->force_refresh_token(*session, refreshed->access_token);
  return posted;
}

}  // namespace qm::auth
