// The round function of the Feistel networks, the one definition that every
// scalar path computes rounds with: FeistelPermutation's walks forward and
// back, the batch kernels and the round tables they build.
#pragma once

#include <cstdint>

#include "split_mix64.hpp"

namespace rvx::detail {

// What a round with key `round_key` adds, by exclusive or, to the half it
// does not read, given the half it reads: hash(K_r, half) cut to a half's
// width (`half_mask` = 2^half_bits - 1). Its value fits a half, so halves
// that fit stay so, round after round.
[[nodiscard]] constexpr std::uint64_t feistel_round(std::uint64_t round_key, std::uint64_t half,
                                                    std::uint64_t half_mask) noexcept {
    return SplitMix64::hash(round_key, half) & half_mask;
}

}  // namespace rvx::detail
