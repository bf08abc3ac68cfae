#include <cstdint>

#include "kernels.hpp"

namespace rvx::batch::kernels {
namespace {

// Independent walks advanced in lockstep: one walk alone waits on its chain
// of dependent multiplies, several keep the multiplier busy.
constexpr int lanes = 4;

void encrypt_lanes(const FeistelPermutation& perm, std::uint64_t (&x)[lanes]) noexcept {
    const std::uint64_t mask = perm.half_mask();
    const std::uint32_t half_bits = perm.half_bits();
    std::uint64_t left[lanes], right[lanes];
#pragma GCC unroll 4
    for (int l = 0; l < lanes; ++l) {
        right[l] = x[l] & mask;
        left[l] = x[l] >> half_bits;
    }
    for (std::size_t r = 0; r < perm.rounds(); ++r) {
        const std::uint64_t key = perm.round_key(r);
#pragma GCC unroll 4
        for (int l = 0; l < lanes; ++l) {
            const std::uint64_t next_right = (left[l] ^ SplitMix64::hash(key, right[l])) & mask;
            left[l] = right[l];
            right[l] = next_right;
        }
    }
#pragma GCC unroll 4
    for (int l = 0; l < lanes; ++l) x[l] = (left[l] << half_bits) | right[l];
}

}  // namespace

void permute_run_scalar(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept {
    // Each lane carries one offset's walk; a lane whose walk lands in the
    // domain writes its result and takes the next offset.
    std::uint64_t x[lanes] = {};
    std::size_t slot[lanes] = {};
    bool active[lanes] = {};
    int live = 0;
    std::size_t next = 0;
    for (; live < lanes && next < count; ++live, ++next) {
        x[live] = first + next;
        slot[live] = next;
        active[live] = true;
    }
    const std::uint64_t domain = perm.size();
    while (live > 0) {
        encrypt_lanes(perm, x);
        for (int l = 0; l < lanes; ++l) {
            if (!active[l] || x[l] >= domain) continue;
            out[slot[l]] = base + x[l];
            if (next < count) {
                x[l] = first + next;
                slot[l] = next++;
            } else {
                active[l] = false;
                --live;
            }
        }
    }
}

}  // namespace rvx::batch::kernels
