#pragma once
// Advice for large arrays that are filled once from start to end, or emptied from end to start.

#include <cstddef>

namespace qm::platform {

// The size of a transparent huge page on x86-64 Linux.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages, so that
// filling a large array takes one page fault per 2 MiB instead of one per 4 KiB. Advice only: where
// the kernel declines, the memory works as before.
void advise_huge_pages(void* data, std::size_t bytes);

// Gives the whole pages inside [data, data + bytes) back to the kernel: the caller no longer needs
// what they hold (they read as zeros if touched again). A large array emptied from its end returns
// its memory as it goes instead of when it is freed. Advice only, as above.
void release_pages(void* data, std::size_t bytes);

}  // namespace qm::platform
