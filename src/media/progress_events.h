#pragma once
// The two "processing" progress events of the sync runs, sent while media are prepared:
//   "sync-progress"    {"phase":"processing_images","done","total","phaseText":"Optimizing attachments · d/t"}
//   "wa-sync-progress" {"phase":"processing_media","done","total","phaseText":"Optimizing media · d/t"}
// A failure to emit is ignored. Safe from any thread (the sink accepts concurrent emits).

#include <cstdint>

#include "runtime/event_sink.h"

namespace qm::media {

void emit_imessage_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total);
void emit_wa_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total);

}  // namespace qm::media
