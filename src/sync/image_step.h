#pragma once
// The image step of the message runs, around the two media fan-outs: nothing at all for an empty
// list; otherwise the run's own 0-of-N processing event, the image switch read from the settings file
// now, the run's fixed configuration and the fan-out, whose Cancelled error comes back unchanged.
//
// Call from the run's own thread; the list is changed in place.

#include <memory>
#include <vector>

#include "error/app_error.h"
#include "imessage/attachments.h"
#include "media/image_processor.h"
#include "media/prep_options.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "settings/settings_store.h"
#include "whatsapp/wa_media_item.h"

namespace qm::sync {

// 1920 x 1080, files up to 50 MiB, JPEG quality 75, and the switch as given.
media::ImageProcessingConfig run_image_config(bool enabled);

error::Result<void> prepare_imessage_attachments(const std::shared_ptr<runtime::EventSink>& app,
                                                 std::vector<imessage::AttachmentDto>& attachments,
                                                 const settings::SettingsStore& settings,
                                                 const runtime::CancellationToken& cancel,
                                                 const media::PrepOptions& options = {});

error::Result<void> prepare_wa_media(const std::shared_ptr<runtime::EventSink>& app,
                                     std::vector<whatsapp::WaMediaItem>& items, const settings::SettingsStore& settings,
                                     const runtime::CancellationToken& cancel, const media::PrepOptions& options = {});

}  // namespace qm::sync
