// The header-only core on its own, without Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <rvx/rvx.hpp>

namespace {

std::vector<std::size_t> first_positions(const rvx::IOBlockShuffle& s) {
    std::vector<std::size_t> out;
    for (std::size_t p = 0; p < s.dataset_size(); ++p) out.push_back(s.permute(p));
    return out;
}

// The installed headers' interface is what the README documents: the batch
// kernels read the networks' shape and the orders' geometry through small
// const views, and the unchecked walks stay private to the orders.
// (A member that is private, or gone, fails these requirements alike.)
template <class T>
concept PublicPermute = requires(const T& p) { p.permute(std::size_t{}); };
template <class T>
concept PublicWalks = requires(const T& p) {
    p.permute_unchecked(std::size_t{});
} || requires(const T& p) { p.encrypt(std::uint64_t{}); } || requires(const T& p) { p.decrypt(std::uint64_t{}); };
static_assert(PublicPermute<rvx::FeistelPermutation> && PublicPermute<rvx::IOBlockShuffle>);
static_assert(!PublicWalks<rvx::FeistelPermutation> && !PublicWalks<rvx::IOBlockShuffle>);

TEST(SplitMix64, ReferenceSequenceForSeedZero) {
    rvx::SplitMix64 g(0);
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
    EXPECT_EQ(rvx::SplitMix64::hash(0, 0), 0xE220A8397B1DCDAFULL);
    static_assert(rvx::SplitMix64::hash(0x61C8864680B583EBULL, 0) == 0);
}

TEST(FeistelPermutation, KnownVectors) {
    const rvx::FeistelPermutation p(42, 10, 6);
    const std::vector<std::size_t> forward{1, 3, 6, 4, 2, 9, 8, 0, 7, 5};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(p.permute(i), forward[i]);
        EXPECT_EQ(p.inverse_permute(forward[i]), i);
    }
    EXPECT_THROW((void)p.permute(10), std::out_of_range);
    EXPECT_THROW((void)rvx::FeistelPermutation(1, 0).permute(0), std::out_of_range);
}

TEST(FeistelPermutation, HalfBitsFollowExactBitLength) {
    EXPECT_EQ(rvx::FeistelPermutation(1, 1025).half_bits(), 6U);
    EXPECT_EQ(rvx::FeistelPermutation(1, (std::size_t{1} << 50) + 1).half_bits(), 26U);
    EXPECT_EQ(rvx::FeistelPermutation(1, ~std::size_t{0}).half_bits(), 32U);
}

// Every constructor that takes a round count refuses one above the limit
// before any walk, and still takes the limit itself.
TEST(Rounds, AboveTheLimitIsRefusedAtConstruction) {
    constexpr std::size_t limit = rvx::FeistelPermutation::max_rounds;
    static_assert(limit == 1024);
    for (const std::size_t rounds : {limit + 1, std::size_t{1} << 40, std::size_t{1} << 62, ~std::size_t{0}}) {
        EXPECT_THROW(rvx::FeistelPermutation(1, 10, rounds), std::invalid_argument);
        EXPECT_THROW(rvx::SimpleShuffle(10, 1, rounds), std::invalid_argument);
        EXPECT_THROW(rvx::IOBlockShuffle(1'000'000, 4, 1, rounds), std::invalid_argument);
        EXPECT_THROW(rvx::Sampler(10, 4, 42, rounds), std::invalid_argument);
    }
    try {
        (void)rvx::Sampler(10, 4, 42, limit + 1);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "rounds must be at most 1024");
    }
    const rvx::FeistelPermutation p(3, 1000, limit);
    std::vector<std::size_t> seen(1000);
    for (std::size_t i = 0; i < 1000; ++i) seen[i] = p.permute(i);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(p.inverse_permute(seen[i]), i);
    rvx::Sampler sampler(1'000'000, 1000, 42, limit);
    sampler.set_epoch(3);
    EXPECT_EQ(sampler[5], rvx::IOBlockShuffle(1'000'000, 1000, rvx::SplitMix64::hash(42, 3), limit).permute(5));
}

TEST(FeistelPermutation, ManyRoundsUseDerivedKeysBeyondTheCache) {
    const rvx::FeistelPermutation p(9, 1000, 20);
    std::vector<std::size_t> seen(1000);
    for (std::size_t i = 0; i < 1000; ++i) seen[i] = p.permute(i);
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(p.inverse_permute(p.permute(i)), i);
}

TEST(IOBlockShuffle, EveryEpochIsAPermutationAndInverts) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = rng() % 3000;
        const std::size_t b = 1 + rng() % 300;
        const rvx::IOBlockShuffle s(n, b, rng(), rng() % 8);
        auto seq = first_positions(s);
        for (std::size_t p = 0; p < n; ++p) ASSERT_EQ(s.inverse_permute(seq[p]), p);
        std::sort(seq.begin(), seq.end());
        std::vector<std::size_t> expected(n);
        std::iota(expected.begin(), expected.end(), 0);
        ASSERT_EQ(seq, expected);
    }
}

TEST(IOBlockShuffle, KnownVectorsAndErrors) {
    const rvx::IOBlockShuffle s(10, 4, 42);
    EXPECT_EQ(first_positions(s), (std::vector<std::size_t>{8, 9, 2, 3, 0, 1, 4, 5, 6, 7}));
    EXPECT_EQ(s.get_block_order(), (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_THROW((void)s.permute(10), std::out_of_range);
    EXPECT_THROW((void)s.get_block_to_load(3), std::out_of_range);
    EXPECT_THROW((void)s.get_item_offset(2, 2), std::out_of_range);
    EXPECT_THROW(rvx::IOBlockShuffle(10, 0, 42), std::invalid_argument);
}

TEST(Sampler, EpochsFollowTheHashedSeed) {
    rvx::Sampler s(1000, 64, 7);
    s.set_epoch(5);
    const rvx::IOBlockShuffle expected(1000, 64, rvx::SplitMix64::hash(7, 5));
    for (std::size_t p = 0; p < 1000; ++p) ASSERT_EQ(s[p], expected.permute(p));
    EXPECT_EQ(s.epoch(), 5U);
    EXPECT_EQ(s.seed(), 7U);
}

}  // namespace
