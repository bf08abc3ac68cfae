// The windowed order: a permutation with its inverse for every shape, the
// two-level order at a window of one block, stratified windows, and every
// batch path against the per-index one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include <rvx/epoch_key.hpp>
#include <rvx/io_block_shuffle.hpp>
#include <rvx/keys.hpp>
#include <rvx/sampler.hpp>
#include <rvx/window_shuffle.hpp>

#include "batch.hpp"
#include "read_plan.hpp"

namespace {

using rvx::batch::Isa;

// (dataset size, block size, window): short last blocks landing in various
// windows, strata of unequal length, windows as large as the dataset or
// larger, one-item blocks, empty and one-sample datasets.
using Shape = std::tuple<std::size_t, std::size_t, std::size_t>;

class WindowShapes : public testing::TestWithParam<Shape> {};

TEST_P(WindowShapes, IsAPermutationWithItsInverse) {
    const auto [n, b, w] = GetParam();
    for (const std::size_t rounds : {0, 6, 15}) {
        for (const std::uint64_t seed : {0ULL, 7ULL, 0xFFFFFFFFFFFFFFFFULL}) {
            const rvx::WindowShuffle s(n, b, w, seed, rounds);
            std::vector<bool> seen(n, false);
            for (std::size_t p = 0; p < n; ++p) {
                const std::size_t i = s.permute(p);
                ASSERT_LT(i, n);
                ASSERT_FALSE(seen[i]) << "n=" << n << " b=" << b << " w=" << w << " p=" << p;
                seen[i] = true;
                ASSERT_EQ(s.inverse_permute(i), p);
            }
            EXPECT_THROW((void)s.permute(n), std::out_of_range);
            EXPECT_THROW((void)s.inverse_permute(n), std::out_of_range);
        }
    }
}

TEST_P(WindowShapes, WindowsHoldTheirBlocksAndOneBlockOfEveryStratum) {
    const auto [n, b, w] = GetParam();
    const rvx::WindowShuffle s(n, b, w, 3, 6);
    if (n == 0) return;
    const std::size_t strata = s.window();
    const std::size_t windows = s.num_windows();
    const std::size_t blocks = s.num_blocks();
    EXPECT_EQ(s.window_start(0), 0u);
    EXPECT_EQ(s.window_start(windows), n);
    for (std::size_t j = 0; j < windows; ++j) {
        std::vector<std::size_t> window_blocks;
        for (std::size_t slot = 0; slot < s.window_blocks(j); ++slot) window_blocks.push_back(s.window_block(j, slot));
        // The window serves exactly its blocks' samples.
        std::vector<std::size_t> served, expected;
        for (std::size_t p = s.window_start(j); p < s.window_start(j + 1); ++p) served.push_back(s.permute(p));
        for (const std::size_t block : window_blocks) {
            for (std::size_t i = block * b; i < std::min(n, (block + 1) * b); ++i) expected.push_back(i);
        }
        std::sort(served.begin(), served.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(served, expected) << "window " << j;
        if (strata == 1) continue;
        // Slot s < strata comes from stratum s: strata are the even parts
        // [s * blocks / strata, (s + 1) * blocks / strata) of the blocks; the
        // last window's later slots hold the extra blocks of the longer ones.
        const auto stratum = [&](std::size_t block) {
            for (std::size_t s = 0;; ++s) {
                if (block < (s + 1) * blocks / strata) return s;
            }
        };
        for (std::size_t slot = 0; slot < strata; ++slot) EXPECT_EQ(stratum(window_blocks[slot]), slot);
        EXPECT_EQ(window_blocks.size(), j + 1 == windows ? strata + blocks % strata : strata);
        for (std::size_t slot = strata + 1; slot < window_blocks.size(); ++slot) {
            EXPECT_LT(stratum(window_blocks[slot - 1]), stratum(window_blocks[slot]));
            EXPECT_EQ((stratum(window_blocks[slot]) + 1) * blocks / strata - stratum(window_blocks[slot]) * blocks / strata,
                      blocks / strata + 1);
        }
    }
}

// Every batch path, on 1 and 2 threads, against permute(), over the whole
// sequence and over ranges starting and ending inside windows.
TEST_P(WindowShapes, EveryBatchPathMatchesPermute) {
    const auto [n, b, w] = GetParam();
    for (const std::size_t rounds : {0, 1, 6, 15}) {
        const rvx::WindowShuffle s(n, b, w, 11, rounds);
        for (const Isa isa : rvx::batch::all_isas) {
            if (!rvx::batch::supported(isa)) continue;
            for (const unsigned threads : {1u, 2u}) {
                for (const auto& [start, stop] : {std::pair<std::size_t, std::size_t>{0, n},
                                                 {n / 3, n - n / 5}, {n / 2, n / 2 + std::min<std::size_t>(n / 2, 3)}}) {
                    std::vector<std::size_t> out(stop - start + 2, 0xABCDEFu);
                    ASSERT_TRUE(rvx::batch::fill(s, start, stop - start, out.data() + 1, isa, threads));
                    ASSERT_EQ(out.front(), 0xABCDEFu);
                    ASSERT_EQ(out.back(), 0xABCDEFu);
                    for (std::size_t k = start; k < stop; ++k) {
                        ASSERT_EQ(out[k - start + 1], s.permute(k))
                            << rvx::batch::name(isa) << " threads=" << threads << " rounds=" << rounds << " n=" << n
                            << " b=" << b << " w=" << w << " position=" << k;
                    }
                }
            }
        }
    }
}

// A kept order, in a stream of calls of uneven lengths with jumps back and
// forth, writes what permute() gives: nothing it keeps from an earlier call
// leaks into a later one. Its read plans serve each position from the reads
// they list, and list only the blocks that serve a position.
TEST_P(WindowShapes, AKeptOrderStreamsAndPlansWhatPermuteGives) {
    const auto [n, b, w] = GetParam();
    if (n == 0) return;
    const rvx::WindowShuffle s(n, b, w, 5, 15);
    rvx::batch::EpochOrder order(s);
    std::size_t start = 0;
    for (const std::size_t step : {1u, 255u, 256u, 3000u, 7u, 65536u, 40u, 1u, 9999u}) {
        const std::size_t count = std::min(step, n - start);
        std::vector<std::size_t> out(count);
        ASSERT_TRUE(order.fill(start, count, out.data()));
        for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(out[k], s.permute(start + k)) << "position " << start + k;
        start = step % 3 == 0 ? (start * 7 + 13) % n : std::min(n - 1, start + count);
    }
    for (const std::size_t at_least : {1u, 100u, 5000u}) {
        const std::size_t first = n / 3 + 1 < n ? n / 3 + 1 : 0;
        const std::size_t end = rvx::batch::plan_end(s, first, n, at_least);
        std::vector<std::size_t> places(end - first);
        ASSERT_TRUE(order.fill_window_offsets(first, end - first, places.data()));
        rvx::batch::ReadPlan plan;
        rvx::batch::plan_reads(s, first, end, places.data(), plan);
        std::vector<std::size_t> joined;
        for (std::size_t r = 0; r < plan.blocks.size(); ++r) {
            ASSERT_EQ(plan.starts[r], joined.size());
            for (std::size_t i = 0; i < plan.lengths[r]; ++i) joined.push_back(plan.firsts[r] + i);
        }
        std::vector<std::size_t> needed;
        for (std::size_t k = 0; k < places.size(); ++k) {
            ASSERT_EQ(joined[places[k]], s.permute(first + k));
            needed.push_back(s.permute(first + k) / b);
        }
        std::sort(needed.begin(), needed.end());
        needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
        std::vector<std::size_t> read = plan.blocks;
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, needed);
        ASSERT_EQ(plan.run_bounds.back(), places.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WindowShapes,
                         testing::Values(Shape{0, 4, 3}, Shape{1, 4, 3}, Shape{10, 4, 1}, Shape{10, 4, 2},
                                         Shape{10, 4, 3}, Shape{10, 4, 100}, Shape{23, 5, 2}, Shape{37, 3, 4},
                                         Shape{64, 4, 4}, Shape{65, 4, 4}, Shape{100, 1, 7}, Shape{203, 8, 5},
                                         Shape{1000, 16, 9}, Shape{999, 7, 13}, Shape{4099, 4, 256},
                                         Shape{5000, 64, 3}, Shape{200000, 4, 64}, Shape{70001, 16, 1000},
                                         Shape{140000, 4, 100000}, Shape{30000, 64, 40}, Shape{70000, 32, 500}),
                         [](const testing::TestParamInfo<Shape>& info) {
                             return "n" + std::to_string(std::get<0>(info.param)) + "_b" +
                                    std::to_string(std::get<1>(info.param)) + "_w" +
                                    std::to_string(std::get<2>(info.param));
                         });

TEST(WindowShuffle, OneBlockWindowsAreTheTwoLevelOrder) {
    for (const auto& [n, b] : {std::pair<std::size_t, std::size_t>{0, 4}, {1, 4}, {40, 4}, {1001, 16}, {77, 100}}) {
        const rvx::WindowShuffle windows(n, b, 1, 42, 15);
        const rvx::IOBlockShuffle blocks(n, b, 42, 15);
        EXPECT_EQ(windows.num_windows(), blocks.num_blocks());
        std::vector<std::size_t> out(n);
        rvx::batch::fill(windows, 0, n, out.data());
        for (std::size_t p = 0; p < n; ++p) {
            ASSERT_EQ(windows.permute(p), blocks.permute(p));
            ASSERT_EQ(out[p], blocks.permute(p));
            ASSERT_EQ(windows.inverse_permute(p), blocks.inverse_permute(p));
        }
    }
}

TEST(WindowShuffle, RefusesImpossibleShapes) {
    EXPECT_THROW(rvx::WindowShuffle(10, 4, 0, 1), std::invalid_argument);
    EXPECT_THROW(rvx::WindowShuffle(10, 0, 2, 1), std::invalid_argument);
    EXPECT_THROW(rvx::WindowShuffle(10, 4, 2, 1, rvx::FeistelPermutation::max_rounds + 1), std::invalid_argument);
}

// The rvx package's RVXShuffle(40, seed=42) (blocks of 4, 15 rounds) in
// epochs 0 and 3, reproduced from the core alone.
TEST(EpochKey, ReproducesThePackagesEpochOrders) {
    const std::vector<std::size_t> epoch0 = {3,  2,  0,  1,  28, 30, 31, 29, 32, 35, 33, 34, 20, 22,
                                             21, 23, 19, 17, 18, 16, 24, 27, 26, 25, 11, 10, 8,  9,
                                             5,  7,  4,  6,  39, 36, 37, 38, 13, 14, 12, 15};
    const std::vector<std::size_t> epoch3 = {33, 35, 32, 34, 28, 31, 29, 30, 4,  5,  7,  6,  8,  11,
                                             10, 9,  3,  0,  1,  2,  27, 24, 26, 25, 12, 14, 13, 15,
                                             16, 18, 17, 19, 22, 20, 23, 21, 36, 38, 37, 39};
    for (const auto& [epoch, expected] : {std::pair{0u, epoch0}, std::pair{3u, epoch3}}) {
        const rvx::IOBlockShuffle order(40, 4, rvx::epoch_key(42, epoch), 15);
        for (std::size_t p = 0; p < 40; ++p) EXPECT_EQ(order.permute(p), expected[p]) << "epoch " << epoch;
    }
}

// A Sampler given the base key keys::base(seed) serves, after set_epoch(e),
// the order that the package keys keys::epoch(seed, e): the two epoch rules
// are one.
TEST(Keys, TheSamplersEpochRuleIsThePackages) {
    for (const std::uint64_t seed : {0ULL, 42ULL, ~0ULL}) {
        rvx::Sampler sampler(300, 16, rvx::keys::base(seed), 9);
        for (const std::size_t epoch : {0u, 1u, 7u}) {
            sampler.set_epoch(epoch);
            const rvx::IOBlockShuffle order(300, 16, rvx::keys::epoch(seed, epoch), 9);
            for (std::size_t p = 0; p < 300; ++p) ASSERT_EQ(sampler[p], order.permute(p));
        }
    }
}

}  // namespace
