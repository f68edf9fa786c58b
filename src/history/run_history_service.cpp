/*
 * Sends queued run records to the service and reads the service's run list back. A push turns the
 * HTTP answer into an outbox change: the row is removed, marked rejected or left as it is, and the
 * returned result tells the flush loop whether to go on. Push and fetch both go through
 * send_with_401_recovery, handing it a builder that makes the request for a given token. The
 * session is shared with the rest of the program and can change between two requests, so the flush
 * looks at it again before each row.
 */
#include "history/run_history_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/service_text.h"
#include "history/service_call.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/failure.h"
#include "text/utf8.h"
#include "transfer/service_client.h"
#include "transfer/store_reply.h"

namespace qm::history {

namespace {

using nlohmann::ordered_json;

// Also caps a run id taken from an answer, not just body excerpts.
constexpr std::size_t kExcerptChars = 256;
// Applies to each request, so a push that is sent again after a 401 can wait this long twice,
// besides the token steps.
constexpr std::chrono::seconds kRunHistoryTimeout{30};
// Names the endpoint in logs and errors; push_run and fetch_runs spell the URL path themselves, so
// a change here does not move the requests.
constexpr std::string_view kEndpoint = "sync-runs";

constexpr ServiceCall kPushCall{kRunHistoryServiceTarget, "run-history push got 401 — forcing token refresh for retry",
                                kEndpoint, "sync-runs push", "sync-runs push"};
// Unlike the push, the fetch has different texts for a failed send and for a reply that could not
// be read.
constexpr ServiceCall kFetchCall{kRunHistoryServiceTarget, "run-history fetch got 401 — forcing token refresh for retry",
                                 kEndpoint, "sync-runs fetch", "sync-runs decode"};

// Empty both when nobody is signed in and when the session carries no user id. The id is copied
// out, so the comparison that follows works on a snapshot.
std::optional<std::string> session_user(const auth::SessionSlot& session) {
  return session.read([](const std::optional<auth::TokenSession>& s) { return s ? s->user_id : std::nullopt; });
}

// Rows of one account are never posted with another account's token.
bool session_still_belongs_to(const auth::SessionSlot& session, const std::string& user_id, const std::string& run_id) {
  // An empty optional equals no string, so a signed-out session stops the flush even if `user_id`
  // is the empty string.
  if (session_user(session) == user_id) return true;
  log::warn(kRunHistoryServiceTarget, "run-history: session user changed — flush stopped, remaining rows stay pending",
            {{"run_id", run_id}});
  return false;
}

}  // namespace

// Masking comes before the cut: a secret lying across the 256th character would otherwise be
// shortened first, and its remaining part might no longer be recognised.
std::string body_excerpt(const net::Response& reply) {
  return text::utf8_prefix(auth::mask_service_text(reply.text()), kExcerptChars);
}

namespace {

// The push is answered {"runId": <the record's id>}; why `body` is not that reply, worded to follow
// "its answer".
std::optional<std::string> push_reply_shortfall(std::string_view body, const std::string& run_id) {
  // An empty result means the run is confirmed. For record "a1" and the answer {"runId":"b2"} the
  // text is "named another run (b2)", which push_run puts into its message as "its answer named
  // another run (b2)".
  auto doc = transfer::read_answer(body);
  if (!doc) return doc.error().message;
  auto fields = transfer::RecordFields::open(doc->value, "", doc->duplicates, "the run push reply", {"runId"});
  if (!fields) return "was not a run push reply: " + fields.error().message;
  auto named = fields->required_string("runId");
  if (!named) return "was not a run push reply: " + named.error().message;
  if (*named != run_id) return fmt::format("named another run ({})", text::utf8_prefix(*named, kExcerptChars));
  return std::nullopt;
}

}  // namespace

error::Result<SyncRunListResponse> read_sync_run_list(std::string_view body) {
  auto parsed = json::parse_reporting_duplicates(body);
  if (!parsed) return transfer::refuse(std::move(parsed.error()));
  auto opened = transfer::RecordFields::open(parsed->value, "", parsed->duplicates, "SyncRunListResponse",
                                             {"runs", "nextCursor"});
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto& f = *opened;
  // array_or_empty takes a missing key for an empty array, so presence is checked separately;
  // without this, the answer {} would read as a list with no runs.
  if (!parsed->value.contains("runs")) return transfer::refuse(json::missing_field("runs"));
  SyncRunListResponse out;
  const ordered_json::array_t* runs = nullptr;
  QM_READ(runs, f.array_or_empty("runs"));
  QM_READ(out.next_cursor, f.optional_string("nextCursor"));
  const std::string runs_path = json::pointer_append("", "runs");
  for (std::size_t i = 0; i < runs->size(); ++i) {
    SyncRunRecord record;
    // Duplicate keys were collected for the whole document, so each element needs its own pointer:
    // the third run is read at "/runs/2".
    QM_READ(record, read_sync_run_record((*runs)[i], json::pointer_append(runs_path, i), parsed->duplicates));
    out.runs.push_back(std::move(record));
  }
  return out;
}

std::string RunHistoryService::base() const {
  // Callers append "/sync-runs", so "host/api//" must become "host/api" to give a single slash. An
  // empty base stays empty and ends the loop at once.
  std::string b = base_url;
  while (b.ends_with('/')) b.pop_back();
  return b;
}

error::Result<std::string> RunHistoryService::access_token() const {
  auto token = auth->ensure_valid_token(*session);
  if (!token) return error::fail(transfer::token_step_error(token.error()));
  return std::move(*token);
}

error::Result<std::string> RunHistoryService::refresh_after_401(const std::string& rejected_token) const {
  auto refreshed = auth->refresh_locked(*session, rejected_token, true);
  if (!refreshed) return error::fail(transfer::refresh_step_error(refreshed.error()));
  return refreshed->access_token;
}

// Success means that the flush may go on, not that the service took the record: a rejected payload
// and a failed row delete return success too. An error leaves the row untouched and makes
// flush_pending stop.
error::Result<void> RunHistoryService::push_run(const SyncRunRecord& record) const {
  const std::string url = base() + "/sync-runs";
  // Rendered once, so the re-send after a 401 carries the same bytes. The builder captures `url`
  // and `body` by reference and runs only inside send_with_401_recovery, while both are alive.
  const std::string body = record_text(record);
  auto reply = send_with_401_recovery(*client, *auth, *session, kPushCall, [&](const std::string& token) {
    net::Request req;
    req.method = net::Method::Post;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token}};
    req.body = net::BytesBody{.data = body, .content_type = "application/json"};
    req.timeout = kRunHistoryTimeout;
    return req;
  });
  if (!reply) return error::fail(std::move(reply.error()));

  const std::uint16_t status = reply->status;
  if (status >= 200 && status <= 299) {
    // The status alone is not enough to delete the row, because the outbox entry would be gone
    // although the answer never named this run.
    if (auto why = push_reply_shortfall(reply->text(), record.run_id)) {
      log::warn(kRunHistoryServiceTarget, "run-history: answer did not confirm the run — row stays pending",
                {{"run_id", record.run_id}, {"status", status}, {"why", *why}, {"body", body_excerpt(*reply)}});
      return error::fail(
          error::AppError::network(error::codes::net_unspecified,
                                   fmt::format("The service did not confirm the sync run record: its answer {}. It "
                                               "stays queued and is sent again after the next sync.",
                                               *why),
                                   status, std::string(kEndpoint)));
    }
    // The service has confirmed the record by now, so a failed delete is only logged; returning an
    // error would hold up the rows behind this one.
    if (auto removed = store.remove(record.run_id); !removed) {
      log::warn(kRunHistoryServiceTarget,
                "run-history: outbox delete failed — row stays pending; server upsert makes the repeat POST harmless",
                {{"run_id", record.run_id}, {"error", removed.error().display()}});
    }
    log::info(kRunHistoryServiceTarget, "run-history: run pushed", {{"run_id", record.run_id}});
    return {};
  }
  // These statuses judge the content, and the same record would be sent next time. Returning
  // success after marking it keeps one bad record from blocking the queue.
  if (status == 400 || status == 422) {
    log::warn(kRunHistoryServiceTarget, "run-history: server rejected payload — marking rejected (will not retry)",
              {{"run_id", record.run_id}, {"status", status}, {"body", body_excerpt(*reply)}});
    if (auto marked = store.mark_rejected(record.run_id); !marked) {
      log::warn(kRunHistoryServiceTarget,
                "run-history: mark_rejected failed — row stays pending and WILL be re-pushed despite terminal server "
                "rejection",
                {{"run_id", record.run_id}, {"error", marked.error().display()}});
    }
    return {};
  }
  // Reached by every other status, such as a redirect, a 401 that outlasted the refresh or a 503.
  return error::fail(status_error("sync-runs POST", kEndpoint, *reply));
}

void RunHistoryService::flush_pending(const std::string& user_id) const {
  // The list is read in full before the first push, so a row recorded during the flush waits for
  // the next one.
  auto pending = store.query_records(kPendingRunsSql, {user_id});
  if (!pending) {
    log::warn(kRunHistoryServiceTarget, "run-history: list_pending failed — skipping flush",
              {{"error", pending.error().display()}});
    return;
  }
  if (pending->empty()) return;
  log::info(kRunHistoryServiceTarget, "run-history: flushing pending runs", {{"count", pending->size()}});
  for (const auto& record : *pending) {
    // Checked for each row, because push_run takes its token from whatever session is current and
    // the account may have changed during the previous request.
    if (!session_still_belongs_to(*session, user_id, record.run_id)) return;
    if (auto pushed = push_run(record); !pushed) {
      log::warn(kRunHistoryServiceTarget, "run-history: flush push failed — remaining rows stay pending",
                {{"error", pushed.error().display()}, {"run_id", record.run_id}});
      return;
    }
  }
}

// The record is expected to be in the outbox already: inserted only after a successful push, it
// would be queued and sent a second time.
void RunHistoryService::push_after_run(const SyncRunRecord& record, const std::string& user_id) const {
  if (!session_still_belongs_to(*session, user_id, record.run_id)) return;
  if (auto pushed = push_run(record); !pushed) {
    log::warn(kSyncCommandsTarget, "run-history: push failed — stays pending",
              {{"error", pushed.error().display()}, {"run_id", record.run_id}});
  }
  // Runs after a failed push too, and the record, still pending, then takes its turn again by
  // finish time. After a success its row is normally gone and is not sent twice.
  flush_pending(user_id);
}

error::Result<SyncRunListResponse> RunHistoryService::fetch_runs(std::uint64_t limit) const {
  // A limit of 500 is sent as 100; 0 is not raised and goes out as 0.
  const std::string url = fmt::format("{}/sync-runs?limit={}", base(), std::min(limit, kMaxRunListLimit));
  auto reply = send_with_401_recovery(*client, *auth, *session, kFetchCall, [&](const std::string& token) {
    net::Request req;
    req.method = net::Method::Get;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token}};
    req.timeout = kRunHistoryTimeout;
    return req;
  });
  if (!reply) return error::fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) return error::fail(status_error("sync-runs GET", kEndpoint, *reply));
  auto list = read_sync_run_list(reply->body);
  if (!list) {
    // The reader's texts never quote the body.
    return error::fail(error::AppError::network(
        "sync-runs decode", net::step_failure(net::Step::decode, url, std::move(list.error().message))));
  }
  return std::move(*list);
}

}  // namespace qm::history
