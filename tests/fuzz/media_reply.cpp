// The service's media-upload replies.
#include "fuzz/fuzz_input.h"
#include "imessage/media_reply.h"

// Digests a parsed reply once, then classifies each listed result by its attachment id against
// that digest's failures and uploads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto reply = qm::imessage::read_media_upload_response(qm::fuzz::input_text(data, size))) {
    const auto digest = qm::imessage::digest_media_upload_response(*reply);
    for (const auto& item : reply->results) {
      (void)qm::imessage::classify_attachment_outcome(item.attachment_id, digest.failures, digest.uploaded);
    }
  }
  return 0;
}
