// AVX2 and AVX-512 kernels. They are compiled with function-level target
// attributes and only called after a run-time CPU check, so the module built
// from this file still runs on any x86-64.
#include "kernels.hpp"

#ifdef RVX_HAVE_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace rvx::batch::kernels {
namespace {

using Keys = std::array<std::uint64_t, FeistelPermutation::cached_rounds>;

Keys round_keys(const FeistelPermutation& perm) noexcept {
    Keys keys{};
    for (std::size_t r = 0; r < perm.rounds(); ++r) keys[r] = perm.round_key(r);
    return keys;
}

// Whether every value of the network's range lies in the domain, so that no
// walk takes a second pass (block sizes that are powers of four).
bool covers_range(const FeistelPermutation& perm) noexcept {
    return 2 * perm.half_bits() < 64 && (std::uint64_t{1} << (2 * perm.half_bits())) == perm.size();
}

// ---------------------------------------------------------------- AVX-512

#define RVX_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,bmi2,popcnt")))

RVX_AVX512 inline __m512i mix64_512(__m512i z) noexcept {
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), _mm512_set1_epi64(0xBF58476D1CE4E5B9LL));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), _mm512_set1_epi64(0x94D049BB133111EBLL));
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

RVX_AVX512 inline __m512i encrypt_512(__m512i x, const Keys& keys, std::size_t rounds, __m512i mask,
                                      __m128i half_bits) noexcept {
    const __m512i gamma = _mm512_set1_epi64(static_cast<long long>(GOLDEN_GAMMA));
    __m512i right = _mm512_and_si512(x, mask);
    __m512i left = _mm512_srl_epi64(x, half_bits);
    for (std::size_t r = 0; r < rounds; ++r) {
        const __m512i key = _mm512_set1_epi64(static_cast<long long>(keys[r]));
        const __m512i f = mix64_512(_mm512_add_epi64(_mm512_xor_si512(key, right), gamma));
        const __m512i next_right = _mm512_and_si512(_mm512_xor_si512(left, f), mask);
        left = right;
        right = next_right;
    }
    return _mm512_or_si512(_mm512_sll_epi64(left, half_bits), right);
}

// Keeps the first `n` set bits of `bits`.
RVX_AVX512 inline __mmask8 first_bits(__mmask8 bits, std::size_t n) noexcept {
    return static_cast<__mmask8>(_pdep_u32(n >= 8 ? 0xFFU : (1U << n) - 1, bits));
}

}  // namespace

RVX_AVX512 void permute_run_avx512(const FeistelPermutation& perm, std::size_t first, std::size_t count,
                                   std::size_t base, std::size_t* out) noexcept {
    const Keys keys = round_keys(perm);
    const std::size_t rounds = perm.rounds();
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(perm.half_mask()));
    const __m128i half_bits = _mm_cvtsi32_si128(static_cast<int>(perm.half_bits()));
    const __m512i domain = _mm512_set1_epi64(static_cast<long long>(perm.size()));
    const __m512i base_v = _mm512_set1_epi64(static_cast<long long>(base));
    const __m512i lane = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);

    if (covers_range(perm)) {
        // One pass per offset: straight loads of consecutive offsets, straight stores.
        std::size_t k = 0;
        for (; k + 8 <= count; k += 8) {
            const __m512i x = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first + k)), lane);
            _mm512_storeu_si512(out + k, _mm512_add_epi64(base_v, encrypt_512(x, keys, rounds, mask, half_bits)));
        }
        if (k < count) {
            const __mmask8 tail = static_cast<__mmask8>((1U << (count - k)) - 1);
            const __m512i x = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first + k)), lane);
            _mm512_mask_storeu_epi64(out + k, tail,
                                     _mm512_add_epi64(base_v, encrypt_512(x, keys, rounds, mask, half_bits)));
        }
        return;
    }

    // Cycle walking with lane refill: each lane carries one offset's walk and
    // the output slot it belongs to; a lane whose walk lands in the domain
    // writes its result and takes the next offset at once, so a long walk
    // never holds up the other lanes.
    std::size_t next = 0;  // next slot not yet handed to a lane
    __mmask8 active = first_bits(0xFF, count);
    __m512i slot = lane;
    next = static_cast<std::size_t>(_mm_popcnt_u32(active));
    __m512i x = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first)), slot);
    while (active) {
        x = encrypt_512(x, keys, rounds, mask, half_bits);
        const __mmask8 done = _mm512_mask_cmplt_epu64_mask(active, x, domain);
        if (!done) continue;
        _mm512_mask_i64scatter_epi64(out, done, slot, _mm512_add_epi64(base_v, x), 8);
        const __mmask8 refill = first_bits(done, count - next);
        // Expand hands consecutive new slots to the refilled lanes in lane order.
        slot = _mm512_mask_expand_epi64(
            slot, refill, _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(next)), lane));
        x = _mm512_mask_add_epi64(x, refill, _mm512_set1_epi64(static_cast<long long>(first)), slot);
        next += static_cast<std::size_t>(_mm_popcnt_u32(refill));
        active = static_cast<__mmask8>((active & ~done) | refill);
    }
}

// ---------------------------------------------------------------- AVX2

#define RVX_AVX2 __attribute__((target("avx2")))

namespace {

// 64-bit low multiply by a constant from three 32-bit multiplies (AVX2 has no vpmullq).
RVX_AVX2 inline __m256i mullo_256(__m256i a, __m256i c, __m256i c_high) noexcept {
    const __m256i low = _mm256_mul_epu32(a, c);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c), _mm256_mul_epu32(a, c_high));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

struct Mix256 {
    __m256i c1, c1_high, c2, c2_high, gamma;
};

RVX_AVX2 inline Mix256 mix_constants_256() noexcept {
    constexpr std::uint64_t c1 = 0xBF58476D1CE4E5B9ULL;
    constexpr std::uint64_t c2 = 0x94D049BB133111EBULL;
    return {_mm256_set1_epi64x(static_cast<long long>(c1)), _mm256_set1_epi64x(static_cast<long long>(c1 >> 32)),
            _mm256_set1_epi64x(static_cast<long long>(c2)), _mm256_set1_epi64x(static_cast<long long>(c2 >> 32)),
            _mm256_set1_epi64x(static_cast<long long>(GOLDEN_GAMMA))};
}

RVX_AVX2 inline __m256i encrypt_256(__m256i x, const Keys& keys, std::size_t rounds, __m256i mask, __m128i half_bits,
                                    const Mix256& c) noexcept {
    __m256i right = _mm256_and_si256(x, mask);
    __m256i left = _mm256_srl_epi64(x, half_bits);
    for (std::size_t r = 0; r < rounds; ++r) {
        __m256i z = _mm256_add_epi64(_mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(keys[r])), right),
                                     c.gamma);
        z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), c.c1, c.c1_high);
        z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), c.c2, c.c2_high);
        z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
        const __m256i next_right = _mm256_and_si256(_mm256_xor_si256(left, z), mask);
        left = right;
        right = next_right;
    }
    return _mm256_or_si256(_mm256_sll_epi64(left, half_bits), right);
}

}  // namespace

RVX_AVX2 void permute_run_avx2(const FeistelPermutation& perm, std::size_t first, std::size_t count,
                               std::size_t base, std::size_t* out) noexcept {
    const Keys keys = round_keys(perm);
    const std::size_t rounds = perm.rounds();
    const Mix256 c = mix_constants_256();
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(perm.half_mask()));
    const __m128i half_bits = _mm_cvtsi32_si128(static_cast<int>(perm.half_bits()));
    const __m256i base_v = _mm256_set1_epi64x(static_cast<long long>(base));
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);

    if (covers_range(perm)) {
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const __m256i x = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(first + k)), lane);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                                _mm256_add_epi64(base_v, encrypt_256(x, keys, rounds, mask, half_bits, c)));
        }
        for (; k < count; ++k) out[k] = base + perm.permute_unchecked(first + k);
        return;
    }

    // Cycle walking with lane refill, through a small lane table: AVX2 has no
    // expand or scatter, and finished lanes are rare enough per pass that the
    // round trip costs little.
    alignas(32) std::uint64_t xs[4] = {};
    std::size_t slots[4] = {};
    unsigned active = 0;
    std::size_t next = 0;
    for (unsigned l = 0; l < 4 && next < count; ++l, ++next) {
        xs[l] = first + next;
        slots[l] = next;
        active |= 1U << l;
    }
    const __m256i domain_flipped = _mm256_set1_epi64x(static_cast<long long>(perm.size() ^ (1ULL << 63)));
    const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(1ULL << 63));
    __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(xs));
    while (active) {
        x = encrypt_256(x, keys, rounds, mask, half_bits, c);
        // Unsigned x < domain, through a signed compare with both sign bits flipped.
        const __m256i below = _mm256_cmpgt_epi64(domain_flipped, _mm256_xor_si256(x, sign));
        const unsigned done = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(below))) & active;
        if (!done) continue;
        _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
        for (unsigned l = 0; l < 4; ++l) {
            if (!(done & (1U << l))) continue;
            out[slots[l]] = base + xs[l];
            if (next < count) {
                xs[l] = first + next;
                slots[l] = next++;
            } else {
                active &= ~(1U << l);
            }
        }
        x = _mm256_load_si256(reinterpret_cast<const __m256i*>(xs));
    }
}

}  // namespace rvx::batch::kernels

#endif
