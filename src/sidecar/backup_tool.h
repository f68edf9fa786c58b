#pragma once
// The sidecar's `backup` sub-command: Debian's idevicebackup2 run as a child in its own process group,
// its output turned into the backup stream the core reads (started, rising progress, then complete or
// one error line). SIGTERM or SIGINT stops the child's group and answers {"event":"cancelled"}; the
// child gets SIGKILL when the sidecar dies any other way.
//
// Single-threaded: one backup per process.

#include <optional>
#include <string>
#include <string_view>

namespace qm::sidecar {

// What one line (a segment between CR or LF) of the tool's output says.
struct ToolLine {
  std::optional<int> percent;          // a progress bar's "NN%"
  std::optional<std::string> error;    // the core's code for a failure line
};

ToolLine classify_tool_line(std::string_view line);

// Runs the backup and writes its stream to standard output; the exit status of the sidecar.
int run_backup(const std::string& udid, const std::string& root, bool full);

}  // namespace qm::sidecar
