/*
 * Pins the closing text of a forward WhatsApp sync: nothing queued reads as plain completion, one
 * file takes the singular wording, and two take the plural.
 */
#include <gtest/gtest.h>

#include "whatsapp/wa_sync_service.h"

namespace qm::whatsapp {
namespace {

TEST(WaForwardUpload, FinalRowTextCountsTheMediaLeftToRetry) {
  struct Case {
    std::int64_t queued;
    std::string_view text;
  };
  for (const auto& c : {Case{0, "WhatsApp sync complete!"},
                        Case{1, "WhatsApp sync complete — 1 media file will retry on your next sync"},
                        Case{2, "WhatsApp sync complete — 2 media files will retry on your next sync"}}) {
    EXPECT_EQ(wa_forward_complete_text(c.queued), c.text) << c.queued;
  }
}

}  // namespace
}  // namespace qm::whatsapp
