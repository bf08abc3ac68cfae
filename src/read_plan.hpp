// The reads behind a stretch of a windowed order, in the coordinates a reader
// serves from. A reader reads a group's blocks (each window's in block order,
// so a window sweeps storage once, and window after window), joins what they
// hold into one buffer, and serves the group's positions with one gather:
// the plan gives, per read, its block, its samples and its start in that
// joined buffer, and, per position, the place of its sample there. It lists
// only the blocks that serve some position of the stretch, so a stretch
// starting mid-window (a resumed iteration) reads only what is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <rvx/window_shuffle.hpp>

#include "batch.hpp"

namespace rvx::batch {

struct ReadPlan {
    std::vector<std::size_t> blocks;   // per read: the block,
    std::vector<std::size_t> firsts;   // its first sample,
    std::vector<std::size_t> lengths;  // its samples,
    std::vector<std::size_t> starts;   // and where they start in the joined reads
    // The samples each read serves, as offsets in its block in the order they
    // are served: read r's are run_offsets[run_bounds[r] .. run_bounds[r + 1]).
    std::vector<std::size_t> run_bounds;
    std::vector<std::size_t> run_offsets;
    // Window w of the stretch takes the reads [read_bounds[w], read_bounds[w + 1])
    // and serves its positions [order_bounds[w], order_bounds[w + 1]).
    std::vector<std::size_t> read_bounds;
    std::vector<std::size_t> order_bounds;
};

// The end of the stretch that starts at `start`: the end of the first window
// that reaches start + at_least positions, cut at stop (at least one window
// unless start == stop). Requires start <= stop <= shuffle.dataset_size().
[[nodiscard]] inline std::size_t plan_end(const WindowShuffle& shuffle, std::size_t start, std::size_t stop,
                                          std::size_t at_least) noexcept {
    if (start >= stop) return start;
    std::size_t j = shuffle.window_of(start);
    std::size_t end = std::min(stop, shuffle.window_start(j + 1));
    while (end < stop && end - start < at_least) end = std::min(stop, shuffle.window_start(++j + 1));
    return end;
}

// Turns `order`, the window offsets (fill_window_offsets) of positions
// [start, end), into places in the joined reads of the whole stretch, in
// place, and writes the stretch's reads to `plan`. With `joined` false each
// window's reads are joined on their own: starts and places count from the
// window's first read (what serving window by window needs). With `runs`
// false the runs are left empty.
inline void plan_reads(const WindowShuffle& shuffle, std::size_t start, std::size_t end, std::size_t* order,
                       ReadPlan& plan, bool joined_stretch = true, bool runs = true) {
    const std::size_t b = shuffle.block_size();
    const std::size_t n = shuffle.dataset_size();
    plan = {};
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> read_of;  // per slot of the window: its read, or none
    std::vector<std::size_t> used;     // slots read
    std::vector<std::pair<std::size_t, std::size_t>> by_block;  // (block, slot) of each, sorted
    std::vector<std::size_t> counts;   // per read: positions it serves
    std::vector<std::size_t> read_at(runs ? end - start : 0);  // per position: its read
    std::size_t joined = 0;            // samples of the reads so far
    std::size_t position = start;
    plan.read_bounds.push_back(0);
    plan.order_bounds.push_back(0);
    while (position < end) {
        if (!joined_stretch) joined = 0;
        const std::size_t j = shuffle.window_of(position);
        const std::size_t stop = std::min(end, shuffle.window_start(j + 1));
        std::size_t* values = order + (position - start);
        const std::size_t count = stop - position;
        read_of.assign(shuffle.window_blocks(j), none);
        used.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t slot = values[i] / b;
            if (read_of[slot] == none) {
                read_of[slot] = 0;
                used.push_back(slot);
            }
        }
        // Block order: strata are in block order already; the last window's
        // extra slots fall in between.
        by_block.clear();
        for (const std::size_t slot : used) by_block.emplace_back(shuffle.window_block(j, slot), slot);
        std::sort(by_block.begin(), by_block.end());
        for (const auto& [block, slot] : by_block) {
            read_of[slot] = plan.blocks.size();
            const std::size_t length = std::min(b, n - block * b);
            plan.blocks.push_back(block);
            plan.firsts.push_back(block * b);
            plan.lengths.push_back(length);
            plan.starts.push_back(joined);
            joined += length;
        }
        counts.resize(plan.blocks.size(), 0);
        // Only the dataset's last block is short, and it is the largest, so
        // read last in its window: a sample's place is its read's start plus
        // its offset in the block.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t slot = values[i] / b;
            const std::size_t read = read_of[slot];
            values[i] = plan.starts[read] + (values[i] - slot * b);
            if (runs) {
                read_at[position - start + i] = read;
                ++counts[read];
            }
        }
        plan.read_bounds.push_back(plan.blocks.size());
        plan.order_bounds.push_back(stop - start);
        position = stop;
    }
    if (!runs) return;
    // Runs per read: the positions of the stretch grouped by read, each
    // group in serving order.
    plan.run_bounds.resize(plan.blocks.size() + 1);
    plan.run_bounds[0] = 0;
    for (std::size_t r = 0; r < plan.blocks.size(); ++r) plan.run_bounds[r + 1] = plan.run_bounds[r] + counts[r];
    plan.run_offsets.resize(end - start);
    std::vector<std::size_t> next(plan.run_bounds.begin(), plan.run_bounds.end() - 1);
    for (std::size_t i = 0; i < end - start; ++i) {
        const std::size_t r = read_at[i];
        plan.run_offsets[next[r]++] = order[i] - plan.starts[r];
    }
}

}  // namespace rvx::batch
