#pragma once
// Answers the window's requests to the page's own origin from the embedded front end: the path
// resolved as the single-page app needs (a route of the page answers the index page), the file
// decompressed afresh on every call, its MIME type, and for HTML the policy header with the build's
// script hashes.
//
// Thread-safe; no state between calls.

#include <optional>
#include <string>
#include <string_view>

namespace qm::shell::assets {

struct Asset {
  std::string body;
  std::string mime;
  std::string csp;  // set on HTML answers only
};

// extra_connect_src: an origin appended to connect-src (the loopback server's own); empty for WebKit.
// nullopt: the caller answers "asset not found: {path}".
std::optional<Asset> get_asset(std::string_view path, std::string_view extra_connect_src = {});

// The page's policy: the compiled one with the script hashes of `page` appended to script-src.
std::string page_policy(std::string_view page, std::string_view extra_connect_src = {});

// By extension; application/octet-stream for one the build does not ship.
std::string_view mime_type(std::string_view path);

}  // namespace qm::shell::assets
