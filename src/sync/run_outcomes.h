#pragma once
// How the sync driver reports: the "orchestrator-progress" stages, the stamping of one error on every
// selected source, the rules that turn a source run's outcome into its `SourceResult`, and the summary
// and read-before log lines. Nothing here can fail the run.
//
// Thread-safety: pure apart from the event and the log lines; the event sink takes emits from any
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/profile_record.h"
#include "error/app_error.h"
#include "runtime/event_sink.h"
#include "sync/sync_types.h"

namespace qm::gallery {
struct GallerySyncOutcome;
}

namespace qm::sync {

// The log target of the driver, the runs and what they share.
inline constexpr std::string_view kSyncAllTarget = "orchestrator::sync_all";
inline constexpr std::string_view kOrchestratorProgressEvent = "orchestrator-progress";

enum class OrchestratorStage { starting, source_starting, source_complete, source_failed, all_complete };

std::string_view to_text(OrchestratorStage stage);

// {stage, currentSource (null when none), message}.
nlohmann::ordered_json orchestrator_progress_payload(OrchestratorStage stage,
                                                     std::optional<std::string_view> current_source,
                                                     std::string_view message);

// Emits the event; a failed emit is one WARN "failed to emit orchestrator-progress: …".
void emit_orchestrator_progress(runtime::EventSink& app, OrchestratorStage stage,
                                std::optional<std::string_view> current_source, std::string_view message);

// Every selected source gets `attempted`, `message` as its error and `kind`; counts and `success`
// stay; unselected slots are untouched.
void fail_selected_sources(SourceResults& results, const SyncSourceSelection& selection, std::string_view message,
                           std::optional<SyncErrorKind> kind);

// "network" for a lost network or a transport failure, "server" for "net.http_5xx", else nothing.
std::optional<SyncErrorKind> classify_error_kind(const error::AppError& error);

// The first external source named exactly "imessages" / `name`, or null.
const auth::ExternalSource* find_imessages_source(const std::optional<std::vector<auth::ExternalSource>>& sources);
const auth::ExternalSource* find_named_source(const std::optional<std::vector<auth::ExternalSource>>& sources,
                                              std::string_view name);

// The service's completion flag of a source: `sync_complete`, else `historical_sync_complete`.
std::optional<bool> server_completion_flag(const auth::ExternalSource* source);

// INFO on `sync_complete` before a source runs.
void log_sync_complete_read_before(std::string_view source, std::optional<bool> flag);

// "{source} {mode} summary — messages: … · attachments: …" on `sync_summary`.
std::string sync_summary_text(std::string_view source, std::string_view mode, const SourceResult& result);
void log_sync_summary(std::string_view source, std::string_view mode, const SourceResult& result);

inline constexpr std::string_view kGallery403Text =
    "The server declined gallery sync for this account (HTTP 403). Gallery may not be enabled for your plan on "
    "the server yet.";

// The outcome rules. The slot is the source's; `attempted` is already set by the driver.
void apply_run_success(SourceResult& slot, SourceResult run);
void apply_gallery_success(SourceResult& slot, const gallery::GallerySyncOutcome& summary);
void apply_cancelled(SourceResult& slot);
void apply_failure(SourceResult& slot, const error::AppError& error, bool gallery);

}  // namespace qm::sync
