/*
 * Both operations funnel into one locked helper, which logs the call and then answers success or
 * the configured error.
 */
#include "support/recording_opener.h"

namespace qm::test {

error::Result<void> RecordingOpener::open_url(std::string_view url) { return record("open_url", std::string(url)); }

error::Result<void> RecordingOpener::reveal_item_in_dir(const std::filesystem::path& path) {
  return record("reveal_item_in_dir", path.string());
}

std::vector<OpenerCall> RecordingOpener::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingOpener::set_failure(std::optional<error::AppError> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

error::Result<void> RecordingOpener::record(std::string op, std::string target) {
  std::lock_guard lock(mu_);
  // Logged before the failure check, so a call that is made to fail still appears in calls().
  calls_.push_back({std::move(op), std::move(target)});
  if (failure_) return error::fail(*failure_);
  return {};
}

}  // namespace qm::test
