#pragma once
// The folder the program's resources ship in. On Linux that is the folder of the running executable
// (/proc/self/exe resolved); absent when it cannot be resolved.

#include <filesystem>
#include <optional>

namespace qm::platform {

std::optional<std::filesystem::path> resource_dir();

}  // namespace qm::platform
