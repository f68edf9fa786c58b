/*
 * Serves the embedded front end by request path. find_asset turns the path into a table entry and
 * attaches the MIME type and, for HTML, a policy; the body stays a compressed view into the
 * embedded blob. unpack turns that view into plain bytes, and get_asset chains the two for callers
 * that want the finished body. A path that matches no file gets the index page, so an unknown path
 * is not reported as missing.
 */
#include "shell/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "log/log.h"
#include "shell/assets/asset_data.h"
#include "shell/percent_encoding.h"
#include "shell/shell_config_record.h"

namespace qm::shell::assets {

namespace {

constexpr std::string_view kAssetTableLog = "shell";
constexpr std::string_view kIndexPage = "index.html";

// Binary search, so it relies on the table being sorted by path. Stored paths start with a slash
// and `rel` must not; cutting that shared first character leaves the order unchanged.
const StoredAsset* find_stored(std::string_view rel) {
  const auto table = stored_assets();
  const auto it = std::lower_bound(table.begin(), table.end(), rel, [](const StoredAsset& a, std::string_view key) {
    return a.path.substr(1) < key;
  });
  return it != table.end() && it->path.substr(1) == rel ? &*it : nullptr;
}

}  // namespace

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".json", "application/json"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the file counts as having no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      // Only the requested extension is lowered, so the suffixes in the table must be written in
      // lower case. "A.JPG" compares as ".jpg" and gives image/jpeg.
      if (std::equal(ext.begin(), ext.end(), suffix.begin(), suffix.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

// Joins the compiled directives with "; " and extends two of them in place. `page` comes without
// its leading slash, as in "index.html", because the hash entries are compared with theirs cut
// off. An extra origin or hash appears only if the compiled policy has the directive it belongs
// to.
std::string page_policy(std::string_view page, std::string_view extra_connect_src) {
  std::string out;
  for (const auto& row : generated::kCsp) {
    if (!out.empty()) out += "; ";
    out += row.name;
    if (!row.sources.empty()) {
      out += ' ';
      out += row.sources;
    }
    if (row.name == "connect-src" && !extra_connect_src.empty()) {
      out += ' ';
      out += extra_connect_src;
    } else if (row.name == "script-src") {
      for (const auto hash : global_script_hashes()) {
        out += ' ';
        out += hash;
      }
      for (const auto& entry : page_script_hashes()) {
        if (entry.page.substr(1) != page) continue;
        out += ' ';
        out += entry.hash;
      }
    }
  }
  return out;
}

std::optional<std::string> unpack(const PackedAsset& asset) {
  std::string plain;
  bool ok = false;
  plain.resize_and_overwrite(asset.plain_size, [&](char* data, std::size_t size) {
    std::size_t written = size;
    // `written` goes in as the buffer's capacity and comes back as the bytes produced. A stream
    // longer than plain_size fails in the decoder, a shorter one fails the size comparison.
    ok = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()),
                                 &written, reinterpret_cast<std::uint8_t*>(data)) == BROTLI_DECODER_RESULT_SUCCESS &&
         written == size;
    return ok ? written : 0;
  });
  if (!ok) {
    log::error(kAssetTableLog, "embedded asset does not decompress", {{"path", asset.path}});
    return std::nullopt;
  }
  return plain;
}

// Tries the exact file, then the name with ".html", then the folder's index page, then the root
// index page. For example "/settings/" becomes "settings" and is looked up as settings,
// settings.html, settings/index.html and index.html. The result is nullopt only when even the root
// index page is not embedded.
std::optional<PackedAsset> find_asset(std::string_view path, std::string_view extra_connect_src) {
  if (path.ends_with('/')) path.remove_suffix(1);
  // A malformed escape is not a file of ours: the raw text falls through to the index page.
  std::string rel = percent_decode(path).value_or(std::string(path));
  if (rel.empty()) {
    rel = kIndexPage;
  } else if (rel.front() == '/') {
    rel.erase(0, 1);
  }
  const StoredAsset* stored = find_stored(rel);
  if (stored == nullptr) stored = find_stored(rel + ".html");
  if (stored == nullptr) stored = find_stored(rel + "/index.html");
  if (stored == nullptr) stored = find_stored(kIndexPage);
  if (stored == nullptr) return std::nullopt;

  PackedAsset asset{.path = stored->path,
                    .brotli = stored_bytes(*stored),
                    .plain_size = stored->plain_size,
                    .mime = std::string(mime_type(stored->path)),
                    .csp = {}};
  // The policy follows the file found, not the path asked for, so a route answered with the index
  // page carries the index page's script hashes.
  if (asset.mime == "text/html") asset.csp = page_policy(stored->path.substr(1), extra_connect_src);
  return asset;
}

std::optional<Asset> get_asset(std::string_view path, std::string_view extra_connect_src) {
  auto packed = find_asset(path, extra_connect_src);
  if (!packed) return std::nullopt;
  auto body = unpack(*packed);
  if (!body) return std::nullopt;
  return Asset{.body = std::move(*body), .mime = std::move(packed->mime), .csp = std::move(packed->csp)};
}

}  // namespace qm::shell::assets
