/*
 * Copies media files into a persistent private folder and deletes them again. `stage` obtains the
 * folder, hands back a source that already lies in it, and otherwise joins the sanitised key and
 * the file name into a target for `copy_atomically`. `remove` works the other way and uses the
 * same `is_inside` test to leave outside paths alone. Failures become an empty result or a logged
 * warning at the public functions, while the helpers pass error texts upward.
 */
#include "media/retry_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/env.h"
#include "sys/unique_fd.h"
#include "sys/write_all.h"
#include "text/utf8.h"

namespace qm::media::retry_stage {

namespace {

constexpr std::string_view kRetryStageLog = "media::retry_stage";
constexpr std::size_t kCopyBuffer = 64 * 1024;

// Takes the error number as an argument instead of reading errno here, because formatting may
// change errno.
std::string os_text(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

bool is_key_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_';
}

// "/a/./b/" gives "/", "a" and "b", so spelling differences do not affect a component comparison.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part);  // a trailing separator yields an empty component
  }
  return out;
}

// Copies `src` to `target` through a fresh temporary file in the target's folder and a rename.
// Returns an error text, or nothing on success; the temporary file never outlives a failure.
std::optional<std::string> copy_atomically(const std::filesystem::path& src,
                                           const std::filesystem::path& target) {
  // O_NONBLOCK keeps a FIFO planted at the source path from hanging the open.
  sys::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return os_text("open", src, errno);
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one that gets read.
  if (::fstat(in.get(), &st) != 0) return os_text("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return fmt::format("open {}: not a regular file", src.string());

  // The temporary file sits beside the target, which keeps the rename within one folder. mkostemp
  // overwrites the X's in `tmpl` with the name it chose.
  std::string tmpl = target.string() + ".XXXXXX";
  sys::UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.get() < 0) return os_text("create", tmpl, errno);
  const std::filesystem::path tmp = tmpl;

  // Callers build the text before this runs, so the close and unlink cannot disturb the errno it
  // reports.
  auto fail_with = [&](std::string text) -> std::optional<std::string> {
    out.close();
    ::unlink(tmp.c_str());
    return text;
  };

  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(os_text("read", src, errno));
    }
    if (n == 0) break;
    if (const int err = sys::write_all(out.get(), {buf.data(), static_cast<std::size_t>(n)}); err != 0) {
      return fail_with(os_text("write", tmp, err));
    }
  }
  // Flushed before the rename, so that after a crash the final name does not point at data that
  // never reached the disk.
  if (::fsync(out.get()) != 0) return fail_with(os_text("flush", tmp, errno));
  // Some file systems report a failed write only at close, so the result counts before the rename.
  if (out.close() != 0) return fail_with(os_text("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fmt::format("rename {} -> {}: {}", tmp.string(), target.string(), std::strerror(err));
  }
  return std::nullopt;
}

// Where the folder is, nothing checked or created.
std::optional<std::filesystem::path> staging_path() {
  const auto roaming = platform::env().roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "com.vellomar.quillmere" / "retry_media";
}

}  // namespace

std::optional<std::filesystem::path> staging_dir() {
  auto dir = staging_path();
  if (!dir) return std::nullopt;
  if (auto made = platform::make_private_dir(*dir); !made) {
    log::warn(kRetryStageLog, "retry_stage: cannot create staging dir",
              {{"error", made.error().display()}, {"dir", dir->string()}});
    return std::nullopt;
  }
  return dir;
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto p = components(path);
  const auto d = components(dir);
  // Equal lengths cannot mean "below": the folder itself is not inside itself.
  if (p.size() <= d.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (p[i] != d[i]) return false;
  }
  // Normalising keeps leading ".." parts of a relative path. With `dir` ".." the path "../../x"
  // matches the first component, yet its second ".." climbs out.
  for (std::size_t i = d.size(); i < p.size(); ++i) {
    if (p[i] == "..") return false;
  }
  return true;
}

// "a/é" becomes "a__": the slash and the two-byte letter each yield one underscore.
std::string sanitize_stage_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  while (pos < key.size()) {
    const std::size_t start = pos;
    const auto cp = text::decode_next(key, pos);
    if (!cp) {
      // Each byte of an invalid sequence is a character of its own.
      out.push_back('_');
      // Resumes one byte after the bad start, wherever the decoder left `pos`.
      pos = start + 1;
      continue;
    }
    if (is_key_char(*cp)) {
      out.push_back(static_cast<char>(*cp));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::optional<std::string> stage(std::string_view src, std::string_view key) {
  const auto dir = staging_dir();
  if (!dir) return std::nullopt;
  const std::filesystem::path source{std::string(src)};
  if (is_inside(source, *dir)) return std::string(src);

  // A path ending in a separator, such as "/tmp/pics/", has no file name and cannot be staged.
  const std::string name = source.filename().string();
  if (name.empty()) return std::nullopt;
  // Key "a/b" with source "/tmp/x.jpg" gives "a_b_x.jpg". No separator from the key survives, so
  // the target stays directly in the folder.
  const std::filesystem::path target =
      *dir / fmt::format("{}_{}", sanitize_stage_key(key), text::to_valid_utf8(name));

  if (auto error = copy_atomically(source, target)) {
    log::warn(kRetryStageLog, "retry_stage: copy to persistent staging failed; keeping original path",
              {{"src", text::to_valid_utf8(src)}, {"error", text::to_valid_utf8(*error)}});
    return std::nullopt;
  }
  return target.string();
}

void remove(std::string_view path) {
  // Normalised once, so the path tested is also the path unlinked.
  const std::filesystem::path target = std::filesystem::path{std::string(path)}.lexically_normal();
  // Most paths an upload confirms lie elsewhere: they cost no look at the folder.
  if (const auto where = staging_path(); !where || !is_inside(target, *where)) return;
  // The folder itself is checked (a linked one refused) only for a path inside it.
  if (!staging_dir()) return;
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    log::warn(kRetryStageLog, "retry_stage: staged-file delete failed",
              {{"path", text::to_valid_utf8(path)},
               {"error", text::to_valid_utf8(os_text("delete", target, err))}});
  }
}

}  // namespace qm::media::retry_stage
