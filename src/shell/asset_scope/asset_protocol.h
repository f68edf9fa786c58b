#pragma once
// The asset protocol: how the page loads a local file (a thumbnail, a photo) by address. The window
// answers `asset://localhost/` + the percent-encoded absolute path, the loopback bridge
// `/__qm/asset?path=…`; both hand the path to `open_asset_file` and stream what it opened.
//
// A request is refused, before any byte of the file is read, unless its path decodes cleanly, holds
// no NUL, is absolute, and its `realpath` is a regular file at or below a folder of the scope (compared
// on whole path components, so symlinks and ".." that leave the scope are refused). The file is opened
// without following a final symlink and checked to be the very file that was resolved.
//
// Thread-safety: the functions are; one AssetFile is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sys/unique_fd.h"
#include "shell/asset_scope/asset_scope.h"

namespace qm::shell {

inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetUrlPrefix = "asset://localhost/";
// The piece read at a time: a large photo or video never sits whole in memory.
inline constexpr std::size_t kAssetChunkBytes = std::size_t{64} << 10;

// One opened, checked file.
struct AssetFile {
  sys::UniqueFd fd;
  std::uint64_t size = 0;
  std::string mime;

  // Up to `buf.size()` bytes from `offset`; 0 at the end. Error: the read's text.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<char> buf) const;
};

// The page's address for a local file path (what the bridge's `convertFileSrc` gives).
std::string asset_url(std::string_view path);

// The path an `asset://localhost/…` address names, still percent-encoded; nullopt for another address.
std::optional<std::string_view> asset_url_path(std::string_view url);

// The content type by the name's extension (any case): jpeg, png, heic, gif, webp, else
// "application/octet-stream".
std::string_view asset_mime_type(std::string_view path);

// Opens the file a request names. `path` is percent-encoded (the address form), `decoded_path` is
// already decoded (a query parameter). Error: the refusal's text, "asset refused: <reason>".
std::expected<AssetFile, std::string> open_asset_file(std::string_view path, const AssetScope& scope);
std::expected<AssetFile, std::string> open_decoded_asset_file(std::string_view decoded_path, const AssetScope& scope);

// Hands the file to `sink` in order, a chunk at a time, until the end or until `sink` returns false.
// Error: a read failed, or the file ended before its opened size (it shrank while being served).
std::expected<void, std::string> stream_asset_file(const AssetFile& file,
                                                   const std::function<bool(std::string_view)>& sink);

}  // namespace qm::shell
