#pragma once
// Advice for large arrays that are filled once from start to end, or emptied from end to start, and
// for the heap once large records are freed.

#include <cstddef>
#include <vector>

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

// Gives the pages of freed records back to the system. glibc keeps them in the arena of the thread
// that freed them, so without this a run's high-water mark stays resident through the upload, and
// the next source, on another thread, grows the process on top of it.
void return_freed_heap();

// Rows between two returns of an emptied array's pages to the kernel.
inline constexpr std::size_t kReleaseEveryRows = 16384;

// Empties `rows` from its end: `take(i, row)` sees each row (the last first) before it is destroyed,
// and the emptied pages are given back as it goes, so what `take` builds replaces the rows in memory
// instead of coming on top of them.
template <class T, class Take>
void consume_from_back(std::vector<T>& rows, Take&& take) {
  for (std::size_t i = rows.size(); i-- > 0;) {
    take(i, rows[i]);
    rows.pop_back();
    if (rows.size() % kReleaseEveryRows == 0) {
      release_pages(rows.data() + rows.size(), (rows.capacity() - rows.size()) * sizeof(T));
    }
  }
}

}  // namespace qm::platform
