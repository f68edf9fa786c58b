#pragma once
// The program's log folder. Thread-safe.

#include <filesystem>

namespace qm::program {

// `<LocalAppData>/Quillmere/logs`, else `<private temp folder>/Quillmere/logs`; empty when neither
// folder can be had (opening the log writer then fails). Creates nothing.
std::filesystem::path log_dir();

}  // namespace qm::program
