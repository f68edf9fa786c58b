/*
 * Puts a prefix check in front of the desktop opener. Both failures come back as error values: a
 * refused link as Other with the link in its text, an opener failure as Io carrying only the
 * opener's message.
 */
#include "commands/external_url.h"

#include <algorithm>

#include "log/log.h"

namespace qm::commands {

bool is_allowed_external_url(std::string_view url) {
  return std::any_of(kAllowedUrlPrefixes.begin(), kAllowedUrlPrefixes.end(),
                     [&](std::string_view prefix) { return url.starts_with(prefix); });
}

error::Result<nlohmann::ordered_json> open_external_url(const std::string& url, platform::Opener& opener) {
  if (!is_allowed_external_url(url)) {
    log::warn("external_url", "open_external_url: rejected non-allowlisted scheme", {{"url", url}});
    return error::fail(error::AppError::other("URL scheme not allowed for open_external_url: " + url));
  }
  if (auto opened = opener.open_url(url); !opened) {
    return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                             "open_external_url: " + opened.error().message));
  }
  // xdg-open hands the link to the handler and does not say which process that is.
  log::info("external_url", "open_external_url: spawned shell open on Linux", {{"url", url}, {"pid", log::Display{"None"}}});
  // Success has no data to report, so the answer is JSON null.
  return nlohmann::ordered_json(nullptr);
}

}  // namespace qm::commands
