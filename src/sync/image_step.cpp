/*
 * Runs the image step for the iMessage and WhatsApp runs, which differ only in item type, progress
 * event and fan-out. Both functions return early on an empty list, announce the total, build the
 * shared configuration from the current setting and hand the list to the fan-out, whose result is
 * returned as it is.
 */
#include "sync/image_step.h"

#include "imessage/attachment_processor.h"
#include "imessage/progress_events.h"
#include "whatsapp/wa_events.h"
#include "whatsapp/wa_image_adapter.h"

namespace qm::sync {

media::ImageProcessingConfig run_image_config(bool enabled) {
  media::ImageProcessingConfig cfg;
  cfg.max_width = 1920;
  cfg.max_height = 1080;
  cfg.cap_mb = 50;
  cfg.jpeg_quality = 75;
  cfg.enabled = enabled;
  return cfg;
}

error::Result<void> prepare_imessage_attachments(const std::shared_ptr<runtime::EventSink>& app,
                                                 std::vector<imessage::AttachmentDto>& attachments,
                                                 const settings::SettingsStore& settings,
                                                 const runtime::CancellationToken& cancel,
                                                 const media::PrepOptions& options) {
  if (attachments.empty()) return {};
  // The sink may be null, in which case the opening event is skipped but the work still runs.
  // Sending it before the fan-out lets a listener know the total before the first item is done.
  if (app) imessage::emit_imessage_progress(*app, 0, attachments.size());
  const auto cfg = run_image_config(settings.image_processing_enabled());
  return imessage::process_attachments(app, attachments, cfg, cancel, options);
}

error::Result<void> prepare_wa_media(const std::shared_ptr<runtime::EventSink>& app,
                                     std::vector<whatsapp::WaMediaItem>& items, const settings::SettingsStore& settings,
                                     const runtime::CancellationToken& cancel, const media::PrepOptions& options) {
  if (items.empty()) return {};
  if (app) whatsapp::emit_wa_progress(*app, 0, items.size());
  const auto cfg = run_image_config(settings.image_processing_enabled());
  return whatsapp::process_wa_media(app, items, cfg, cancel, options);
}

}  // namespace qm::sync
