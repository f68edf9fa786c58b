/*
 * Turns what happens during a sync into the forms others read: progress events, error slots,
 * result counts and log lines. The driver marks a slot as attempted and then passes the run's
 * outcome to one of the apply functions, which write into the slot they are given. Error
 * classification feeds the slot's error kind, while the source lookups feed the completion flag
 * logged before a run. The functions keep no state between calls, and a failed event emit ends as
 * a warning, so reporting cannot stop a sync.
 */
#include "sync/run_outcomes.h"

#include <fmt/format.h>

#include "gallery/gallery_sync_service.h"
#include "imessage/upload_service.h"
#include "log/log.h"

namespace qm::sync {

std::string_view to_text(OrchestratorStage stage) {
  switch (stage) {
    case OrchestratorStage::starting: return "starting";
    case OrchestratorStage::source_starting: return "source_starting";
    case OrchestratorStage::source_complete: return "source_complete";
    case OrchestratorStage::source_failed: return "source_failed";
    case OrchestratorStage::all_complete: return "all_complete";
  }
  // Reached only when the value matches none of the enumerators, for instance after a cast from an
  // integer.
  return "starting";
}

nlohmann::ordered_json orchestrator_progress_payload(OrchestratorStage stage,
                                                     std::optional<std::string_view> current_source,
                                                     std::string_view message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["stage"] = std::string(to_text(stage));
  // The key is present even without a source: listeners get an explicit null rather than a missing
  // field. The ordered object keeps the insertion order stage, currentSource, message.
  payload["currentSource"] =
      current_source ? nlohmann::ordered_json(std::string(*current_source)) : nlohmann::ordered_json(nullptr);
  payload["message"] = std::string(message);
  return payload;
}

void emit_orchestrator_progress(runtime::EventSink& app, OrchestratorStage stage,
                                std::optional<std::string_view> current_source, std::string_view message) {
  const auto sent = app.emit(kOrchestratorProgressEvent, orchestrator_progress_payload(stage, current_source, message));
  // The error goes no further than this warning, so callers cannot tell from the return that the
  // event was lost.
  if (!sent) {
    log::warn(kSyncAllTarget, "failed to emit orchestrator-progress: " + sent.error().message,
              {{"message", std::string(message)}});
  }
}

void fail_selected_sources(SourceResults& results, const SyncSourceSelection& selection, std::string_view message,
                           std::optional<SyncErrorKind> kind) {
  // Pairs each selection switch with the slot it governs. A new source needs a row here, or an
  // early failure would leave its slot without an error.
  const std::pair<bool, SourceResult*> slots[] = {{selection.imessage, &results.imessage},
                                                  {selection.whatsapp, &results.whatsapp},
                                                  {selection.gallery, &results.gallery},
                                                  {selection.mac_messages, &results.mac_messages}};
  for (const auto& [selected, slot] : slots) {
    if (!selected) continue;
    slot->attempted = true;
    slot->error = std::string(message);
    slot->error_kind = kind;
  }
}

std::optional<SyncErrorKind> classify_error_kind(const error::AppError& error) {
  // The lost-network code counts only together with the Network kind, whereas the 5xx code below
  // is enough by itself. The transport tests come first, so an error that meets both rules is
  // reported as network.
  if (error.kind == error::ErrorKind::Network && error.code == error::codes::net_lost) return SyncErrorKind::network;
  if (transfer::is_transport_failure(error)) return SyncErrorKind::network;
  if (error.code == error::codes::net_http_5xx) return SyncErrorKind::server;
  return std::nullopt;
}

const auth::ExternalSource* find_named_source(const std::optional<std::vector<auth::ExternalSource>>& sources,
                                              std::string_view name) {
  if (!sources) return nullptr;
  for (const auto& source : *sources) {
    // Sources without a name are passed over. The returned pointer refers into the caller's vector
    // and is valid only while that vector is neither changed nor destroyed.
    if (source.source_name && *source.source_name == name) return &source;
  }
  return nullptr;
}

const auth::ExternalSource* find_imessages_source(const std::optional<std::vector<auth::ExternalSource>>& sources) {
  return find_named_source(sources, auth::kIMessageSource);
}

std::optional<bool> server_completion_flag(const auth::ExternalSource* source) {
  if (source == nullptr || !source->extra_data) return std::nullopt;
  // Presence decides, not truth: with sync_complete false and historical_sync_complete true the
  // answer is false. The historical flag is read only when the newer one is absent.
  if (source->extra_data->sync_complete) return source->extra_data->sync_complete;
  return source->extra_data->historical_sync_complete;
}

void log_sync_complete_read_before(std::string_view source, std::optional<bool> flag) {
  if (!flag) {
    log::info("sync_complete",
              fmt::format("sync_complete read-before — no server flag for {} (local state is source of truth)", source),
              {{"source", source}, {"phase", "read_before"}});
    return;
  }
  log::info("sync_complete", fmt::format("sync_complete read-before — server reports {} sync_complete = {}", source, *flag),
            {{"source", source}, {"phase", "read_before"}, {"sync_complete", *flag}});
}

namespace {

// The figures shared by the summary text and its structured log fields, computed in one place so
// that the two cannot disagree.
struct SummaryFigures {
  std::uint64_t messages_found;
  std::uint64_t messages_synced;
  std::uint64_t media_found;
  std::uint64_t media_synced;
};

SummaryFigures summary_figures(const SourceResult& r) {
  std::uint64_t media_synced = 0;
  // An explicit upload count wins. Without one, the held-back items are taken off: 40 media with 3
  // queued for retry and 2 unresolved give 35. The comparison keeps the unsigned subtraction from
  // wrapping when more is held than was synced.
  if (r.media_uploaded) {
    media_synced = *r.media_uploaded;
  } else {
    const std::uint64_t held = r.media_pending_retry + r.media_unresolved;
    media_synced = r.media_synced > held ? r.media_synced - held : 0;
  }
  // Filled by position, so the order must match the struct. The first figure, messages found, is
  // the run's messages_synced; messages synced is the upload count when there is one.
  return {r.messages_synced, r.messages_uploaded.value_or(r.messages_synced), r.media_synced, media_synced};
}

}  // namespace

std::string sync_summary_text(std::string_view source, std::string_view mode, const SourceResult& result) {
  const SummaryFigures f = summary_figures(result);
  return fmt::format(
      "{} {} summary — messages: {} found / {} synced · attachments: {} found / {} synced, {} unresolved, {} "
      "queued-retry",
      source, mode, f.messages_found, f.messages_synced, f.media_found, f.media_synced, result.media_unresolved,
      result.media_pending_retry);
}

void log_sync_summary(std::string_view source, std::string_view mode, const SourceResult& result) {
  const SummaryFigures f = summary_figures(result);
  log::info("sync_summary", sync_summary_text(source, mode, result),
            {{"source", source},
             {"mode", mode},
             {"success", result.success},
             {"chats", result.chats_synced},
             {"messages_found", f.messages_found},
             {"messages_synced", f.messages_synced},
             {"messages_new", result.messages_new},
             {"media_found", f.media_found},
             {"media_synced", f.media_synced},
             {"media_new", result.media_new},
             {"media_unresolved", result.media_unresolved},
             {"media_pending_retry", result.media_pending_retry}});
}

void apply_run_success(SourceResult& slot, SourceResult run) {
  // The move replaces the whole slot, including the attempted mark set earlier, so both flags are
  // set after it. Values a caller wants to add must also be written after this call.
  slot = std::move(run);
  slot.attempted = true;
  slot.success = true;
}

void apply_gallery_success(SourceResult& slot, const gallery::GallerySyncOutcome& g) {
  SourceResult r;
  r.attempted = true;
  r.success = true;
  r.media_uploaded = g.photos_uploaded;
  r.media_new = g.photos_uploaded;
  // Photos that could not be resolved are taken out, with a floor of zero: 50 in the run and 4
  // unresolved give 46. With 30 uploaded, the summary then reads 46 found / 30 synced.
  r.media_synced = g.photos_in_run > g.photos_unresolved ? g.photos_in_run - g.photos_unresolved : 0;
  r.media_unresolved = g.photos_unresolved;
  r.media_pending_retry = g.photos_pending_retry;
  r.media_duplicate_content = g.photos_duplicate_content;
  slot = std::move(r);
}

void apply_cancelled(SourceResult& slot) { slot.error = "cancelled"; }

void apply_failure(SourceResult& slot, const error::AppError& error, bool gallery) {
  // This refusal gets a fixed explanation and leaves error_kind as it was. Other gallery errors
  // take the general path below.
  if (gallery && error.code == error::codes::net_http_403) {
    slot.error = std::string(kGallery403Text);
    return;
  }
  slot.error = error.display();
  slot.error_kind = classify_error_kind(error);
}

}  // namespace qm::sync
