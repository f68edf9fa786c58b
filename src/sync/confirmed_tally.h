#pragma once
// What the service has confirmed so far in the run of one source, read off the progress events the
// run already sends: the stored messages of the iMessage and WhatsApp message passes (forward and
// backfill), the iMessage attachments and WhatsApp media the service confirmed and the stored photos
// of the gallery's batches; and what the service held from earlier runs ("sync-already-sent"). The driver wraps its
// event sink in one, so a source that ends early (cancelled, signed out, a lost service) still
// reports what went up.
//
// Every event goes on to the wrapped sink unchanged (none: it is only counted). Counts are kept per
// (event, phase, total): the highest `done` of each, summed, so a run's separate passes add up and
// the repeated events of one pass count once.
//
// Thread-safety: `emit` may be called from any thread at once (the runs' forwarding tasks do);
// `restart` and `counts` too.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "runtime/event_sink.h"

namespace qm::sync {

class ConfirmedTally final : public runtime::EventSink {
 public:
  struct Counts {
    std::uint64_t messages = 0;
    std::uint64_t photos = 0;
    std::uint64_t attachments = 0;
    std::uint64_t already_sent = 0;
  };

  explicit ConfirmedTally(std::shared_ptr<runtime::EventSink> inner) : inner_(std::move(inner)) {}

  error::Result<void> emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  // Forgets what was counted: the next source starts at nothing.
  void restart();
  Counts counts() const;

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;

  std::shared_ptr<runtime::EventSink> inner_;
  mutable std::mutex mu_;
  std::map<Key, std::uint64_t> messages_;
  std::map<Key, std::uint64_t> photos_;
  std::map<Key, std::uint64_t> attachments_;
  std::uint64_t already_sent_ = 0;
};

}  // namespace qm::sync
