// The key of an epoch's order: the rule by which a training run's base seed
// and epoch number select the order that epoch serves.
#pragma once

#include <cstdint>

#include "keys.hpp"

namespace rvx {

// The base seed is mixed once, so that close seeds (42 and 43) give
// unrelated orders, and each epoch mixes in its number: what Sampler does
// for a base seed of hash(seed, 0). Every epoch order of the rvx package is
// keyed with it, so a C++ program reproduces one from (seed, epoch) alone.
[[nodiscard]] constexpr std::uint64_t epoch_key(std::uint64_t seed, std::uint64_t epoch) noexcept {
    return keys::epoch(seed, epoch);
}

}  // namespace rvx
