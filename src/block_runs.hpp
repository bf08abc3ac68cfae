// The runs of a block shuffle's sequence: maximal stretches of consecutive
// positions that one block serves. Walking them costs one block-level
// network evaluation per run, whatever the block size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <rvx/detail.hpp>
#include <rvx/io_block_shuffle.hpp>

namespace rvx::batch {

struct BlockRun {
    std::size_t block;   // block id
    std::size_t length;  // positions served from it
};

// Appends the runs of positions [start, stop), cut at start and stop, to
// `runs`, ending early at the first run end at or past start + at_least (so a
// caller bounds the work of one call without splitting a run). Returns the
// position after the last run appended. Requires start <= stop <=
// shuffle.dataset_size().
inline std::size_t block_runs(const IOBlockShuffle& shuffle, std::size_t start, std::size_t stop,
                              std::size_t at_least, std::vector<BlockRun>& runs) {
    using detail::Access;
    const FeistelPermutation& block_perm = Access::block_perm(shuffle);
    std::size_t position = start;
    while (position < stop) {
        const detail::Location at = Access::locate(shuffle, position);
        const std::size_t block = Access::permute_unchecked(block_perm, at.block_position);
        const std::size_t length = std::min(Access::block_length(shuffle, block) - at.offset, stop - position);
        runs.push_back({block, length});
        position += length;
        if (position - start >= at_least) break;
    }
    return position;
}

}  // namespace rvx::batch
