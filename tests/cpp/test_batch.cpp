// Every batch code path available on this machine against the per-index path.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <rvx/io_block_shuffle.hpp>

#include "batch.hpp"

namespace {

using rvx::batch::Isa;

struct Path {
    Isa isa;
    unsigned threads;
};

// Every variant listed, on each of `threads`: a variant is tested as soon as it is listed.
std::vector<Path> every_variant_on(std::initializer_list<unsigned> threads) {
    std::vector<Path> paths;
    for (const unsigned t : threads) {
        for (const Isa isa : rvx::batch::all_isas) paths.push_back({isa, t});
    }
    return paths;
}

std::string path_name(const testing::TestParamInfo<Path>& info) {
    return std::string(rvx::batch::name(info.param.isa)) + "_threads" + std::to_string(info.param.threads);
}

// Fills [start, start + count) through the path under test, with a guard
// word on each side to catch writes outside the requested range.
void expect_matches(const rvx::IOBlockShuffle& s, std::size_t start, std::size_t count, Path path) {
    constexpr std::size_t guard = 0xDEADBEEFCAFEF00DULL;
    std::vector<std::size_t> out(count + 2, guard);
    rvx::batch::fill(s, start, count, out.data() + 1, path.isa, path.threads);
    ASSERT_EQ(out.front(), guard);
    ASSERT_EQ(out.back(), guard);
    for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(out[k + 1], s.permute(start + k))
            << "n=" << s.dataset_size() << " b=" << s.block_size() << " seed=" << s.seed()
            << " rounds=" << s.rounds() << " start=" << start << " k=" << k;
    }
}

class BatchPath : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!rvx::batch::supported(GetParam().isa)) GTEST_SKIP() << rvx::batch::name(GetParam().isa) << " not on this CPU";
    }
};

TEST_P(BatchPath, RandomParametersRaggedBlocksUnalignedStarts) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 1 + rng() % 5000;
        const std::size_t b = 1 + rng() % (trial % 3 == 0 ? 8 : 700);
        const rvx::IOBlockShuffle s(n, b, rng(), rng() % 16);
        const std::size_t start = rng() % n;
        const std::size_t count = rng() % (n - start + 1);
        expect_matches(s, start, count, GetParam());
    }
}

TEST_P(BatchPath, BlockSizesWithAndWithoutCycleWalking) {
    for (const std::size_t b : {1000U, 1024U, 4096U, 4097U, 100000U}) {
        const rvx::IOBlockShuffle s(3 * b + b / 3, b, 42);
        expect_matches(s, 0, s.dataset_size(), GetParam());
        expect_matches(s, b / 2 + 3, b + 17, GetParam());
    }
}

// Round counts around the old limit of eight held keys, the usual range and
// the maximum, each through both ways of evaluating a round: tables (whole
// runs of a block at least as long as one table) and hashing (runs shorter
// than a table, and at 1024 rounds blocks whose tables would not fit the
// cache). Small blocks also take the block-level network through its tables.
class BatchRounds : public testing::TestWithParam<std::tuple<Path, std::size_t>> {
protected:
    void SetUp() override {
        const Isa isa = std::get<0>(GetParam()).isa;
        if (!rvx::batch::supported(isa)) GTEST_SKIP() << rvx::batch::name(isa) << " not on this CPU";
    }
};

TEST_P(BatchRounds, EveryBlockShapeMatchesThePerIndexPath) {
    const auto [path, rounds] = GetParam();
    const auto check = [path = path](const rvx::IOBlockShuffle& s, std::size_t start, std::size_t count) {
        expect_matches(s, start, count, path);
    };
    // Blocks of 1 to 3 items; of 4 and 16 (one pass per walk: 2^(2 half_bits)
    // is the block); ragged ones with cycle walking, with tables in registers
    // (1000) and beyond them (4097, halves of 7 bits; 70000, 9 bits).
    for (const std::size_t b : {1U, 3U, 4U, 16U, 1000U, 4097U, 70000U}) {
        const std::size_t n = b < 100 ? 5000 + b : b + b / 3 + 1;
        const rvx::IOBlockShuffle s(n, b, 1234 + b, rounds);
        if (b > 10000 && rounds > 100) {
            check(s, b - 1000, 2000);  // tables too large for the cache: a span across two blocks is enough
            continue;
        }
        check(s, 0, n);
        check(s, b / 2 + 1, std::min<std::size_t>(n - b / 2 - 1, b + 5));  // partial runs at both ends
        if (b > 16) check(s, b + 3, 9);                                    // shorter than any table
    }
}

// Two rounds each side of every table width the kernels treat apart.
INSTANTIATE_TEST_SUITE_P(
    AllPathsAndRounds, BatchRounds,
    testing::Combine(testing::ValuesIn(every_variant_on({1, 2})), testing::Values(0, 1, 6, 7, 11, 12, 13, 24, 1024)),
    [](const testing::TestParamInfo<std::tuple<Path, std::size_t>>& info) {
        const Path path = std::get<0>(info.param);
        return std::string(rvx::batch::name(path.isa)) + "_threads" + std::to_string(path.threads) + "_rounds" +
               std::to_string(std::get<1>(info.param));
    });

// The entry point without a variant, as a caller with its own threads uses
// it: several fills at once, each with its own round count, from threads
// other than the main one, each with the result of the per-index path.
TEST(BatchThreads, ConcurrentFillsWithDifferentRoundsAgree) {
    const std::size_t rounds[] = {0, 6, 12, 24, 1024, 7};
    std::vector<std::vector<std::size_t>> outs(std::size(rounds));
    std::vector<rvx::IOBlockShuffle> shuffles;
    for (const std::size_t r : rounds) shuffles.emplace_back(300'007, r == 1024 ? 64 : 1000, 99, r);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        outs[i].resize(shuffles[i].dataset_size());
        threads.emplace_back([&, i] { rvx::batch::fill(shuffles[i], 0, outs[i].size(), outs[i].data()); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        for (std::size_t p = 0; p < outs[i].size(); p += 7) {
            ASSERT_EQ(outs[i][p], shuffles[i].permute(p)) << "rounds=" << rounds[i] << " p=" << p;
        }
    }
}

TEST_P(BatchPath, LargeRequestsSplitAcrossThreads) {
    const rvx::IOBlockShuffle s(1'000'003, 1000, 5);
    expect_matches(s, 12345, 700'001, GetParam());
}

TEST_P(BatchPath, HugeDatasetsFarFromTheStart) {
    const std::size_t n = (std::size_t{1} << 40) + 12345;
    const rvx::IOBlockShuffle s(n, 65536, 77);
    expect_matches(s, n - 100000, 100000, GetParam());
    expect_matches(s, (std::size_t{1} << 39) + 5, 3000, GetParam());
}

// A stop check that answers true on its `stop_at`-th call.
struct CountingCheck {
    int calls = 0;
    int stop_at = 0;
    rvx::batch::StopCheck check() {
        return {[](void* self) {
                    auto& c = *static_cast<CountingCheck*>(self);
                    return ++c.calls == c.stop_at;
                },
                this};
    }
};

TEST_P(BatchPath, StopCheckEndsTheFillEarlyLeavingOnlyCorrectValues) {
    const rvx::IOBlockShuffle s(3'000'017, 1000, 9);
    constexpr std::size_t guard = 0xDEADBEEFCAFEF00DULL;
    const std::size_t count = s.dataset_size() - 5;
    std::vector<std::size_t> out(count, guard);
    CountingCheck counter{0, 3};
    const bool finished =
        rvx::batch::fill(s, 5, count, out.data(), GetParam().isa, GetParam().threads, counter.check());
    // Only workers that took every chunk before the third check let the fill finish.
    EXPECT_EQ(finished, counter.calls < 3);
    if (GetParam().threads == 1) {
        EXPECT_FALSE(finished);
    }
    std::size_t written = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (out[k] == guard) continue;
        ++written;
        ASSERT_EQ(out[k], s.permute(5 + k)) << "k=" << k;
    }
    EXPECT_GT(written, 0U);
    if (GetParam().threads == 1) {
        // Alone, the calling thread fills in order and stops between chunks.
        EXPECT_LT(written, count);
        for (std::size_t k = 0; k < written; ++k) ASSERT_NE(out[k], guard) << "k=" << k;
    }
}

TEST_P(BatchPath, AStopCheckThatNeverStopsChangesNothing) {
    const rvx::IOBlockShuffle s(1'000'003, 4097, 21);
    std::vector<std::size_t> with_check(s.dataset_size()), without(s.dataset_size());
    CountingCheck counter{0, -1};
    EXPECT_TRUE(rvx::batch::fill(s, 0, s.dataset_size(), with_check.data(), GetParam().isa, GetParam().threads,
                                 counter.check()));
    EXPECT_TRUE(rvx::batch::fill(s, 0, s.dataset_size(), without.data(), GetParam().isa, GetParam().threads));
    EXPECT_EQ(with_check, without);
    EXPECT_GE(counter.calls, 2);  // asked between chunks, not once for the whole fill
    for (std::size_t p = 0; p < s.dataset_size(); p += 997) ASSERT_EQ(with_check[p], s.permute(p));
}

INSTANTIATE_TEST_SUITE_P(AllPaths, BatchPath,
                         testing::ValuesIn([] {
                             std::vector<Path> paths = every_variant_on({1, 2});
                             paths.push_back({Isa::avx2, 3});  // an odd thread count too
                             return paths;
                         }()),
                         path_name);

}  // namespace
