// Helpers shared by the core headers; not part of the public interface.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace rvx::detail {

// Kept out of line so the hot paths only carry a compare and a cold call.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_out_of_range(const char* what, std::size_t value,
                                                                 const char* domain, std::size_t size) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(value) + " is out of range for " +
                            domain + " " + std::to_string(size));
}

// Where a position of a block shuffle falls: the block position it is read
// at and the item offset inside that block.
struct Location {
    std::size_t block_position;
    std::size_t offset;
};

// Marks a round count already checked against the limit, so that networks
// built per block or per epoch skip the check.
struct CheckedRounds {
    std::size_t value;
};

// The batch kernels' way into the classes' internals: each class befriends
// Access, which forwards to members that are not part of the interface. The
// functions are templates so that this header needs no class definitions;
// each forwards inline, so the kernels pay nothing for going through it.
struct Access {
    // FeistelPermutation
    template <class P>
    [[nodiscard]] static auto half_bits(const P& perm) noexcept { return perm.half_bits_; }
    template <class P>
    [[nodiscard]] static auto half_mask(const P& perm) noexcept { return perm.half_mask_; }
    template <class P>
    [[nodiscard]] static auto round_key(const P& perm, std::size_t r) noexcept { return perm.round_key(r); }
    template <class P>
    [[nodiscard]] static std::size_t permute_unchecked(const P& perm, std::size_t index) noexcept {
        return perm.permute_unchecked(index);
    }

    // IOBlockShuffle
    template <class S>
    [[nodiscard]] static const auto& block_perm(const S& shuffle) noexcept { return shuffle.block_perm_; }
    template <class S>
    [[nodiscard]] static auto block_permutation(const S& shuffle, std::size_t block_id) noexcept {
        return shuffle.block_permutation(block_id);
    }
    template <class S>
    [[nodiscard]] static std::size_t block_length(const S& shuffle, std::size_t block_id) noexcept {
        return shuffle.block_length(block_id);
    }
    template <class S>
    [[nodiscard]] static Location locate(const S& shuffle, std::size_t position) noexcept {
        return shuffle.locate(position);
    }
    template <class S>
    [[nodiscard]] static std::size_t first_position(const S& shuffle, std::size_t block_position) noexcept {
        return shuffle.first_position(block_position);
    }

    // Sampler: the current epoch's two-level shuffle, which its operator[] evaluates.
    template <class S>
    [[nodiscard]] static const auto& epoch_block_shuffle(const S& sampler) noexcept { return sampler.block_shuffle_; }

    // WindowShuffle
    template <class W>
    [[nodiscard]] static std::size_t window_at(const W& shuffle, std::size_t position) noexcept {
        return shuffle.window_of(position);
    }
    template <class W>
    [[nodiscard]] static auto window_permutation(const W& shuffle, std::size_t j) noexcept {
        return shuffle.window_permutation(j);
    }
    template <class W>
    [[nodiscard]] static auto stratum(const W& shuffle, std::size_t s) noexcept { return shuffle.stratum(s); }
    template <class W>
    [[nodiscard]] static std::size_t window_sample(const W& shuffle, std::size_t j, std::size_t k) noexcept {
        return shuffle.sample(j, k);
    }
    template <class W>
    [[nodiscard]] static auto window_gap(const W& shuffle, std::size_t j) noexcept {
        return shuffle.gap(j);
    }
    template <class W>
    [[nodiscard]] static std::size_t stratum_start(const W& shuffle, std::size_t s) noexcept {
        return shuffle.stratum_start(s);
    }
};

}  // namespace rvx::detail
