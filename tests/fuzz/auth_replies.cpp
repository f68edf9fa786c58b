// The service's sign-in, refresh and profile replies.
#include "auth/auth_exchange.h"
#include "auth/profile_record.h"
#include "fuzz/fuzz_input.h"
#include "json/reader.h"

// Reads one input as three kinds of reply; the profile and detail readers take the raw text, while
// the login and refresh readers need it parsed as strict JSON first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qm::fuzz::input_text(data, size);
  (void)qm::auth::is_user_not_found_detail(text);
  if (auto profile = qm::auth::parse_user_profile(text)) {
    (void)qm::auth::json_form(*profile);
    (void)qm::auth::imessage_forward_anchor(*profile);
    (void)qm::auth::imessage_backfill_ceiling(*profile);
    (void)qm::auth::whatsapp_backfill_ceiling(*profile);
  }
  auto value = qm::json::parse_strict(text);
  if (!value) return 0;
  // A fixed clock, not the real time, so a saved input gives the same session times on every
  // replay.
  const auto now = std::chrono::system_clock::time_point{};
  if (auto login = qm::auth::read_login_response(*value)) {
    (void)qm::auth::token_session_from_response(*login, "device", now);
  }
  (void)qm::auth::read_refresh_response(*value);
  return 0;
}
