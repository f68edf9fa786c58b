#include "commands/auth_commands.h"

#include <array>
#include <mutex>
#include <utility>

#include "auth/credential_backend.h"
#include "auth/profile_record.h"
#include "auth/token_store.h"
#include "commands/export_logs.h"
#include "log/identity.h"
#include "platform/env.h"
#include "settings/first_run.h"

namespace qm::commands {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kCommandsLog = "auth::commands";
constexpr std::string_view kLifecycle = "lifecycle";
// The member a sign-in answer gains when its session is kept for this run only.
constexpr const char* kRememberedKey = "remembered";
// With it, why: the keyring could not be reached, or it was reached and declined.
constexpr const char* kKeyringKey = "keyring";
constexpr std::string_view kKeyringUnreachable = "unreachable";
constexpr std::string_view kKeyringDeclined = "declined";
// Present (true) when a declined save also could not remove the session stored before it, which the
// next launch would otherwise sign in with unawares.
constexpr const char* kEarlierSessionKey = "earlierSessionKept";

constexpr std::array<std::string_view, 4> kFrontendTargets = {"frontend::auth", "frontend::sync", "frontend::ui",
                                                              "frontend"};

// Wipes the password's text however the sign-in ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { auth::wipe_string(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

// Two exports in the same second would share the snapshot folder's name.
std::mutex& export_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string strip_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string_view frontend_target(const std::optional<std::string>& target) {
  if (target) {
    for (const std::string_view known : kFrontendTargets) {
      if (*target == known) return known;
    }
  }
  return kFrontendTargets.back();
}

log::Level frontend_level(std::string_view level) {
  if (level == "warn") return log::Level::warn;
  if (level == "error") return log::Level::error;
  if (level == "debug") return log::Level::debug;
  return log::Level::info;
}

error::Result<ordered_json> login(state::AppState& state, std::string email, std::string password) {
  WipeOnExit wipe(password);
  auto session = state.auth->login(email, password);
  if (!session) return error::fail(error::AppError::from_auth(session.error()));

  std::optional<auth::TokenSession> previous = state.session->write([&](std::optional<auth::TokenSession>& current) {
    std::optional<auth::TokenSession> before = std::move(current);
    current = *session;
    return before;
  });

  std::optional<std::string_view> not_kept;  // why the session lasts this run only
  bool earlier_kept = false;
  if (auto saved = state.tokens->save_async(*session); !saved && saved.error().store_unreachable()) {
    // No keyring on this desktop: signing in still works, it just does not outlive this run.
    not_kept = kKeyringUnreachable;
    log::warn(kLifecycle, "credential store unreachable — session kept in memory for this run only",
              {{"error", saved.error().text()}});
  } else if (!saved && saved.error().store_declined()) {
    // The service accepted the sign-in; a keyring that said no (a cancelled prompt) must not undo it.
    not_kept = kKeyringDeclined;
    log::warn(kLifecycle, "credential store declined to save the session — kept in memory for this run only",
              {{"error", saved.error().text()}});
    // An earlier session left in the store would be the one the next launch signs in with.
    if (auto cleared = state.tokens->clear_async(); !cleared) {
      earlier_kept = true;
      log::warn(kLifecycle, "credential store kept the earlier stored session — it could not be removed",
                {{"error", cleared.error().text()}});
    }
  } else if (!saved) {
    // Put back what was signed in before, unless someone has replaced the new session meanwhile.
    state.session->write([&](std::optional<auth::TokenSession>& current) {
      if (current && *current == *session) {
        auth::wipe_tokens(*current);
        current = std::move(previous);
      }
    });
    if (previous) auth::wipe_tokens(*previous);
    auth::wipe_tokens(*session);
    return error::fail(error::AppError::from_auth(saved.error()));
  }
  if (previous) auth::wipe_tokens(*previous);

  log::info(kLifecycle, "Session started",
            {{"session_id", session->session_id.value_or("-")}, {"user", std::string_view(email)}});
  ordered_json summary = auth::session_result(*session);
  if (not_kept) {
    summary[kRememberedKey] = false;
    summary[kKeyringKey] = *not_kept;
    if (earlier_kept) summary[kEarlierSessionKey] = true;
  }
  auth::wipe_tokens(*session);
  return summary;
}

error::Result<ordered_json> logout(state::AppState& state) {
  log::info(kLifecycle, "Session ended");
  {
    std::lock_guard lock(state.sync_cancel->mu);
    auto& token = state.sync_cancel->token;
    if (token && *token && !(*token)->cancelled()) {
      log::info(kLifecycle, "logout: cancelling in-flight sync before clearing the session");
      (*token)->cancel();
    }
  }
  log::clear_log_identity();
  state.session->clear();
  if (auto cleared = state.tokens->clear_async(); !cleared) {
    // Without a keyring nothing was stored, so there is nothing left to clear.
    if (!cleared.error().store_unreachable()) return error::fail(error::AppError::from_auth(cleared.error()));
    log::warn(kLifecycle, "credential store unreachable — nothing stored to clear", {{"error", cleared.error().text()}});
  }
  return nullptr;
}

error::Result<ordered_json> get_current_session(state::AppState& state) {
  state::wait_session_ready(state);
  return auth::session_result(state.session->get());
}

error::Result<ordered_json> get_user_profile(state::AppState& state) {
  auto profile = state.profile->fetch_profile();
  if (!profile) return error::fail(error::AppError::from_auth(profile.error()));
  return auth::profile_result(*profile);
}

error::Result<ordered_json> export_logs(state::AppState& state, std::optional<std::string> destination_path) {
  const std::shared_ptr<platform::Opener> opener = platform::make_opener();
  return export_logs(state, std::move(destination_path), *opener);
}

error::Result<ordered_json> export_logs(state::AppState&, std::optional<std::string> destination_path,
                                        platform::Opener& opener) {
  platform::env().clock().sleep_for(kExportPause, std::stop_token{});
  std::lock_guard lock(export_mutex());
  auto written = ::qm::commands::support_bundle::run(destination_path, [&opener](const std::filesystem::path& path) {
    return opener.reveal_item_in_dir(path);
  });
  if (!written) return error::fail(std::move(written.error()));
  return ordered_json(std::move(*written));
}

error::Result<ordered_json> log_from_frontend(std::string level, std::optional<std::string> target, std::string message,
                                              std::optional<ordered_json> fields) {
  const log::Level chosen_level = frontend_level(level);
  const std::string_view chosen_target = frontend_target(target);
  if (!log::enabled(chosen_level, chosen_target)) return nullptr;

  std::string fields_text;
  bool truncated = false;
  if (fields && !fields->is_null()) {
    try {
      fields_text = fields->dump();
    } catch (const nlohmann::json::exception&) {
      // Text that is not valid UTF-8 cannot be written as JSON.
      fields_text.clear();
      truncated = true;
    }
    if (fields_text.size() > kMaxFrontendFieldsBytes) {
      fields_text.clear();
      truncated = true;
    }
  }
  std::string text = strip_line_breaks(message);
  if (text.size() > kMaxFrontendMessageBytes) {
    std::size_t cut = kMaxFrontendMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    log::write(chosen_level, chosen_target, text,
               {{"fields", fields_text}, {"fields_truncated", truncated}, {"message_truncated", true}});
    return nullptr;
  }
  log::write(chosen_level, chosen_target, text, {{"fields", fields_text}, {"fields_truncated", truncated}});
  return nullptr;
}

error::Result<ordered_json> set_update_pending(bool pending, std::optional<std::string> target_version) {
  if (auto marked = settings::first_run::mark_update_pending(pending, target_version); !marked) {
    return error::fail(error::AppError::internal("set_update_pending failed: " + marked.error().text));
  }
  return nullptr;
}

error::Result<ordered_json> take_update_outcome() {
  return settings::first_run::update_outcome_json(settings::first_run::take_update_outcome());
}

}  // namespace qm::commands
