#pragma once
// What a backup's message database holds beyond the service's per-chat cutoffs: new messages with
// content and new media (only attachments whose file is in the backup), and the dates of the new image
// attachments, which the new-content count matches against gallery photos. A chat without a cutoff is
// new from its first message; on the Modern schema the user's uploaded GUIDs are left out of the counts.
//
// Blocking, read-only (immutable open); each call has its own connection and TEMP tables. Neither
// routine logs why it failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "browse/imessage_row_counts.h"
#include "imessage/im_checkpoint_store.h"

namespace qm::browse {

using ImessageCutoffList = std::vector<std::pair<std::string, std::int64_t>>;

struct ImessageNewCounts {
  std::int64_t messages = 0;
  std::int64_t media = 0;

  bool operator==(const ImessageNewCounts&) const = default;
};

// `bound` in Apple seconds, 0 for none: messages dated before it are left out.
std::optional<ImessageNewCounts> count_imessage_new_by_chat(const std::filesystem::path& db,
                                                            const ImessageCutoffList& cutoffs, std::int64_t bound,
                                                            const std::filesystem::path& backup,
                                                            const std::optional<imessage::GuidLedger>& ledger);
// The same, its attachment files judged with what `presence` already knows.
std::optional<ImessageNewCounts> count_imessage_new_by_chat(const std::filesystem::path& db,
                                                            const ImessageCutoffList& cutoffs, std::int64_t bound,
                                                            const std::filesystem::path& backup,
                                                            const std::optional<imessage::GuidLedger>& ledger,
                                                            AttachmentPresence& presence);

// Unix seconds, one per distinct message date of new image attachments, in query order; empty on any
// failure.
std::vector<std::int64_t> count_imessage_new_media_dates(const std::filesystem::path& db,
                                                         const ImessageCutoffList& cutoffs, std::int64_t bound);

}  // namespace qm::browse
