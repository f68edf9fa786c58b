#pragma once
// `count_new_content`: what a backup holds that is not uploaded yet, judged chat by chat against the
// service's cutoffs, as five figures. A gallery photo taken within 20 s of a new message image or
// audio item is taken for that item and counted once, as message media. Overlapping calls for one
// backup path share one computation; nothing is kept once it has ended.
//
// The network steps run on the caller's thread, the database work in one blocking job.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "browse/browse_state.h"
#include "browse/chat_cutoffs.h"
#include "error/app_error.h"
#include "imessage/im_checkpoint_store.h"

namespace qm::browse {

struct NewContentTotals {
  std::int64_t imessageMessages = 0;
  std::int64_t imessageMedia = 0;
  std::int64_t whatsappMessages = 0;
  std::int64_t whatsappMedia = 0;
  std::int64_t photos = 0;

  bool operator==(const NewContentTotals&) const = default;
};

nlohmann::ordered_json to_json(const NewContentTotals& totals);

// What the network steps hand to the counting job. Bounds in Apple seconds.
struct NewContentInputs {
  std::filesystem::path backup;
  PerChatCutoffs cutoffs;
  std::optional<imessage::GuidLedger> ledger;
  std::optional<std::string> user_id;
  std::unordered_set<std::string> server_assets;
  std::int64_t imessage_bound = 0;
  std::int64_t whatsapp_bound = 0;
};

using NewContentJob = std::function<error::Result<NewContentTotals>(const NewContentInputs&)>;

// Seconds between a message media item and a photo taken for it.
inline constexpr std::int64_t kPhotoMatchToleranceS = 20;

// The counting job: both message sources, the synced-photo set, candidates and the photo matching.
error::Result<NewContentTotals> new_content_counting_job(const NewContentInputs& inputs);

// "%Y-%m-%dT%H:%M:%S" with an optional fraction, read as UTC; whole Unix seconds (fraction dropped).
std::optional<std::int64_t> photo_taken_unix(std::string_view taken_at);

// The photos the media dates take, each photo at most once: each date in order takes the nearest free
// photo within the tolerance, the smaller position on equal distance. `photo_dates` in candidate order;
// an absent date is never taken. The taken positions, in the order the dates took them.
std::vector<std::size_t> match_photo_dates(std::span<const std::int64_t> media_dates,
                                           std::span<const std::optional<std::int64_t>> photo_dates,
                                           std::int64_t tolerance_s = kPhotoMatchToleranceS);

// The command, and the same with a given counting job (a test seam).
error::Result<nlohmann::ordered_json> count_new_content(BrowseState& state, std::string backup_path);
error::Result<nlohmann::ordered_json> count_new_content_with(BrowseState& state, std::string backup_path,
                                                             const NewContentJob& job);

}  // namespace qm::browse
