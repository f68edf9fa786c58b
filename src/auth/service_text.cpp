#include "auth/service_text.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "auth/redact.h"
#include "text/ascii.h"

namespace qm::auth {
namespace {

constexpr std::size_t kKeptSecrets = 64;

struct Registry {
  std::mutex mu;
  std::deque<std::string> secrets;  // oldest first
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static object that may still log
  return *r;
}

void zero(std::string& s) noexcept {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

constexpr std::array<std::string_view, 9> kSecretNames = {
    "access_token", "refresh_token", "id_token", "token", "password", "device_id", "authorization", "api_key", "secret",
};

bool is_secret_name(std::string_view raw) {
  const std::string name = text::ascii_lower(raw);
  if (name.ends_with("_token")) return true;
  return std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end();
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string whose opening quote is at `open` (the index past its closing quote),
// or npos when it does not end.
std::size_t json_string_end(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// A word after "bearer" in prose ("the bearer of bad news") is left alone: a token has a digit or a
// punctuation character of its alphabet, or is long.
bool looks_like_token(std::string_view word) {
  if (word.size() >= 20) return true;
  return std::any_of(word.begin(), word.end(), [](char c) { return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')); });
}

// "Bearer <token>" in any letter case: the token goes.
std::string mask_bearer(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t i = 0; i + kBearer.size() < s.size(); ++i) {
    if (text::ascii_lower(s.substr(i, kBearer.size())) != kBearer) continue;
    if (i > 0 && is_token_char(s[i - 1])) continue;
    std::size_t j = i + kBearer.size();
    if (!is_space(s[j])) continue;
    while (j < s.size() && is_space(s[j])) ++j;
    std::size_t end = j;
    while (end < s.size() && is_token_char(s[end])) ++end;
    if (!looks_like_token(s.substr(j, end - j))) continue;
    out.append(s, from, j - from);
    out += kRedacted;
    from = end;
    i = end - 1;
  }
  out.append(s, from, std::string_view::npos);
  return out;
}

// `"name": "value"` with a secret's name: the value's text goes (the quotes stay).
std::string mask_json_members(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t i = s.find('"'); i != std::string_view::npos;) {
    const std::size_t name_end = json_string_end(s, i);
    if (name_end == std::string_view::npos) break;
    std::size_t j = name_end;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j < s.size() && s[j] == ':' && is_secret_name(s.substr(i + 1, name_end - i - 2))) {
      ++j;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j < s.size() && s[j] == '"') {
        const std::size_t value_end = json_string_end(s, j);
        const std::size_t stop = value_end == std::string_view::npos ? s.size() : value_end - 1;
        out.append(s, from, j + 1 - from);
        out += kRedacted;
        from = stop;
        i = value_end == std::string_view::npos ? value_end : s.find('"', value_end);
        continue;
      }
    }
    i = s.find('"', name_end);
  }
  out.append(s, from, std::string_view::npos);
  return out;
}

}  // namespace

void remember_secret(std::string_view secret) {
  if (secret.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
  r.secrets.emplace_back(secret);
  if (r.secrets.size() > kKeptSecrets) {
    zero(r.secrets.front());
    r.secrets.pop_front();
  }
}

void forget_secret(std::string_view secret) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = std::find(r.secrets.begin(), r.secrets.end(), secret);
  if (it == r.secrets.end()) return;
  zero(*it);
  r.secrets.erase(it);
}

void remember_session_secrets(const TokenSession& session) {
  remember_secret(session.access_token);
  remember_secret(session.refresh_token);
  remember_secret(session.device_id);
}

std::string mask_service_text(std::string_view text) {
  std::string masked;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Longest first, so a secret that contains another is masked whole.
    std::vector<std::string_view> known(r.secrets.begin(), r.secrets.end());
    std::sort(known.begin(), known.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    masked = redact_secrets(text, known);
  }
  return mask_json_members(mask_bearer(masked));
}

}  // namespace qm::auth
