/*
 * Reads an update feed's release manifest for one platform and decides whether the version it
 * offers is newer than the running one. Parsing checks the shape of the fields it uses and leaves
 * the address and signature absent when the platform has no entry. Version comparison is a
 * separate step that parses both texts strictly and orders them by semantic-version precedence, so
 * a caller can compare first and ask for the platform entry afterwards.
 */
#include "shell/updater/release_manifest.h"

#include <sys/utsname.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "text/ascii.h"

namespace qm::shell::updater {
namespace {

// The pre-release identifiers are views into the parsed text, so that text must outlive this
// value.
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // empty for a release
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are not semantic versions.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // A number too large for 64 bits is refused here rather than wrapped.
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

// For "v1.2.0-rc.1+b5" the "v" and "+b5" are dropped, the core becomes "1.2.0" and the pre-release
// identifiers are "rc" and "1".
std::optional<Semver> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Semver v;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    // A dash with nothing after it, as in "1.2.0-", is refused, and so is an empty identifier
    // between dots.
    if (pre.empty()) return std::nullopt;
    while (true) {
      const auto dot = pre.find('.');
      const std::string_view id = pre.substr(0, dot);
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
        return std::nullopt;
      }
      v.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::optional<std::uint64_t> parts[3];
  for (auto& part : parts) {
    const auto dot = core.find('.');
    part = number(core.substr(0, dot));
    if (!part) return std::nullopt;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    if (dot == std::string_view::npos && &part != &parts[2]) return std::nullopt;
  }
  if (!core.empty()) return std::nullopt;
  v.major = *parts[0];
  v.minor = *parts[1];
  v.patch = *parts[2];
  return v;
}

// <0, 0, >0 as a is below, equal to, above b.
int compare(const Semver& a, const Semver& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a version without pre-release identifiers ranks above one that has them:
  // 1.2.0 is above 1.2.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Digit identifiers are ordered by length and then as text, so no conversion can overflow:
      // "9" is below "10" because it is shorter.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers sort first
    }
    if (const int c = a.pre[i].compare(b.pre[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared identifiers match, the longer list wins: "rc" is below "rc.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// A missing or null field gives an empty optional, a string gives its text, and another type is an
// error, so a malformed manifest is not mistaken for one that leaves the field out.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::ordered_json& obj,
                                                                     const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("the manifest's `{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json_text,
                                                                   std::string_view platform_key) {
  auto parsed = json::parse_strict(json_text);
  if (!parsed) return std::unexpected("the release manifest is not valid JSON");
  const auto& doc = *parsed;
  if (!doc.is_object()) return std::unexpected("the release manifest is not a JSON object");
  ReleaseManifest m;
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return std::unexpected("the release manifest has no `version`");
  m.version = version->get<std::string>();
  auto notes = optional_text(doc, "notes");
  auto date = optional_text(doc, "pub_date");
  if (!notes) return std::unexpected(notes.error());
  if (!date) return std::unexpected(date.error());
  m.notes = std::move(*notes);
  m.pub_date = std::move(*date);
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("the release manifest has no `platforms`");
  const auto entry = platforms->find(std::string(platform_key));
  // The manifest is returned with url and signature unset, which lets the caller compare versions
  // before deciding whether the missing entry matters.
  if (entry == platforms->end()) return m;
  if (!entry->is_object()) return std::unexpected(fmt::format("the manifest's `{}` entry is not an object", platform_key));
  const auto sig = entry->find("signature");
  const auto url = entry->find("url");
  // Both fields are required together, so a returned manifest has either both or neither.
  if (sig == entry->end() || !sig->is_string() || url == entry->end() || !url->is_string()) {
    return std::unexpected(fmt::format("the manifest's `{}` entry needs `signature` and `url`", platform_key));
  }
  m.signature = sig->get<std::string>();
  m.url = url->get<std::string>();
  return m;
}

std::string platform_key() {
  struct utsname u{};
  // Without a machine name the key falls back to a fixed one, and the lookup goes on as for a
  // platform the feed may not list.
  if (::uname(&u) != 0) return "linux-unknown";
  return fmt::format("linux-{}", u.machine);
}

std::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_semver(candidate);
  if (!a) return std::unexpected(fmt::format("`{}` is not a semantic version", candidate));
  const auto b = parse_semver(current);
  if (!b) return std::unexpected(fmt::format("`{}` is not a semantic version", current));
  // An equal or older candidate gives false, so neither a reinstall nor a downgrade is offered.
  return compare(*a, *b) > 0;
}

// Taking at most eight characters also covers shorter texts, which cannot equal the prefix.
bool is_https_url(std::string_view url) { return text::ascii_lower(url.substr(0, 8)) == "https://"; }

}  // namespace qm::shell::updater
