/*
 * Checks that service text has its secrets replaced before use: values remembered from sessions,
 * bearer tokens, quoted members with secret names, and a password registered for a limited scope.
 * Near misses must pass through unchanged.
 */
#include "auth/service_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::auth {
namespace {

TEST(ServiceText, KnownSecretsAndTokenShapedValuesAreMasked) {
  TokenSession old_session;
  old_session.access_token = "acc-old-0123456789";
  old_session.refresh_token = "ref-old-0123456789";
  old_session.device_id = "3f2a9c1e-0000-4000-8000-00000000abcd";
  remember_session_secrets(old_session);
  TokenSession current = old_session;
  current.access_token = "acc-new-9876543210";
  // Remembering a second session adds to the first, so the old access token must still be masked
  // in the rows below.
  remember_session_secrets(current);

  // An escaped quote does not end a masked value, and an unterminated one is masked to the end of
  // the text. The number 5 under "token" stays, as does "token" when it is itself a value.
  const std::pair<std::string, std::string> rows[] = {
      {"no secret here", "no secret here"},
      {"echo acc-old-0123456789 and acc-new-9876543210", "echo [REDACTED] and [REDACTED]"},
      {"refresh=ref-old-0123456789;dev=3f2a9c1e-0000-4000-8000-00000000abcd", "refresh=[REDACTED];dev=[REDACTED]"},
      {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer [REDACTED]"},
      {"authorization: bearer   abc123 rest", "authorization: bearer   [REDACTED] rest"},
      {"the bearer of bad news", "the bearer of bad news"},
      {R"({"detail":"bad","access_token":"zzz","Refresh_Token" : "q\"w","n":1})",
       R"({"detail":"bad","access_token":"[REDACTED]","Refresh_Token" : "[REDACTED]","n":1})"},
      {R"({"password":"hunter2","session_token":"s","token":5,"name":"token"})",
       R"({"password":"[REDACTED]","session_token":"[REDACTED]","token":5,"name":"token"})"},
      {R"({"device_id":"abc","unterminated":"x)", R"({"device_id":"[REDACTED]","unterminated":"x)"},
      {R"({"password":"never ends)", R"({"password":"[REDACTED])"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(mask_service_text(in), out) << in;
}

TEST(ServiceText, APasswordIsMaskedOnlyWhileItsSignInIsInFlight) {
  {
    // The password is masked for as long as this object lives; leaving the block ends that.
    const ScopedSecret in_flight("correct horse battery");
    EXPECT_EQ(mask_service_text("got correct horse battery back"), "got [REDACTED] back");
  }
  EXPECT_EQ(mask_service_text("got correct horse battery back"), "got correct horse battery back");
}

}  // namespace
}  // namespace qm::auth
