// The reads behind a stretch of a windowed order, window by window: which
// blocks each window reads, and where each position's sample lies in what
// that window read. A reader reads a window's blocks (in block order, so a
// window sweeps storage once), joins them, and serves the window's samples
// with one gather.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <rvx/detail.hpp>
#include <rvx/window_shuffle.hpp>

namespace rvx::batch {

struct WindowReads {
    std::vector<std::size_t> blocks;        // per read: the block
    std::vector<std::size_t> firsts;        // per read: its first sample
    std::vector<std::size_t> lengths;       // per read: its samples
    std::vector<std::size_t> read_bounds;   // window w reads [read_bounds[w], read_bounds[w + 1])
    std::vector<std::size_t> order_bounds;  // and serves positions [order_bounds[w], order_bounds[w + 1]) of the stretch
};

// The end of the stretch that starts at `start`: the end of the first window
// that reaches start + at_least positions, cut at stop (at least one window
// unless start == stop). Requires start <= stop <= shuffle.dataset_size().
[[nodiscard]] inline std::size_t window_stretch_end(const WindowShuffle& shuffle, std::size_t start, std::size_t stop,
                                                    std::size_t at_least) noexcept {
    if (start >= stop) return start;
    std::size_t j = detail::Access::window_at(shuffle, start);
    std::size_t end = std::min(stop, shuffle.window_start(j + 1));
    while (end < stop && end - start < at_least) end = std::min(stop, shuffle.window_start(++j + 1));
    return end;
}

// Turns `offsets`, the window offsets (fill_window_offsets) of positions
// [start, end), into offsets in the joined reads of each window, in place,
// and appends the reads and bounds of each window of the stretch to
// `reads`. Only blocks that serve some position of the stretch are read.
inline void window_reads(const WindowShuffle& shuffle, std::size_t start, std::size_t end, std::size_t* offsets,
                         WindowReads& reads) {
    const std::size_t b = shuffle.block_size();
    const std::size_t n = shuffle.dataset_size();
    if (reads.read_bounds.empty()) reads.read_bounds.push_back(reads.blocks.size());
    if (reads.order_bounds.empty()) reads.order_bounds.push_back(0);
    std::vector<std::size_t> rank;   // per slot: its read's place in the window, or none
    std::vector<std::size_t> used;   // slots read
    std::vector<std::pair<std::size_t, std::size_t>> by_block;  // (block, slot) of each, sorted
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t position = start;
    while (position < end) {
        const std::size_t j = detail::Access::window_at(shuffle, position);
        const std::size_t stop = std::min(end, shuffle.window_start(j + 1));
        std::size_t* values = offsets + (position - start);
        const std::size_t count = stop - position;
        rank.assign(shuffle.window_blocks(j), none);
        used.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t slot = values[i] / b;
            if (rank[slot] == none) {
                rank[slot] = 0;
                used.push_back(slot);
            }
        }
        // Block order: strata are in block order already; the last window's
        // extra slots fall in between.
        by_block.clear();
        for (const std::size_t slot : used) by_block.emplace_back(shuffle.window_block(j, slot), slot);
        std::sort(by_block.begin(), by_block.end());
        for (std::size_t r = 0; r < by_block.size(); ++r) {
            const auto [block, slot] = by_block[r];
            rank[slot] = r * b;
            reads.blocks.push_back(block);
            reads.firsts.push_back(block * b);
            reads.lengths.push_back(std::min(b, n - block * b));
        }
        // Every block but the dataset's last (the largest, so read last) is
        // whole: a sample's place is its read's start plus its offset.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t slot = values[i] / b;
            values[i] = rank[slot] + (values[i] - slot * b);
        }
        reads.read_bounds.push_back(reads.blocks.size());
        reads.order_bounds.push_back(stop - start);
        position = stop;
    }
}

}  // namespace rvx::batch
