#pragma once
// SipHash (Aumasson and Bernstein) with the round counts as parameters: SipHash-2-4 is the keyed hash
// of the paper, SipHash-1-3 the faster variant used for the host identifier. 64-bit output, the keys
// as two little-endian words. Pure function, thread-safe.

#include <cstdint>
#include <span>

namespace qm::ids {

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds,
                      std::span<const std::uint8_t> message);

}  // namespace qm::ids
