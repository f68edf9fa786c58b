#pragma once
// Answers requests to the page's own origin from the embedded front end: the path resolved as the
// single-page app needs (a route of the page answers the index page), the file as the build stored it
// (a brotli stream) or decompressed afresh on every call, its MIME type, and for HTML the policy
// header with the build's script hashes.
//
// Thread-safe; no state between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell::assets {

struct Asset {
  std::string body;
  std::string mime;
  std::string csp;  // set on HTML answers only
};

// A file as the build stored it, not yet decompressed.
struct PackedAsset {
  std::string_view path;    // of the file found, "/index.html" for a route; embedded
  std::string_view brotli;  // the stored stream; embedded, so it lives as long as the program
  std::size_t plain_size = 0;
  std::string mime;
  std::string csp;  // set on HTML answers only
};

// extra_connect_src: an origin appended to connect-src (the loopback server's own); empty for WebKit.
// nullopt: the caller answers "asset not found: {path}".
std::optional<PackedAsset> find_asset(std::string_view path, std::string_view extra_connect_src = {});

// The file's bytes; nullopt (logged) when the stored stream does not decompress to its size.
std::optional<std::string> unpack(const PackedAsset& asset);

// find_asset, then unpack.
std::optional<Asset> get_asset(std::string_view path, std::string_view extra_connect_src = {});

// The page's policy: the compiled one with the script hashes of `page` appended to script-src.
std::string page_policy(std::string_view page, std::string_view extra_connect_src = {});

// By extension; application/octet-stream for one the build does not ship.
std::string_view mime_type(std::string_view path);

}  // namespace qm::shell::assets
