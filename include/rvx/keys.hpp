// The key tree: every key the library derives, and the one function that
// derives them. A key's children are derive(key, branch) for branches that
// never repeat among the children a path uses, so each network of an order
// has a key of its own.
//
//   seed ─ base(seed) = derive(seed, 0)           the mixed base seed
//          └ epoch(seed, e) = derive(base(seed), e)   an epoch's order key K
//   K ─ block_order(K) = derive(K, 0)               the block-level network;
//     │   a windowed order keys its strata and windows from it:
//     │   ├ stratum(K, s) = derive(block_order(K), 2s)
//     │   └ window(K, j)  = derive(block_order(K), 2j + 1)
//     └ block(K, b) = derive(K, b + 1)              block b's own network
//   network key N ─ round(N, r) = derive(N, r)      its round keys
//
// The strata's and windows' branches meet the block-order network's round
// keys (stratum s is round 2s, window j round 2j + 1): a windowed order
// never walks that network, and a two-level one has neither, so no order
// uses both. A Sampler, given a
// base seed already mixed, keys its epochs sampler_epoch(base, e).
#pragma once

#include <cstdint>

#include "split_mix64.hpp"

namespace rvx::keys {

// The one derivation: a keyed hash that is a bijection of `branch` for a
// fixed `parent`, so distinct branches give distinct children.
[[nodiscard]] constexpr std::uint64_t derive(std::uint64_t parent, std::uint64_t branch) noexcept {
    return SplitMix64::hash(parent, branch);
}

[[nodiscard]] constexpr std::uint64_t base(std::uint64_t seed) noexcept { return derive(seed, 0); }
[[nodiscard]] constexpr std::uint64_t sampler_epoch(std::uint64_t base_seed, std::uint64_t epoch) noexcept {
    return derive(base_seed, epoch);
}
[[nodiscard]] constexpr std::uint64_t epoch(std::uint64_t seed, std::uint64_t epoch) noexcept {
    return sampler_epoch(base(seed), epoch);
}
[[nodiscard]] constexpr std::uint64_t block_order(std::uint64_t order_key) noexcept { return derive(order_key, 0); }
[[nodiscard]] constexpr std::uint64_t block(std::uint64_t order_key, std::uint64_t block_id) noexcept {
    return derive(order_key, block_id + 1);
}
[[nodiscard]] constexpr std::uint64_t stratum(std::uint64_t order_key, std::uint64_t s) noexcept {
    return derive(block_order(order_key), 2 * s);
}
[[nodiscard]] constexpr std::uint64_t window(std::uint64_t order_key, std::uint64_t j) noexcept {
    return derive(block_order(order_key), 2 * j + 1);
}
[[nodiscard]] constexpr std::uint64_t round(std::uint64_t network_key, std::uint64_t r) noexcept {
    return derive(network_key, r);
}

}  // namespace rvx::keys
