#include "transfer/media_batches.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "text/ascii.h"

namespace qm::transfer {
namespace {


bool is_separator(char c) { return c == '\\' || c == '/'; }

// The last component of a Windows path, without a drive prefix; empty for "." and ".." and for a
// path that ends in them.
std::string_view file_name_of(std::string_view path) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && path[1] == ':' && is_letter(path[0])) path.remove_prefix(2);
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  const std::string_view name = path.substr(start);
  if (name == "." || name == "..") return {};
  return name;
}

struct StemExt {
  std::string_view stem;
  std::optional<std::string_view> ext;
};

// ".hidden" is all stem; "a.b.c" is "a.b" and "c".
StemExt split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<std::string> extension_of(std::string_view path) {
  const auto ext = split_name(file_name_of(path)).ext;
  if (!ext || ext->empty()) return std::nullopt;
  return text::ascii_lower(*ext);
}

}  // namespace

std::vector<std::vector<std::size_t>> plan_batches(std::span<const std::uint64_t> sizes, std::uint64_t byte_cap,
                                                   std::size_t item_cap) {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> current;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Written so that a sum near the top of the range cannot wrap.
    const bool over_bytes = sizes[i] > byte_cap || sum > byte_cap - sizes[i];
    if (!current.empty() && (current.size() >= item_cap || over_bytes)) {
      batches.push_back(std::move(current));
      current.clear();
      sum = 0;
    }
    current.push_back(i);
    sum += sizes[i];
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string upload_file_name(std::string_view name, std::string_view path, std::string_view fallback) {
  const std::string_view file = file_name_of(name);
  std::string_view stem = file.empty() ? std::string_view{} : split_name(file).stem;
  if (stem.empty()) stem = fallback;
  std::optional<std::string> ext = extension_of(path);
  if (!ext) ext = extension_of(name);
  if (!ext) return std::string(stem);
  return fmt::format("{}.{}", stem, *ext);
}

BatchPermit BatchPermit::acquire(std::counting_semaphore<>& semaphore) {
  semaphore.acquire();
  return BatchPermit(&semaphore);
}

BatchPermit& BatchPermit::operator=(BatchPermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
  }
  return *this;
}

void BatchPermit::release() {
  if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release();
}

}  // namespace qm::transfer
