// Two-level, I/O-aware shuffle. Level 1 permutes the order in which blocks of
// `block_size` consecutive samples are read; level 2 permutes the items of a
// block once it is in memory. The shuffled sequence is the concatenation, in
// reading order, of every block's items in its intra-block order, so positions
// 0 .. dataset_size - 1 serve every sample exactly once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "detail.hpp"
#include "feistel_permutation.hpp"
#include "keys.hpp"
#include "split_mix64.hpp"

namespace rvx {

class IOBlockShuffle {
public:
    // std::invalid_argument when block_size is 0 or rounds exceeds
    // FeistelPermutation::max_rounds.
    IOBlockShuffle(std::size_t dataset_size, std::size_t block_size, std::uint64_t seed, std::size_t rounds = default_rounds)
        : dataset_size_(dataset_size),
          block_size_(checked_block_size(block_size)),
          num_blocks_(dataset_size / block_size + (dataset_size % block_size != 0)),
          seed_(seed),
          rounds_(rounds),
          block_perm_(keys::block_order(seed), num_blocks_, rounds) {
        // The last block may be short. Positions before the end of its run map
        // straight onto (position / block_size, position % block_size); later
        // ones skip the gap it leaves, which keeps the sequence free of holes.
        if (num_blocks_ >= 2) last_block_position_ = block_perm_.inverse_permute_unchecked(num_blocks_ - 1);
        split_ = last_block_position_ * block_size_ + block_length(num_blocks_ - 1);
    }

    // Block id read at block position `position`.
    [[nodiscard]] std::size_t get_block_to_load(std::size_t position) const {
        if (position >= num_blocks_) detail::throw_out_of_range("block position", position, "a block count of", num_blocks_);
        return block_perm_.permute_unchecked(position);
    }

    [[nodiscard]] std::vector<std::size_t> get_block_order() const {
        std::vector<std::size_t> order;
        order.reserve(num_blocks_);
        for (std::size_t q = 0; q < num_blocks_; ++q) order.push_back(block_perm_.permute_unchecked(q));
        return order;
    }

    // Number of items in block `block_id`: block_size, the short last block's
    // length, or 0 past the last block.
    [[nodiscard]] std::size_t get_block_size(std::size_t block_id) const noexcept { return block_length(block_id); }

    // Not clamped: ids past the last block give starts at or past the end. A
    // start beyond the range of size_t is refused rather than wrapped round
    // into the dataset.
    [[nodiscard]] std::size_t get_block_start(std::size_t block_id) const {
        if (block_id > std::numeric_limits<std::size_t>::max() / block_size_) {
            detail::throw_out_of_range("block id", block_id, "a block start in size_t with a block size of",
                                       block_size_);
        }
        return block_id * block_size_;
    }

    // Item offsets of block `block_id` in serving order (empty past the last block).
    [[nodiscard]] std::vector<std::size_t> get_intra_block_order(std::size_t block_id) const {
        const std::size_t length = block_length(block_id);
        std::vector<std::size_t> order;
        order.reserve(length);
        const FeistelPermutation perm = block_permutation(block_id);
        for (std::size_t i = 0; i < length; ++i) order.push_back(perm.permute_unchecked(i));
        return order;
    }

    // Item offset served at offset `position` of block `block_id`.
    [[nodiscard]] std::size_t get_item_offset(std::size_t block_id, std::size_t position) const {
        if (block_id >= num_blocks_) detail::throw_out_of_range("block id", block_id, "a block count of", num_blocks_);
        const std::size_t length = block_length(block_id);
        if (position >= length) detail::throw_out_of_range("offset", position, "a block of size", length);
        return block_permutation(block_id).permute_unchecked(position);
    }

    // Dataset index served at position `index` of the shuffled sequence.
    [[nodiscard]] std::size_t permute(std::size_t index) const {
        if (index >= dataset_size_) detail::throw_out_of_range("position", index, "a dataset of size", dataset_size_);
        return permute_unchecked(index);
    }

    // Position at which dataset index `index` is served.
    [[nodiscard]] std::size_t inverse_permute(std::size_t index) const {
        if (index >= dataset_size_) detail::throw_out_of_range("index", index, "a dataset of size", dataset_size_);
        const std::size_t block = index / block_size_;
        const std::size_t offset = block_permutation(block).inverse_permute_unchecked(index % block_size_);
        return position_of(block_perm_.inverse_permute_unchecked(block), offset);
    }

    [[nodiscard]] double expected_locality_factor() const noexcept {
        return static_cast<double>(block_size_) / static_cast<double>(dataset_size_);
    }

    [[nodiscard]] std::size_t dataset_size() const noexcept { return dataset_size_; }
    [[nodiscard]] std::size_t block_size() const noexcept { return block_size_; }
    [[nodiscard]] std::size_t num_blocks() const noexcept { return num_blocks_; }
    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }
    [[nodiscard]] std::size_t rounds() const noexcept { return rounds_; }

    // The order's geometry, as the batch kernels walk it: the block-level
    // network, each block's own, and where a position falls.
    [[nodiscard]] const FeistelPermutation& block_order() const noexcept { return block_perm_; }

    // Intra-block permutation of `block_id`, keyed with hash(seed, block_id + 1)
    // over that block's own length.
    [[nodiscard]] FeistelPermutation block_permutation(std::size_t block_id) const noexcept {
        return FeistelPermutation(keys::block(seed_, block_id), block_length(block_id),
                                  detail::CheckedRounds{rounds_});  // checked with block_perm_
    }

    // Requires position < dataset_size().
    [[nodiscard]] detail::Location locate(std::size_t position) const noexcept {
        if (position < split_) return divide(position);
        const detail::Location past = divide(position - split_);
        return {last_block_position_ + 1 + past.block_position, past.offset};
    }

    // First position served by block position `block_position`.
    [[nodiscard]] std::size_t first_position(std::size_t block_position) const noexcept {
        if (block_position <= last_block_position_) return block_position * block_size_;
        return split_ + (block_position - last_block_position_ - 1) * block_size_;
    }

    [[nodiscard]] std::size_t position_of(std::size_t block_position, std::size_t offset) const noexcept {
        return first_position(block_position) + offset;
    }

private:
    friend class WindowShuffle;  // its two-level case walks unchecked

    // Requires index < dataset_size().
    [[nodiscard]] std::size_t permute_unchecked(std::size_t index) const noexcept {
        const detail::Location at = locate(index);
        const std::size_t block = block_perm_.permute_unchecked(at.block_position);
        return block * block_size_ + block_permutation(block).permute_unchecked(at.offset);
    }

    [[nodiscard]] std::size_t block_length(std::size_t block_id) const noexcept {
        if (block_id >= num_blocks_) return 0;
        if (block_id + 1 < num_blocks_) return block_size_;
        return dataset_size_ - block_id * block_size_;
    }

    // A hardware division costs more than a whole Feistel round, so the usual
    // power-of-two block sizes take a shift instead.
    [[nodiscard]] detail::Location divide(std::size_t position) const noexcept {
        if (block_shift_ >= 0) return {position >> block_shift_, position & (block_size_ - 1)};
        return {position / block_size_, position % block_size_};
    }

    static std::size_t checked_block_size(std::size_t block_size) {
        if (block_size == 0) throw std::invalid_argument("block_size must be at least 1");
        return block_size;
    }

    std::size_t dataset_size_;
    std::size_t block_size_;
    std::size_t num_blocks_;
    std::uint64_t seed_;
    std::size_t rounds_;
    FeistelPermutation block_perm_;
    // Block position of the (possibly short) last block, and the first
    // position after its run.
    std::size_t last_block_position_ = 0;
    std::size_t split_ = 0;
    int block_shift_ = std::has_single_bit(block_size_) ? std::countr_zero(block_size_) : -1;
};

}  // namespace rvx
