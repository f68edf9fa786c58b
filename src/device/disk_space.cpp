#include "device/disk_space.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/env.h"

namespace qm::device {

namespace {

namespace fs = std::filesystem;

fs::path probe_path(const fs::path& given) {
  std::error_code ec;
  for (fs::path p = given; !p.empty(); p = p.parent_path()) {
    if (fs::status(p, ec).type() != fs::file_type::not_found && !ec) {
      fs::path real = fs::canonical(p, ec);
      return ec ? fs::absolute(p, ec).lexically_normal() : real;
    }
    if (p == p.parent_path()) break;
  }
  return "/";
}

// Whether `mount` is a leading part of `probe`, whole components only ("/home" does not hold "/homework").
bool holds(const fs::path& mount, const fs::path& probe) {
  auto m = mount.begin();
  auto p = probe.begin();
  for (; m != mount.end(); ++m, ++p) {
    if (m->empty()) continue;  // a trailing separator
    if (p == probe.end() || *m != *p) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const DiskSpace& space) {
  return {{"freeBytes", space.free_bytes}, {"totalBytes", space.total_bytes}};
}

error::Result<DiskSpace> disk_space(std::string_view path) {
  const fs::path probe = probe_path(fs::path(path));
  const platform::Volume* best = nullptr;
  std::size_t best_len = 0;
  const auto volumes = platform::env().volumes();
  for (const auto& v : volumes) {
    if (!holds(v.mount_path, probe)) continue;
    const std::size_t len = v.mount_path.native().size();
    if (best == nullptr || len >= best_len) {
      best = &v;
      best_len = len;
    }
  }
  // A path on a network or optical mount has no figures of its own, and the volume above is not where it lives.
  if (best == nullptr || !best->local) {
    return error::fail(error::AppError::device(fmt::format("disk_space: no volume found for path '{}'", path)));
  }
  return DiskSpace{best->free_bytes, best->total_bytes};
}

std::string format_gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
}

std::string format_gib(std::optional<std::uint64_t> bytes) { return bytes ? format_gib(*bytes) : "unknown"; }

}  // namespace qm::device
