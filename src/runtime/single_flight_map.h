#pragma once
// Joins concurrent computations per key: a map from key to a shared `OnceCell`.
//
//   auto cell = cache.cell(key);                        // get or insert, under the map's mutex
//   T out = cell->get_or_init([&] { return compute(); });
//   cache.remove(key, cell);                            // only if the entry is still this very cell
//
// `run(key, compute)` does the three steps, so a call that starts after a computation ended computes
// afresh. Entries leave only when the owner removes them; keys are compared with `<`.
//
// Thread-safety: every method may be called from any thread concurrently. The map's mutex is held
// only to look up, insert or remove, never while a computation runs.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/once_cell.h"

namespace qm::runtime {

template <class Key, class T>
class SingleFlightMap {
 public:
  using Cell = OnceCell<T>;

  SingleFlightMap() = default;
  SingleFlightMap(const SingleFlightMap&) = delete;
  SingleFlightMap& operator=(const SingleFlightMap&) = delete;

  // The cell under `key`, inserted empty when there is none.
  std::shared_ptr<Cell> cell(const Key& key) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = cells_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Cell>();
    return it->second;
  }

  // Removes the entry under `key` when it is `cell` itself (not merely an equal value).
  bool remove(const Key& key, const std::shared_ptr<Cell>& cell) {
    std::lock_guard lock(mu_);
    const auto it = cells_.find(key);
    if (it == cells_.end() || it->second != cell) return false;
    cells_.erase(it);
    return true;
  }

  // Shares one `compute` among the callers that overlap in time; the entry goes when this call ends,
  // also when `compute` throws.
  template <class F>
  T run(const Key& key, F&& compute) {
    const std::shared_ptr<Cell> mine = cell(key);
    struct Leave {
      SingleFlightMap& map;
      const Key& key;
      const std::shared_ptr<Cell>& cell;
      ~Leave() { map.remove(key, cell); }
    } leave{*this, key, mine};
    return mine->get_or_init(std::forward<F>(compute));
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return cells_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Cell>> cells_;
};

}  // namespace qm::runtime
