/*
 * Sits in the path of progress events, keeps running counts from those it recognises and passes
 * each event on. Progress is stored as the highest value per key and summed only when counts are
 * asked for, while already-sent amounts are added up directly. One mutex guards all four tallies.
 */
#include "sync/confirmed_tally.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "transfer/run_events.h"

namespace qm::sync {
namespace {

enum class Tallied { none, messages, photos, attachments };

// Only the phases whose `done` counts items the service has answered for.
Tallied tallied_as(std::string_view event, std::string_view phase) {
  if (event == "sync-progress" || event == "wa-sync-progress") {
    if (phase == "uploading_messages" || phase == "backfill_messages") return Tallied::messages;
    if (event == "sync-progress" && phase == "uploading_attachments") return Tallied::attachments;
    if (event == "wa-sync-progress" && phase == "uploading_media") return Tallied::attachments;
  } else if (event == "gallery-progress" && phase == "uploading_batches") {
    return Tallied::photos;
  }
  return Tallied::none;
}

using Seen = std::map<std::tuple<std::string, std::string, std::uint64_t>, std::uint64_t>;

std::uint64_t tally_sum(const Seen& seen) {
  std::uint64_t total = 0;
  for (const auto& [key, done] : seen) total += done;
  return total;
}

// Call only with a kind other than none, which would fall through to attachments.
Seen& pick(Tallied kind, Seen& messages, Seen& photos, Seen& attachments) {
  return kind == Tallied::messages ? messages : kind == Tallied::photos ? photos : attachments;
}

}  // namespace

error::Result<void> ConfirmedTally::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  if (name == transfer::kAlreadySentEvent && payload.is_object()) {
    const auto held = payload.find("alreadySent");
    // A missing, negative or non-integer count adds nothing, but the event is still forwarded.
    if (held != payload.end() && held->is_number_integer() && held->get<std::int64_t>() >= 0) {
      std::lock_guard lock(mu_);
      already_sent_ += held->get<std::uint64_t>();
    }
  } else if (payload.is_object()) {
    const auto phase = payload.find("phase");
    const auto done = payload.find("done");
    const auto total = payload.find("total");
    // Both numbers must be stored as unsigned JSON: a value assigned from a signed int fails this
    // test and is not counted.
    if (phase != payload.end() && phase->is_string() && done != payload.end() && done->is_number_unsigned() &&
        total != payload.end() && total->is_number_unsigned()) {
      const Tallied kind = tallied_as(name, phase->get_ref<const std::string&>());
      if (kind != Tallied::none) {
        Key key{std::string(name), phase->get<std::string>(), total->get<std::uint64_t>()};
        std::lock_guard lock(mu_);
        auto& slot = pick(kind, messages_, photos_, attachments_)[std::move(key)];
        // A new slot starts at 0 and never goes down, so late or repeated events do no harm. With
        // total 100, done values 40, 100, 60 leave 100; a pass with total 30 that reaches 30 has
        // its own slot, giving 130.
        slot = std::max(slot, done->get<std::uint64_t>());
      }
    }
  }
  // The lock is released by now, so a slow sink does not hold up other threads' counting. The
  // event stays counted even if the sink returns an error.
  if (!inner_) return {};
  return inner_->emit(name, payload);
}

void ConfirmedTally::restart() {
  std::lock_guard lock(mu_);
  messages_.clear();
  photos_.clear();
  attachments_.clear();
  already_sent_ = 0;
}

ConfirmedTally::Counts ConfirmedTally::counts() const {
  std::lock_guard lock(mu_);
  return {tally_sum(messages_), tally_sum(photos_), tally_sum(attachments_), already_sent_};
}

}  // namespace qm::sync
