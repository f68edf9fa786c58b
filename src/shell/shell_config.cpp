/*
 * Builds the ShellConfig that start-up passes to a backend, from constants fixed when the program
 * is compiled. The builder copies plain values across and sends the version and the development
 * address through strict parsers, whose error text becomes an Internal AppError, so a caller gets
 * a complete configuration or none. The content security policy is kept as directives with
 * separate sources and joined into one header text on request. The parsers and the joiner work on
 * their arguments alone and share no state.
 */
#include "shell/shell_config.h"

#include <charconv>

#include "shell/acl/permissions.h"
#include "shell/shell_config_record.h"

namespace qm::shell {

namespace {

constexpr std::uint8_t kShellConfigDefaultIcon[] = {
#include "shell/default_icon.inc"
};

// Two adjacent spaces give an empty part between them, while a trailing space adds none because
// the loop ends once the text is used up; empty text gives an empty list.
std::vector<std::string> split_on_spaces(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto space = text.find(' ');
    parts.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) {
      break;
    }
    text.remove_prefix(space + 1);
  }
  return parts;
}

}  // namespace

// Accepts exactly three dot-separated numbers: "1.20.3" gives 1, 20 and 3, while "1.2",
// "1.2.3-beta" and a number too large for 32 bits are errors.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') {
        return std::unexpected("not a semantic version: " + std::string(text));
      }
      ++at;
    }
    // No leading zeros, as semantic versions require.
    if (at != end && *at == '0' && at + 1 != end && *(at + 1) != '.') {
      return std::unexpected("not a semantic version: " + std::string(text));
    }
    const auto [next, ec] = std::from_chars(at, end, *parts[i]);
    if (ec != std::errc{} || next == at) {
      return std::unexpected("not a semantic version: " + std::string(text));
    }
    at = next;
  }
  if (at != end) {
    return std::unexpected("not a semantic version: " + std::string(text));
  }
  return version;
}

std::expected<ServerUrl, std::string> parse_server_url(std::string_view text) {
  const auto fail = [&] { return std::unexpected("not a server address: " + std::string(text)); };
  ServerUrl url;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) {
    return fail();
  }
  url.scheme = std::string(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail();
  }
  auto rest = text.substr(colon + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The scheme's default must be set before the port is looked for, since an explicit port
  // overwrites it.
  url.port = url.scheme == "https" ? 443 : 80;
  if (const auto port_at = authority.rfind(':'); port_at != std::string_view::npos) {
    const auto digits = authority.substr(port_at + 1);
    const auto [next, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), url.port);
    // Requiring the digits to reach the end of the authority refuses "80x"; an empty port, as in
    // "host:", already fails in from_chars.
    if (ec != std::errc{} || next != digits.data() + digits.size() || url.port < 1 || url.port > 65535) {
      return fail();
    }
    authority = authority.substr(0, port_at);
  }
  // Runs after the port is cut off, so ":80" alone is refused for its empty host; an "@" would
  // mean user details, which ServerUrl is not given.
  if (authority.empty() || authority.find_first_of("@ ") != std::string_view::npos) {
    return fail();
  }
  url.host = std::string(authority);
  return url;
}

// Directives are joined by "; " with none at the end, for example "default-src 'self'; img-src
// 'self' data:"; a directive without sources prints as its name alone.
std::string ShellConfig::csp_string() const {
  std::string text;
  for (const auto& directive : csp) {
    if (!text.empty()) {
      text += "; ";
    }
    text += directive.name;
    for (const auto& source : directive.sources) {
      text += ' ';
      text += source;
    }
  }
  return text;
}

error::Result<ShellConfig> build_shell_config() {
  namespace g = generated;
  ShellConfig config;
  config.product_name = g::kProductName;
  config.version = g::kVersion;
  config.identifier = g::kIdentifier;
  // Size, minimum, maximized and visibility stay at the shell's defaults: the file's values are
  // what the setup step applies once the shell is up.
  WindowConfig main;
  main.label = g::kWindowLabel;
  main.title = g::kWindowTitle;
  main.page = g::kWindowPage;
  main.resizable = g::kWindowResizable;
  main.decorations = g::kWindowDecorations;
  config.windows.push_back(std::move(main));

  auto version = parse_semantic_version(g::kVersion);
  // Must come before the package details below, which dereference the parsed version.
  if (!version) {
    return error::fail(error::AppError::internal(std::move(version.error())));
  }
  config.package = PackageInfo{
      .name = std::string(g::kProductName),
      .version = *version,
      .authors = "Vellomar",
      .description = "Quillmere Desktop",
      .package_name = "quillmere",
  };
  for (const auto& row : g::kCsp) {
    config.csp.push_back(CspDirective{.name = std::string(row.name), .sources = split_on_spaces(row.sources)});
  }
  config.asset_protocol.enabled = g::kAssetProtocolEnabled;
  config.frontend_dist = g::kFrontendDist;
  auto dev_url = parse_server_url(g::kDevUrl);
  if (!dev_url) {
    return error::fail(error::AppError::internal(std::move(dev_url.error())));
  }
  config.dev_url = std::move(*dev_url);
  config.icons.assign(std::begin(g::kIcons), std::end(g::kIcons));
  config.resources.assign(std::begin(g::kResources), std::end(g::kResources));
  config.updater.endpoints.emplace_back(g::kUpdaterEndpoint);
  config.updater.pubkey = g::kUpdaterPubkey;
  // Width and height are written by hand, so replacing the included pixels with an image of
  // another size means changing both here.
  config.default_icon = WindowIcon{
      .width = 32,
      .height = 32,
      .rgba = std::vector<std::uint8_t>(std::begin(kShellConfigDefaultIcon), std::end(kShellConfigDefaultIcon)),
  };
  // Builds the table, its window patterns compiled, on this thread.
  config.permissions = &acl::permission_table();
  return config;
}

std::string_view shell_config_plain_copy() { return generated::kPlainCopy; }

}  // namespace qm::shell
