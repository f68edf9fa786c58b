#pragma once
// The iMessage run's "processing" progress event, sent while attachments are prepared:
//   "sync-progress"    {"phase":"processing_images","done","total","phaseText":"Optimizing attachments · d/t"}
// (the WhatsApp twin is `whatsapp::emit_wa_progress`).
// A failure to emit is ignored. Safe from any thread (the sink accepts concurrent emits).

#include <cstdint>

#include "runtime/event_sink.h"

namespace qm::imessage {

void emit_imessage_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total);

}  // namespace qm::imessage
