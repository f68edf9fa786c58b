#pragma once
// An Env that forwards every call to another one, so a test double can override one method and
// inherit the rest (for example the real volumes with a scratch temp folder).
//
// Thread-safety: as the target's.

#include <memory>
#include <utility>

#include "platform/env.h"

namespace qm::platform {

class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(std::shared_ptr<Env> target) : target_(std::move(target)) {}

  std::optional<std::filesystem::path> local_data_dir() override { return target_->local_data_dir(); }
  std::optional<std::filesystem::path> roaming_data_dir() override { return target_->roaming_data_dir(); }
  std::optional<std::filesystem::path> home_dir() override { return target_->home_dir(); }
  error::Result<std::filesystem::path> temp_dir() override { return target_->temp_dir(); }
  std::optional<std::string> host_name() override { return target_->host_name(); }
  std::string os_version() override { return target_->os_version(); }
  std::optional<std::string> executable_identity() override { return target_->executable_identity(); }
  std::vector<Volume> volumes() override { return target_->volumes(); }
  time::Clock& clock() override { return target_->clock(); }
  std::shared_ptr<PowerBackend> power() override { return target_->power(); }

  Env& target() const { return *target_; }

 private:
  std::shared_ptr<Env> target_;
};

}  // namespace qm::platform
