/*
 * Checks a map that lets concurrent callers of one key share a single computation. A caller takes
 * the key's cell, calls get_or_init on it and then removes that cell; run() wraps the same cycle
 * in one call. The value lives in the cell, so holders of one cell share it even after it has left
 * the map, while a later caller gets a new cell and computes afresh.
 */
#include "runtime/single_flight_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace qm::runtime {
namespace {

TEST_F(Runtime, SingleFlightSixteenCallersShareOneComputation) {
  constexpr int kCallers = 16;
  SingleFlightMap<std::string, int> map;
  std::atomic<int> computations{0};
  // Without this latch an early caller could compute and remove the cell before a late one asked
  // for it, and the late one would compute again.
  std::latch all_joined(kCallers);
  std::vector<int> seen(kCallers, -1);

  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto cell = map.cell("/backups/one");
      all_joined.count_down();
      seen[i] = cell->get_or_init([&] {
        // Every caller holds the cell before the value exists, so all of them overlap.
        all_joined.wait();
        return 100 + ++computations;
      });
      // All callers make this call; once one of them has taken the cell out, the rest find nothing
      // to remove.
      map.remove("/backups/one", cell);
    });
  }
  // Destroying the jthreads joins them, so the checks below read final values.
  callers.clear();

  EXPECT_EQ(computations.load(), 1);
  // One computation gives 100 + 1 = 101; a second would show up as 102.
  for (int v : seen) EXPECT_EQ(v, 101);
  EXPECT_EQ(map.size(), 0u);
}

TEST_F(Runtime, SingleFlightRunComputesAfreshOnceTheEntryLeft) {
  SingleFlightMap<std::string, int> map;
  int computations = 0;
  EXPECT_EQ(map.run("a", [&] { return ++computations; }), 1);
  EXPECT_EQ(map.run("a", [&] { return ++computations; }), 2);
  EXPECT_EQ(map.size(), 0u);

  // Only the very cell taken leaves; a newer cell under the same key stays.
  const auto old_cell = map.cell("b");
  ASSERT_TRUE(map.remove("b", old_cell));
  const auto new_cell = map.cell("b");
  EXPECT_NE(old_cell, new_cell);
  EXPECT_FALSE(map.remove("b", old_cell));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.remove("b", new_cell));
}

TEST_F(Runtime, SingleFlightFailedComputationLeavesCellForTheNextCaller) {
  SingleFlightMap<std::string, int> map;
  const auto cell = map.cell("k");
  EXPECT_THROW(cell->get_or_init([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(cell->get().has_value());
  // The throw left the cell empty, so this call computes 7; the next finds 7 stored and ignores
  // its own function.
  EXPECT_EQ(cell->get_or_init([] { return 7; }), 7);
  EXPECT_EQ(cell->get_or_init([] { return 8; }), 7);

  // run() takes its entry out even when the computation throws.
  EXPECT_THROW(map.run("gone", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(map.size(), 1u);  // only "k", which its owner never removed
}

}  // namespace
}  // namespace qm::runtime
