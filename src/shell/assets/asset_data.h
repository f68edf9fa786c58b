#pragma once
// The front end's build output as the build embedded it (tools/embed_assets writes the definitions):
// every file of `dist` as a brotli stream, and the script hashes the page's policy needs.
//
// Immutable data; thread-safe.

#include <cstddef>
#include <span>
#include <string_view>

namespace qm::shell::assets {

struct StoredAsset {
  std::string_view path;  // "/index.html", relative to the root of `dist`
  std::size_t offset = 0;  // into the blob
  std::size_t size = 0;    // compressed
  std::size_t plain_size = 0;
};

struct PageScriptHash {
  std::string_view page;  // "/index.html"
  std::string_view hash;  // "'sha256-…'" of the page's inline script
};

// Sorted by path.
std::span<const StoredAsset> stored_assets();
std::string_view stored_bytes(const StoredAsset& asset);
// Of the script module, added to every page's policy.
std::span<const std::string_view> global_script_hashes();
std::span<const PageScriptHash> page_script_hashes();

}  // namespace qm::shell::assets
