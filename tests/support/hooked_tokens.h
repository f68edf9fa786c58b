#pragma once
// A `TokenAccess` wrapper for service tests: every message attempt and every batch asks for a token
// once, so the hook sees each request before it is sent (to advance a ManualClock or cancel a run at
// a chosen request). Also counts the forced refreshes.
//
//   auto tokens = std::make_shared<test::HookedTokens>(api.upload->tokens);
//   tokens->on_token = [&](std::size_t n) { if (n == 3) source.cancel(); };
//   api.upload->tokens = tokens;
//
// Thread-safety: batches ask from pool threads; the hook runs under the wrapper's lock, one at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imessage/upload_service.h"

namespace qm::test {

class HookedTokens final : public qm::transfer::TokenAccess {
 public:
  explicit HookedTokens(std::shared_ptr<qm::transfer::TokenAccess> inner) : inner_(std::move(inner)) {}

  // Called with the 1-based number of the token request, before the token is handed out.
  std::function<void(std::size_t)> on_token;

  std::expected<std::string, error::AuthError> ensure_valid_token() override {
    {
      std::lock_guard lock(mu_);
      ++asked_;
      if (on_token) on_token(asked_);
    }
    return inner_->ensure_valid_token();
  }
  std::expected<auth::TokenSession, error::AuthError> refresh_locked(std::optional<std::string> rejected,
                                                                     bool force) override {
    return inner_->refresh_locked(std::move(rejected), force);
  }
  std::expected<auth::TokenSession, error::AuthError> force_refresh_token(
      std::optional<std::string> rejected) override {
    {
      std::lock_guard lock(mu_);
      ++forced_;
    }
    return inner_->force_refresh_token(std::move(rejected));
  }

  std::size_t asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::size_t forced() const {
    std::lock_guard lock(mu_);
    return forced_;
  }

 private:
  std::shared_ptr<qm::transfer::TokenAccess> inner_;
  mutable std::mutex mu_;
  std::size_t asked_ = 0;
  std::size_t forced_ = 0;
};

}  // namespace qm::test
