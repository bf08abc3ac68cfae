// Three-level shuffle: stratified windows of blocks. The dataset's blocks of
// `block_size` consecutive samples are split into `window` contiguous strata
// whose lengths differ by one block at most; window j holds the j-th block of
// every stratum's own shuffled order, and the samples of a window are
// shuffled together, in memory, by one network over the window's length.
// The extra blocks of the longer strata (spread evenly over the dataset)
// join the last window rather than form a short window of their own, which
// would sample only those strata at the end of an epoch. Every window is thus an
// even sample of the whole dataset: on data stored grouped (by label, source,
// date), every stretch of an epoch sees every group in proportion, while
// storage is still read a whole block at a time.
//
// With a window of one block this is exactly IOBlockShuffle's two-level
// order, which it then delegates to. Both directions, the sample at a
// position and the position of a sample, take O(1) network walks and no
// table, for any dataset size, block size and window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "detail.hpp"
#include "feistel_permutation.hpp"
#include "io_block_shuffle.hpp"
#include "keys.hpp"
#include "split_mix64.hpp"

namespace rvx {

class WindowShuffle {
public:
    // std::invalid_argument when block_size or window is 0, rounds exceeds
    // FeistelPermutation::max_rounds, or a window's length does not fit size_t.
    WindowShuffle(std::size_t dataset_size, std::size_t block_size, std::size_t window, std::uint64_t seed,
                  std::size_t rounds = default_rounds)
        : blocks_(dataset_size, block_size, seed, rounds),
          strata_(std::min(checked_window(window), blocks_.num_blocks())) {
        if (strata_ < 2) {
            strata_ = 1;  // the two-level order
            return;
        }
        const std::size_t b = block_size;
        const std::size_t num_blocks = blocks_.num_blocks();
        windows_ = num_blocks / strata_;
        longer_ = num_blocks % strata_;
        if (strata_ > std::numeric_limits<std::size_t>::max() / b) {
            throw std::invalid_argument("window * block_size must fit in size_t");
        }
        full_length_ = strata_ * b;
        short_ = b - blocks_.get_block_size(num_blocks - 1);
        // The short last block is the last block of the last stratum: in
        // its slot strata_ - 1 of some window, or, when that stratum is a
        // longer one and the block its extra one, in the last slot of the
        // last window.
        const std::size_t last = strata_ - 1;
        const std::size_t u = stratum(last).inverse_permute_unchecked(stratum_length(last) - 1);
        short_window_ = u < windows_ ? u : windows_ - 1;
        short_slot_ = u < windows_ ? last : strata_ + longer_ - 1;
    }

    // Dataset index served at position `position`.
    [[nodiscard]] std::size_t permute(std::size_t position) const {
        if (position >= dataset_size()) {
            detail::throw_out_of_range("position", position, "a dataset of size", dataset_size());
        }
        if (strata_ == 1) return blocks_.permute_unchecked(position);
        const std::size_t j = window_of(position);
        const std::size_t k = window_permutation(j).permute_unchecked(position - window_start(j));
        return window_sample(j, k);
    }

    // Position at which dataset index `index` is served.
    [[nodiscard]] std::size_t inverse_permute(std::size_t index) const {
        if (index >= dataset_size()) detail::throw_out_of_range("index", index, "a dataset of size", dataset_size());
        if (strata_ == 1) return blocks_.inverse_permute(index);
        const std::size_t b = block_size();
        const std::size_t block = index / b;
        const std::size_t s = stratum_of(block);
        const std::size_t u = stratum(s).inverse_permute_unchecked(block - stratum_start(s));
        // A longer stratum's last block joins the last window, after the slots of all strata.
        const std::size_t j = u < windows_ ? u : windows_ - 1;
        const std::size_t slot = u < windows_ ? s : strata_ + extra_rank(s);
        std::size_t k = slot * b + index % b;
        if (j == short_window_ && slot > short_slot_) k -= short_;
        return window_start(j) + window_permutation(j).inverse_permute_unchecked(k);
    }

    [[nodiscard]] std::size_t dataset_size() const noexcept { return blocks_.dataset_size(); }
    [[nodiscard]] std::size_t block_size() const noexcept { return blocks_.block_size(); }
    [[nodiscard]] std::size_t num_blocks() const noexcept { return blocks_.num_blocks(); }
    [[nodiscard]] std::uint64_t seed() const noexcept { return blocks_.seed(); }
    [[nodiscard]] std::size_t rounds() const noexcept { return blocks_.rounds(); }
    // Blocks per window (the last window also takes the extra blocks of the
    // longer strata): the window asked for, at most the number of blocks.
    [[nodiscard]] std::size_t window() const noexcept { return strata_; }
    // The two-level order, which a window of one block serves.
    [[nodiscard]] const IOBlockShuffle& block_shuffle() const noexcept { return blocks_; }

    [[nodiscard]] std::size_t num_windows() const noexcept {
        return strata_ == 1 ? num_blocks() : windows_;
    }

    // First position of window `j`, for j <= num_windows() (the end for j == num_windows()).
    [[nodiscard]] std::size_t window_start(std::size_t j) const noexcept {
        if (strata_ == 1) return blocks_.first_position(j);
        if (j >= windows_) return dataset_size();
        return j * full_length_ - (j > short_window_ ? short_ : 0);
    }

    // Blocks read for window `j`, j < num_windows().
    [[nodiscard]] std::size_t window_blocks(std::size_t j) const noexcept {
        if (strata_ == 1) return 1;
        return strata_ + (j + 1 == windows_ ? longer_ : 0);
    }

    // Block read at slot `slot` of window `j`: slot s < window() is the j-th
    // block of stratum s's order; the last window's later slots hold the
    // last block of each longer stratum. Requires j < num_windows() and
    // slot < window_blocks(j).
    [[nodiscard]] std::size_t window_block(std::size_t j, std::size_t slot) const noexcept {
        if (strata_ == 1) return blocks_.block_order().permute_unchecked(j);
        if (slot < strata_) return stratum_start(slot) + stratum(slot).permute_unchecked(j);
        const std::size_t s = longer_stratum(slot - strata_);
        return stratum_start(s) + stratum(s).permute_unchecked(windows_);
    }

    // Window serving `position`, which must be < dataset_size().
    [[nodiscard]] std::size_t window_of(std::size_t position) const noexcept {
        if (strata_ == 1) return blocks_.locate(position).block_position;
        const std::size_t split = (short_window_ + 1) * full_length_ - short_;
        const std::size_t j = position < split ? position / full_length_
                                               : short_window_ + 1 + (position - split) / full_length_;
        return std::min(j, windows_ - 1);
    }

    // The geometry the batch kernels walk (for window() > 1): each
    // stratum's and each window's network, and where a window's
    // concatenated blocks leave a gap.
    __extension__ using Wide = unsigned __int128;  // products of two block counts (a GCC and Clang type)
    // First block of stratum s (s <= window()).
    [[nodiscard]] std::size_t stratum_start(std::size_t s) const noexcept {
        return static_cast<std::size_t>(Wide{s} * num_blocks() / strata_);
    }
    // Each stratum's order over its blocks and each window's order over its
    // samples have keys of their own in the key tree (keys.hpp).
    [[nodiscard]] FeistelPermutation stratum(std::size_t s) const noexcept {
        return FeistelPermutation(keys::stratum(seed(), s), stratum_length(s),
                                  detail::CheckedRounds{rounds()});
    }
    [[nodiscard]] FeistelPermutation window_permutation(std::size_t j) const noexcept {
        return FeistelPermutation(keys::window(seed(), j), window_length(j),
                                  detail::CheckedRounds{rounds()});
    }

    // Where window j's concatenated blocks, in slot order, leave a gap: only
    // the window holding the short last block (at short_slot_) has its
    // later slots shifted down, by the samples that block lacks. Offsets
    // from `cut` on are `gap` short of their place in whole blocks.
    struct Gap {
        std::size_t cut;
        std::size_t gap;
    };
    [[nodiscard]] Gap window_gap(std::size_t j) const noexcept {
        if (j != short_window_ || short_ == 0) return {std::numeric_limits<std::size_t>::max(), 0};
        return {(short_slot_ + 1) * block_size() - short_, short_};
    }

    // The sample at offset `k` of window j's concatenated blocks (k < its length).
    [[nodiscard]] std::size_t window_sample(std::size_t j, std::size_t k) const noexcept {
        const std::size_t b = block_size();
        const Gap at = window_gap(j);
        if (k >= at.cut) k += at.gap;
        return window_block(j, k / b) * b + k % b;
    }

private:

    static std::size_t checked_window(std::size_t window) {
        if (window == 0) throw std::invalid_argument("window must be at least 1");
        return window;
    }

    // Stratum s holds blocks [stratum_start(s), stratum_start(s + 1)), the
    // s-th of `strata_` even parts of the blocks: the longer_ strata with
    // one block more are spread evenly over the dataset, so that the extra
    // blocks they add to the last window are an even sample of it too.
    [[nodiscard]] std::size_t stratum_length(std::size_t s) const noexcept {
        return stratum_start(s + 1) - stratum_start(s);
    }
    [[nodiscard]] std::size_t stratum_of(std::size_t block) const noexcept {
        return static_cast<std::size_t>((Wide{block + 1} * strata_ - 1) / num_blocks());
    }
    // The longer strata before stratum s: its extra block's place among the
    // last window's extra slots, when it is a longer one.
    [[nodiscard]] std::size_t extra_rank(std::size_t s) const noexcept {
        return static_cast<std::size_t>(Wide{s} * longer_ / strata_);
    }
    // The longer stratum whose extra block fills extra slot e.
    [[nodiscard]] std::size_t longer_stratum(std::size_t e) const noexcept {
        return static_cast<std::size_t>((Wide{e + 1} * strata_ + longer_ - 1) / longer_) - 1;
    }

    [[nodiscard]] std::size_t window_length(std::size_t j) const noexcept {
        return window_start(j + 1) - window_start(j);
    }

    IOBlockShuffle blocks_;
    std::size_t strata_;
    std::size_t windows_ = 0;       // windows, and the blocks of a shorter stratum
    std::size_t longer_ = 0;        // strata with one block more
    std::size_t full_length_ = 0;   // samples of a window of whole blocks
    std::size_t short_ = 0;         // samples the short last block lacks
    std::size_t short_window_ = 0;  // the window holding it
    std::size_t short_slot_ = 0;    // and its slot there
};

}  // namespace rvx
