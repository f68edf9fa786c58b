/*
 * Maps asset addresses to file paths, opens the file behind a path if it lies in the granted
 * scope, and feeds its bytes to a sink in chunks. The path is first resolved to its canonical
 * form, and the scope check, the open and the MIME type all use that form. Once open, the
 * descriptor is compared with what was checked, and reading goes through the descriptor alone.
 * Refusals and read errors come back as text.
 */
#include "shell/asset_scope/asset_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "shell/percent_encoding.h"

namespace qm::shell {

namespace {

std::unexpected<std::string> asset_refused(std::string_view reason) {
  return std::unexpected(fmt::format("asset refused: {}", reason));
}

// Only `ext` is lowered, so `want` must be given in lower case. The folding covers ASCII letters
// and does not depend on the locale.
bool asset_extension_is(std::string_view ext, std::string_view want) {
  if (ext.size() != want.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Where the descriptor really points, as the kernel sees it now.
std::optional<std::string> asset_fd_path(int fd) {
  std::array<char, PATH_MAX> buf{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently, so a result that fills the buffer may be incomplete and
  // counts as unknown. The caller's comparison then fails and the file is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

// pread leaves the descriptor's own position alone, so reads at different offsets do not disturb
// each other. It may deliver fewer bytes than asked for; 0 means end of file for a non-empty
// buffer.
std::expected<std::size_t, std::string> AssetFile::read_at(std::uint64_t offset, std::span<char> buf) const {
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(fmt::format("asset read failed: {}", std::generic_category().message(errno)));
  }
}

std::string asset_url(std::string_view path) { return std::string(kAssetUrlPrefix) + percent_encode_component(path); }

std::optional<std::string_view> asset_url_path(std::string_view url) {
  if (!url.starts_with(kAssetUrlPrefix)) return std::nullopt;
  url.remove_prefix(kAssetUrlPrefix.size());
  // The result is a view into `url`, still percent-encoded, and must not outlive it. Without '?'
  // or '#' the search gives npos and the whole rest is taken.
  return url.substr(0, url.find_first_of("?#"));
}

std::string_view asset_mime_type(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.png/b" has no extension, while "/a/b.JPG"
  // gives image/jpeg.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"heic", "image/heic"},
      {"heif", "image/heif"}, {"gif", "image/gif"},  {"webp", "image/webp"},
  };
  for (const auto& [name, type] : kTypes) {
    if (asset_extension_is(ext, name)) return type;
  }
  return "application/octet-stream";
}

// Decodes exactly once. A caller that already holds a decoded path must use
// `open_decoded_asset_file`, or "%2541" would go past "%41" and end up as "A".
std::expected<AssetFile, std::string> open_asset_file(std::string_view path, const AssetScope& scope) {
  const auto decoded = percent_decode(path);
  if (!decoded) return asset_refused("malformed percent-encoding");
  return open_decoded_asset_file(*decoded, scope);
}

std::expected<AssetFile, std::string> open_decoded_asset_file(std::string_view decoded_path, const AssetScope& scope) {
  // The C calls below stop at a NUL, so they would work on a shorter path than the one given.
  if (decoded_path.find('\0') != std::string_view::npos) return asset_refused("NUL in path");
  if (!decoded_path.starts_with('/')) return asset_refused("not an absolute path");
  const std::string asked(decoded_path);
  // Resolves symlinks and ".." and fails when the file does not exist. The buffer comes from
  // malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(asked.c_str(), nullptr), &std::free);
  if (!resolved) return asset_refused("no such file");
  const std::string canonical(resolved.get());
  // The canonical path is what counts: "/granted/../other/x" is judged as "/other/x".
  if (!scope.contains_canonical(canonical)) return asset_refused("outside the granted folders");

  struct stat before {};
  // Looking before opening keeps devices and FIFOs from being opened at all in the usual case;
  // device and inode are kept for the comparison after the open.
  if (::stat(canonical.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return asset_refused("not a regular file");
  // Non-blocking, so a file swapped for a FIFO in between cannot hang the open.
  sys::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return asset_refused("cannot be opened");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return asset_refused("changed while being opened");
  }
  // A folder on the way swapped for a symlink after the check would open a file elsewhere.
  if (asset_fd_path(fd.get()) != canonical) return asset_refused("changed while being opened");
  // The flag was needed only for the open. A failure to clear it is ignored.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return AssetFile{.fd = std::move(fd),
                   .size = static_cast<std::uint64_t>(opened.st_size),
                   .mime = std::string(asset_mime_type(canonical))};
}

// A sink that returns false ends the transfer early, and that counts as success. An empty file
// succeeds without a call to the sink.
std::expected<void, std::string> stream_asset_file(const AssetFile& file,
                                                   const std::function<bool(std::string_view)>& sink) {
  std::vector<char> buf(kAssetChunkBytes);
  std::uint64_t offset = 0;
  while (offset < file.size) {
    // The limit is the size seen at opening, so bytes appended later are not sent. With 10 bytes
    // left, 10 are requested even though the buffer is larger.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file.size - offset));
    const auto n = file.read_at(offset, std::span(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    // Without this stop a file cut short would keep returning 0 and the loop would never end.
    if (*n == 0) return std::unexpected(std::string("asset read failed: the file shrank while being served"));
    // Advances by what was really read, so a short read continues at the right place.
    offset += *n;
    if (!sink(std::string_view(buf.data(), *n))) return {};
  }
  return {};
}

}  // namespace qm::shell
