// The runs of a block shuffle's sequence against permute(), position by position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include <rvx/io_block_shuffle.hpp>

#include "block_runs.hpp"

namespace {

using rvx::batch::BlockRun;

// (dataset size, block size): a short last block, whole blocks, one block,
// blocks of one item, a power-of-two size.
class BlockRuns : public testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(BlockRuns, EveryRangeIsCutIntoWholeRunsOfOneBlock) {
    const auto [n, b] = GetParam();
    for (const std::size_t rounds : {0, 6, 12}) {
        const rvx::IOBlockShuffle s(n, b, 99, rounds);
        for (std::size_t start = 0; start <= n; ++start) {
            for (std::size_t stop = start; stop <= n; ++stop) {
                std::vector<BlockRun> runs;
                ASSERT_EQ(rvx::batch::block_runs(s, start, stop, stop - start, runs), stop);
                std::size_t position = start;
                for (std::size_t r = 0; r < runs.size(); ++r) {
                    ASSERT_GT(runs[r].length, 0u);
                    if (r > 0) ASSERT_NE(runs[r].block, runs[r - 1].block);
                    for (std::size_t k = 0; k < runs[r].length; ++k, ++position) {
                        ASSERT_EQ(s.permute(position) / b, runs[r].block) << "position " << position;
                    }
                }
                ASSERT_EQ(position, stop);
            }
        }
    }
}

TEST_P(BlockRuns, StopsAtTheFirstRunThatReachesAtLeast) {
    const auto [n, b] = GetParam();
    const rvx::IOBlockShuffle s(n, b, 5, 6);
    for (std::size_t at_least = 0; at_least <= n + 1; ++at_least) {
        std::vector<BlockRun> runs;
        const std::size_t end = rvx::batch::block_runs(s, 0, n, at_least, runs);
        std::size_t before_last = 0;
        for (std::size_t r = 0; r + 1 < runs.size(); ++r) before_last += runs[r].length;
        if (end < n) {
            EXPECT_GE(end, at_least);
            EXPECT_LT(before_last, std::max<std::size_t>(at_least, 1));
        }
        EXPECT_EQ(end, before_last + (runs.empty() ? 0 : runs.back().length));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockRuns,
                         testing::Values(std::make_tuple(23, 5), std::make_tuple(20, 5), std::make_tuple(7, 7),
                                         std::make_tuple(9, 1), std::make_tuple(35, 8), std::make_tuple(0, 4)));

}  // namespace
