#pragma once
// Advice for large arrays that are filled once from start to end.

#include <cstddef>

namespace qm::platform {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages, so that
// filling a large array takes one page fault per 2 MiB instead of one per 4 KiB. Advice only: where
// the kernel declines, the memory works as before.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace qm::platform
