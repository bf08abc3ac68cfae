// A keyed bijection of [0, n) for any n: a balanced Feistel network over the
// smallest even number of bits that covers n, fitted to n by cycle walking.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "detail.hpp"
#include "feistel_round.hpp"
#include "keys.hpp"
#include "split_mix64.hpp"

namespace rvx {

// Rounds of every network of the native classes and batch functions when
// none is given. Their orders for given arguments are frozen, so this never
// changes; the rvx package chooses its own default (rvx.DEFAULT_ROUNDS) and
// passes it explicitly.
inline constexpr std::size_t default_rounds = 6;

class IOBlockShuffle;
class WindowShuffle;

class FeistelPermutation {
public:
    // A walk costs time in proportion to the rounds and cannot be interrupted
    // midway, so the count is bounded: far more than mixing needs (the
    // randomness suite, bench/quality.py, passes from 11 to 13 rounds
    // depending on the block size), few enough that a lookup stays within
    // microseconds.
    static constexpr std::size_t max_rounds = 1024;

    // std::invalid_argument when rounds > max_rounds.
    FeistelPermutation(std::uint64_t seed, std::size_t domain_size, std::size_t rounds = default_rounds)
        : FeistelPermutation(seed, domain_size, checked_rounds(rounds)) {}

    // With a round count checked already: the orders build a network per
    // block and per lookup, and check their rounds once.
    FeistelPermutation(std::uint64_t seed, std::size_t domain_size, detail::CheckedRounds rounds) noexcept
        : key_(seed), domain_size_(domain_size), rounds_(rounds.value) {
        if (domain_size > 1) {
            // Exact bit length of n - 1: a floating-point log2 rounds down just
            // above large powers of two and would leave part of the domain uncovered.
            const auto bits = static_cast<std::uint32_t>(std::bit_width(std::uint64_t{domain_size} - 1));
            half_bits_ = (bits + 1) / 2;
            half_mask_ = (std::uint64_t{1} << half_bits_) - 1;
        }
    }

    // Position of `index` in the shuffled order; std::out_of_range unless index < size().
    [[nodiscard]] std::size_t permute(std::size_t index) const {
        check(index);
        return permute_unchecked(index);
    }

    // The index whose position is `index`; std::out_of_range unless index < size().
    [[nodiscard]] std::size_t inverse_permute(std::size_t index) const {
        check(index);
        return inverse_permute_unchecked(index);
    }

    [[nodiscard]] std::size_t size() const noexcept { return domain_size_; }
    [[nodiscard]] std::uint64_t key() const noexcept { return key_; }
    [[nodiscard]] std::size_t rounds() const noexcept { return rounds_; }

    // The network's shape and keys, as the batch kernels read them: halves
    // of half_bits() bits (mask half_mask()), round r keyed round_key(r).
    [[nodiscard]] std::uint32_t half_bits() const noexcept { return half_bits_; }
    [[nodiscard]] std::uint64_t half_mask() const noexcept { return half_mask_; }

    // Derived where it is used rather than held: a network is built per block
    // and per lookup, and a held set of keys would make building cost in
    // proportion to the rounds. Inside a walk the derivation does not depend
    // on the data, so it runs beside the round's own hash instead of after
    // it; the batch kernels derive each network's keys once into their own
    // storage.
    [[nodiscard]] std::uint64_t round_key(std::size_t r) const noexcept { return keys::round(key_, r); }

private:
    // The walks without checks, for the orders built on networks.
    friend class IOBlockShuffle;
    friend class WindowShuffle;

    // One forward pass of the network over [0, 2^(2*half_bits)).
    [[nodiscard]] std::uint64_t encrypt(std::uint64_t x) const noexcept {
        return detail::feistel_pass([this](std::size_t r) { return round_key(r); }, rounds_, x, half_bits_,
                                    half_mask_);
    }

    // One backward pass: undoes encrypt on the network's range.
    [[nodiscard]] std::uint64_t decrypt(std::uint64_t y) const noexcept {
        std::uint64_t right = y & half_mask_;
        std::uint64_t left = y >> half_bits_;
        for (std::size_t r = rounds_; r-- > 0;) {
            const std::uint64_t prev_left = right ^ detail::feistel_round(round_key(r), left, half_mask_);
            right = left;
            left = prev_left;
        }
        return (left << half_bits_) | right;
    }

    // Callers guarantee index < size(); from such an index the walk always ends,
    // because it moves along the index's own cycle of the network.
    [[nodiscard]] std::size_t permute_unchecked(std::size_t index) const noexcept {
        if (domain_size_ < 2) return 0;
        std::uint64_t x = index;
        do {
            x = encrypt(x);
        } while (x >= domain_size_);
        return static_cast<std::size_t>(x);
    }

    [[nodiscard]] std::size_t inverse_permute_unchecked(std::size_t index) const noexcept {
        if (domain_size_ < 2) return 0;
        std::uint64_t y = index;
        do {
            y = decrypt(y);
        } while (y >= domain_size_);
        return static_cast<std::size_t>(y);
    }


    static detail::CheckedRounds checked_rounds(std::size_t rounds) {
        if (rounds > max_rounds) throw std::invalid_argument("rounds must be at most 1024");
        return {rounds};
    }


    void check(std::size_t index) const {
        if (index >= domain_size_) detail::throw_out_of_range("index", index, "a permutation of size", domain_size_);
    }

    std::uint64_t key_;
    std::size_t domain_size_;
    std::uint32_t half_bits_ = 1;
    std::uint64_t half_mask_ = 1;
    std::size_t rounds_;
};

}  // namespace rvx
