#pragma once
// What every source's media upload shares: batches cut by count and file bytes, the file name a part
// is sent under, the content type of last resort, and the permit that bounds the batches in flight.
//
// Thread-safety: the planners are pure (the sizing reads file sizes); a permit is moved, never shared.

#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::transfer {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The core planner: consecutive runs of indexes into `sizes`. A batch closes before an item when it
// is not empty and either holds `item_cap` items or would pass `byte_cap` (sum + size > cap); so a
// larger item travels alone. An empty input gives no batch.
std::vector<std::vector<std::size_t>> plan_batches(std::span<const std::uint64_t> sizes, std::uint64_t byte_cap,
                                                   std::size_t item_cap);

// The size the file system reports for `path`, following links; 0 when it cannot be read (no log).
std::uint64_t file_size_or_zero(const std::string& path);

// "{stem}.{ext}", names read as Windows paths (`\` and `/` both separate): the stem of `name` (".hidden"
// is all stem, ".." has none) or else `fallback`; the extension of `path` in ASCII lower case, or
// else that of `name`; the stem alone when neither has one.
std::string upload_file_name(std::string_view name, std::string_view path, std::string_view fallback);

// One of the attachment upload's permits: released when dropped. Move-only.
class BatchPermit {
 public:
  // Waits for a permit of `semaphore`.
  static BatchPermit acquire(std::counting_semaphore<>& semaphore);
  // An already acquired permit of `semaphore` (null: none to give back).
  explicit BatchPermit(std::counting_semaphore<>* semaphore) : semaphore_(semaphore) {}
  BatchPermit(BatchPermit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  BatchPermit& operator=(BatchPermit&& other) noexcept;
  BatchPermit(const BatchPermit&) = delete;
  BatchPermit& operator=(const BatchPermit&) = delete;
  ~BatchPermit() { release(); }

  void release();

 private:
  std::counting_semaphore<>* semaphore_;
};

}  // namespace qm::transfer
