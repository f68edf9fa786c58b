/*
 * Sorts the addresses a page asks for into those the view loads, those the system opens and those
 * that go nowhere. is_app_url and opener_accepts both start from scheme_of, which cuts the scheme
 * off the text without parsing the rest. decide_link joins them with the click rule, and the order
 * of its checks settles addresses that pass more than one test. The only state is the development
 * origin, written by accept_dev_page_origin and read by is_app_url.
 */
#include "shell/link_policy.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace qm::shell {

namespace {

constexpr std::string_view kAppScheme = "quillmere";
constexpr std::string_view kAppHost = "app";
// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
struct OpenerScheme {
  std::string_view name;
  bool needs_authority;  // "//" must follow the colon
};
constexpr std::array<OpenerScheme, 4> kOpenerSchemes = {
    {{"mailto", false}, {"tel", false}, {"http", true}, {"https", true}}};

// ASCII only and independent of the locale, so bytes of 128 and up compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of an absolute URL (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"), absent
// for anything else.
std::optional<std::string_view> scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  // Relative addresses fail here or in the loop: "/a:b" does not start with a letter, and
  // "page?x:1" meets the "?" before its colon.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return url.substr(0, colon);
}

std::string& dev_page_origin() {
  static std::string origin;
  return origin;
}

}  // namespace

void accept_dev_page_origin(std::string_view origin) { dev_page_origin() = std::string(origin); }

bool is_app_url(std::string_view url) {
  if (const std::string& dev = dev_page_origin(); !dev.empty() && url.starts_with(dev)) {
    const std::string_view rest = url.substr(dev.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return true;
  }
  const auto scheme = scheme_of(url);
  if (!scheme || !equals_ignoring_case(*scheme, kAppScheme)) return false;
  std::string_view rest = url.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  if (rest.size() < kAppHost.size() || !equals_ignoring_case(rest.substr(0, kAppHost.size()), kAppHost)) {
    return false;
  }
  rest.remove_prefix(kAppHost.size());
  // Anything else here would name another authority: "app.evil", "app@evil", "app:8080".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool opener_accepts(std::string_view url) {
  const auto scheme = scheme_of(url);
  if (!scheme) return false;
  for (const OpenerScheme& allowed : kOpenerSchemes) {
    if (!equals_ignoring_case(*scheme, allowed.name)) continue;
    // "http:page" leaves "page" after the colon and is refused, while "tel:123" needs no slashes.
    return !allowed.needs_authority || url.substr(scheme->size() + 1).starts_with("//");
  }
  return false;
}

bool intercepts_click(const LinkRequest& request) {
  if (request.button != 1 || request.modifiers.meta || request.modifiers.alt) return false;
  if (!request.new_window && !request.modifiers.ctrl && !request.modifiers.shift) return false;
  return opener_accepts(request.url);
}

LinkAction decide_link(const LinkRequest& request) {
  // Must come before the app test: with a development origin set, a Ctrl-click on one of its http
  // pages passes both, and opens outside.
  if (intercepts_click(request)) return LinkAction::open_outside;
  if (is_app_url(request.url)) return request.new_window ? LinkAction::drop : LinkAction::stay_inside;
  return opener_accepts(request.url) ? LinkAction::open_outside : LinkAction::drop;
}

}  // namespace qm::shell
