// The round function of the Feistel networks, the one definition that every
// scalar path computes rounds with: FeistelPermutation's walks forward and
// back, the batch kernels and the round tables they build.
#pragma once

#include <cstddef>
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

// One forward pass of a network over [0, 2^(2*half_bits)), round r keyed
// key_of(r): the scalar pass every path computes with (FeistelPermutation,
// and the kernels' odd lanes). On that range both halves fit half_bits, so
// L ^ F needs no mask.
template <class KeyOf>
[[nodiscard]] constexpr std::uint64_t feistel_pass(KeyOf&& key_of, std::size_t rounds, std::uint64_t x,
                                                   std::uint32_t half_bits, std::uint64_t half_mask) noexcept {
    std::uint64_t right = x & half_mask;
    std::uint64_t left = x >> half_bits;
    for (std::size_t r = 0; r < rounds; ++r) {
        const std::uint64_t next_right = left ^ feistel_round(key_of(r), right, half_mask);
        left = right;
        right = next_right;
    }
    return (left << half_bits) | right;
}

}  // namespace rvx::detail
