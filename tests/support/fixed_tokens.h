#pragma once
// Token access that hands out one given token and refuses every refresh: for benchmarks that measure
// the upload calls, not the sign-in.

#include <optional>
#include <string>
#include <utility>

#include "imessage/upload_service.h"

namespace qm::test {

class FixedTokens final : public qm::transfer::TokenAccess {
 public:
  explicit FixedTokens(std::string token) : token_(std::move(token)) {}
  std::expected<std::string, error::AuthError> ensure_valid_token() override { return token_; }
  std::expected<auth::TokenSession, error::AuthError> refresh_locked(std::optional<std::string>, bool) override {
    return std::unexpected(error::AuthError::NoSession());
  }
  std::expected<auth::TokenSession, error::AuthError> force_refresh_token(std::optional<std::string>) override {
    return std::unexpected(error::AuthError::NoSession());
  }

 private:
  std::string token_;
};

}  // namespace qm::test
