// SplitMix64: the mixing function every key of the library is derived from,
// the keyed hash built on it, and the small generator that shares its constants.
#pragma once

#include <cstdint>

namespace rvx {

// Increment of the SplitMix64 generator and the offset added inside `hash`.
inline constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ULL;

// The multipliers of mix64, named for the SIMD kernels, which compute it lane by lane.
inline constexpr std::uint64_t MIX64_MULTIPLIER_1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t MIX64_MULTIPLIER_2 = 0x94D049BB133111EBULL;

// SplitMix64's output function: a bijection of the 64-bit values with mix64(0) == 0.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * MIX64_MULTIPLIER_1;
    z = (z ^ (z >> 27)) * MIX64_MULTIPLIER_2;
    return z ^ (z >> 31);
}

class SplitMix64 {
public:
    explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    // Advances the state and returns the mix of the new state, so the first
    // value of a generator seeded with s equals hash(s, 0).
    constexpr std::uint64_t next() noexcept {
        state_ += GOLDEN_GAMMA;
        return mix64(state_);
    }

    // Depends on key XOR data alone; for a fixed key it is a bijection of data.
    [[nodiscard]] static constexpr std::uint64_t hash(std::uint64_t key, std::uint64_t data) noexcept {
        return mix64((key ^ data) + GOLDEN_GAMMA);
    }

    [[nodiscard]] static constexpr std::uint64_t derive_key(std::uint64_t base_key,
                                                            std::uint64_t data) noexcept {
        return hash(base_key, data);
    }

private:
    std::uint64_t state_;
};

}  // namespace rvx
