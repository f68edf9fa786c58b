/*
 * Turns the service's sync checkpoints into per-chat cutoffs for the count commands. One call
 * fetches both sources, and each reply is then handled on its own, so a failure of one leaves the
 * other's cutoffs intact.
 */
#include "browse/chat_cutoffs.h"

#include <chrono>

#include "browse/browse_state.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "sync/api_client.h"
#include "sync/ledger_steps.h"

namespace qm::browse {

namespace {
constexpr std::string_view kChatCutoffsLog = "parse::chat_cutoffs";
constexpr std::int64_t kCutoffAppleEpochUnix = 978'307'200;
}  // namespace

std::int64_t apple_seconds_floor(time::SystemTime t) {
  // Rounds down, never toward zero: half a second before 2001 is Unix 978,307,199.5, which floors
  // to 978,307,199 and gives -1.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs - kCutoffAppleEpochUnix;
}

PerChatCutoffs fetch_per_chat_cutoffs(const BrowseState& state, const std::optional<imessage::GuidLedger>& ledger) {
  auto [imessage, whatsapp] = sync::ApiClient(state).fetch_all_sync_states();
  PerChatCutoffs out;
  if (imessage) {
    // Runs only on a successful reply, because a failed fetch says nothing about whether the
    // service holds checkpoints.
    if (ledger) sync::clear_stale_guid_ledger(*ledger, !imessage->checkpoints.empty());
    for (const auto& cp : imessage->checkpoints) {
      if (cp.last_id) out.imessage.emplace_back(cp.chat_id, *cp.last_id);
    }
  } else {
    log::warn(kChatCutoffsLog, "per-chat counts: iMessage sync-state fetch failed — treating every chat as never-synced",
              {{"error", imessage.error().display()}});
  }
  if (whatsapp) {
    for (const auto& cp : whatsapp->checkpoints) {
      if (cp.synced_through) out.whatsapp[cp.chat_jid] = apple_seconds_floor(*cp.synced_through);
    }
  } else {
    log::warn(kChatCutoffsLog, "per-chat counts: WhatsApp sync-state fetch failed — treating every chat as never-synced",
              {{"error", whatsapp.error().display()}});
  }
  return out;
}

}  // namespace qm::browse
