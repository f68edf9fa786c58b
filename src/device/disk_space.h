#pragma once
// Free and total bytes of the volume that holds a path, from the platform's volume list.
//
// The probe is the path itself or, when it does not exist yet, its nearest existing ancestor ("/" when
// none exists), resolved through symbolic links, so a folder that links onto another disk reports that
// disk. Among the volumes whose mount path is a leading part of the probe (compared component by
// component) the longest mount path wins, the later one on a tie. Only reads; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace qm::device {

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const DiskSpace&) const = default;
};

// {"freeBytes": …, "totalBytes": …}, in that order.
nlohmann::ordered_json to_json(const DiskSpace& space);

// Device / device.unspecified "disk_space: no volume found for path '<path as given>'" when no volume
// holds the probe.
error::Result<DiskSpace> disk_space(std::string_view path);

// Bytes as GiB with one decimal: "5.0 GiB" for 5,368,709,120.
std::string format_gib(std::uint64_t bytes);
// The same, "unknown" for none.
std::string format_gib(std::optional<std::uint64_t> bytes);

}  // namespace qm::device
