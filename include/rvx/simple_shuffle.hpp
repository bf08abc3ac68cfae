// Single-level shuffle of a whole dataset: one Feistel network keyed directly
// with the seed, without the block structure (and so without I/O locality).
#pragma once

#include <cstddef>
#include <cstdint>

#include "feistel_permutation.hpp"

namespace rvx {

class SimpleShuffle {
public:
    // std::invalid_argument when rounds exceeds FeistelPermutation::max_rounds.
    SimpleShuffle(std::size_t dataset_size, std::uint64_t seed, std::size_t rounds = default_rounds)
        : permutation_(seed, dataset_size, rounds), seed_(seed) {}

    [[nodiscard]] std::size_t permute(std::size_t index) const { return permutation_.permute(index); }
    [[nodiscard]] std::size_t inverse_permute(std::size_t index) const {
        return permutation_.inverse_permute(index);
    }
    [[nodiscard]] std::size_t dataset_size() const noexcept { return permutation_.size(); }
    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }

private:
    FeistelPermutation permutation_;
    std::uint64_t seed_;
};

}  // namespace rvx
