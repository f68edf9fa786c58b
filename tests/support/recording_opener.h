#pragma once
// An Opener that records each call (op "open_url" or "reveal_item_in_dir", and the target) instead of
// opening anything. Set `failure` to make every call fail with that error. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace qm::test {

struct OpenerCall {
  std::string op;
  std::string target;
  bool operator==(const OpenerCall&) const = default;
};

class RecordingOpener final : public platform::Opener {
 public:
  error::Result<void> open_url(std::string_view url) override;
  error::Result<void> reveal_item_in_dir(const std::filesystem::path& path) override;

  std::vector<OpenerCall> calls() const;
  void set_failure(std::optional<error::AppError> failure);

 private:
  error::Result<void> record(std::string op, std::string target);

  mutable std::mutex mu_;
  std::vector<OpenerCall> calls_;
  std::optional<error::AppError> failure_;
};

}  // namespace qm::test
