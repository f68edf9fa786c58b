/*
 * Builds the progress payload as ordered JSON, so the keys keep the order they are set in, and
 * hands it to the caller's sink.
 */
#include "imessage/progress_events.h"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qm::imessage {

namespace {

void emit_progress(runtime::EventSink& events, std::string_view name, std::string_view phase,
                   std::string_view label, std::uint64_t done, std::uint64_t total) {
  nlohmann::ordered_json payload;
  payload["phase"] = phase;
  payload["done"] = done;
  payload["total"] = total;
  // With 3 of 12 done the text ends in 3/12, the same numbers as in the fields.
  payload["phaseText"] = fmt::format("{} \u00B7 {}/{}", label, done, total);
  (void)events.emit(name, payload);
}

}  // namespace

void emit_imessage_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total) {
  emit_progress(events, "sync-progress", "processing_images", "Optimizing attachments", done, total);
}

}  // namespace qm::imessage
