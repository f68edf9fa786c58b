#pragma once
// One sync of the user's selection: the date bounds, the account profile (loaded once, under the shared
// retry loop; a failure reaches the page as a sentence and its error chain the log only; the user is
// signed out only when no profile comes back, or on an authentication-class error while a session is
// still held), then iMessage (forward or backfill), Mac Messages, WhatsApp (forward or backfill) and
// the gallery, one after another, each through one wrapper that reports its stages on
// "orchestrator-progress", writes its timing and summary lines and turns its outcome into its slot.
// A failed source never stops the next, but for one that found the session gone
// (`is_session_gone`): its slot and those of the sources after it, which are not started, read that
// the user was signed out (the account-deleted text when the account is gone). A source that ends
// early (cancelled, failed, signed out) still counts the messages and photos the service confirmed
// before the end (`ConfirmedTally`). The call as a whole never fails.
//
// The runs are reached through a `SourceRunners` table, so tests can script them; `sync_all` without
// a table uses `SourceRunners::defaults()`.
//
// Call from a worker thread (everything blocks); one sync runs at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth/account_services.h"
#include "auth/profile_record.h"
#include "error/app_error.h"
#include "error/auth_error.h"
#include "gallery/gallery_sync_service.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "sync/run_outcomes.h"
#include "sync/sync_types.h"
#include "time/wide_instant.h"
#include "transfer/service_client.h"

namespace qm::sync {

// The bound a selection's date text gives; absent text gives none, and so does a text that does not
// parse, with the WARN "sync_all: unparseable date-range bound — ignoring" {field, value, error}.
std::optional<time::WideInstant> parse_date_bound(std::string_view field, const std::optional<std::string>& text);

// What a message run is lent for its length.
struct MessageRunInputs {
  std::optional<std::vector<std::string>> chat_ids;  // a copy of the selection's list for the source
  std::shared_ptr<runtime::EventSink> app;
  const auth::AccountServices& state;
  const std::string& backup_path;
  const auth::UserProfileResponse& profile;
  const runtime::CancellationToken& cancel;
  std::optional<time::WideInstant> from;  // forward runs only
  std::optional<time::WideInstant> to;
};

struct GalleryRunInputs {
  gallery::GallerySyncService services;  // opened by `build_gallery_sync_service`
  const std::string& backup_path;
  std::optional<std::unordered_set<std::string>> asset_ids;  // absent: no restriction
  std::optional<time::WideInstant> from;
  std::optional<time::WideInstant> to;
  const runtime::CancellationToken& cancel;
  bool image_processing_enabled;
};

// Absent: the service answered but gave no profile.
using ProfileOutcome = std::expected<std::optional<auth::UserProfileResponse>, error::AuthError>;

// The profile fetch at the start of a sync, under the shared retry loop: a server error or a lost
// connection is tried again as `policy` says; a refresh that is backing off after a recent failure is
// waited out once (at most `auth::kRefreshBackoff`, on `policy.sleep`) instead of failing the sync.
ProfileOutcome fetch_profile_with_retry(const auth::AccountServices& state, const transfer::RetryPolicy& policy);

// What the page is told of a failed profile fetch, in words, and the class it gives the failure: a
// status of 5xx, 408 or 429 or an answer that does not decode is the service's (`server`), a request
// that never got an answer is the network's. The error's own text goes to the log only.
struct ProfileFailure {
  std::string text;
  std::optional<SyncErrorKind> kind;
};
ProfileFailure describe_profile_failure(const error::AuthError& error);

struct SourceRunners {
  std::function<ProfileOutcome(const auth::AccountServices&)> fetch_profile;
  std::function<error::Result<SourceResult>(const MessageRunInputs&)> imessage_forward;
  std::function<error::Result<SourceResult>(const MessageRunInputs&)> imessage_backfill;
  std::function<error::Result<SourceResult>(const MessageRunInputs&)> mac_messages;
  std::function<error::Result<SourceResult>(const MessageRunInputs&)> whatsapp_forward;
  std::function<error::Result<SourceResult>(const MessageRunInputs&)> whatsapp_backfill;
  std::function<error::Result<gallery::GallerySyncOutcome>(GalleryRunInputs)> gallery;

  // `fetch_profile_with_retry` under `RetryPolicy::with_jitter(&random_jitter_ms)` and every source's
  // run. A table left without a runner (as tests script them) fails that source with Internal "… run
  // is not built yet".
  static SourceRunners defaults();
};

// Opens, in this order, the gallery failed-photo, checkpoint and synced-photo stores; the first
// error is the result.
error::Result<gallery::GallerySyncService> build_gallery_sync_service(
    std::shared_ptr<runtime::EventSink> app, std::shared_ptr<gallery::GalleryUploadService> client,
    const std::string& db_path, const std::string& user_id);

// The four results, slots in the order iMessage, WhatsApp, gallery, Mac Messages. `cancel` is shared
// with the caller; the driver cancels it itself after a cancelled iMessage or Mac Messages run.
SourceResults sync_all(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path,
                       const SyncSourceSelection& selection, const auth::AccountServices& state,
                       runtime::CancellationToken cancel, SyncMode mode);
SourceResults sync_all(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path,
                       const SyncSourceSelection& selection, const auth::AccountServices& state,
                       runtime::CancellationToken cancel, SyncMode mode, const SourceRunners& runners);

}  // namespace qm::sync
