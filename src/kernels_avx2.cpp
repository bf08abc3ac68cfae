// The AVX2 variant. Its kernels are compiled with function-level target
// attributes and only called after a run-time CPU check, so the module built
// from this file still runs on any x86-64.
//
// A pass of the network is a chain of dependent multiplies, so one vector
// alone waits on latency; each kernel keeps several independent vectors in
// flight and interleaves their rounds.
#include <rvx/feistel_round.hpp>

#include "kernels.hpp"
#include "table_walks.hpp"

#ifdef RVX_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace rvx::batch::kernels {

#define RVX_AVX2 __attribute__((target(RVX_AVX2_TARGET)))

namespace {

// One pass of the network for a single value, for the odd tail of a vector loop.
std::uint64_t encrypt_one(const Network& net, std::uint64_t x) noexcept {
    return detail::feistel_pass([&net](std::size_t r) { return net.keys[r]; }, net.rounds, x, net.half_bits, net.mask);
}

constexpr int groups_256 = 3;  // vectors of 4 lanes in flight; more would spill

RVX_AVX2 inline __m256i set1_256(std::uint64_t v) noexcept { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// 64-bit low multiply by a constant from three 32-bit multiplies (AVX2 has no vpmullq).
RVX_AVX2 inline __m256i mullo_256(__m256i a, __m256i c, __m256i c_high) noexcept {
    const __m256i low = _mm256_mul_epu32(a, c);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c), _mm256_mul_epu32(a, c_high));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// hash(key, v) for four lanes: SplitMix64::hash, lane by lane.
RVX_AVX2 inline __m256i hash_256(__m256i key, __m256i v) noexcept {
    __m256i z = _mm256_add_epi64(_mm256_xor_si256(key, v), set1_256(GOLDEN_GAMMA));
    z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), set1_256(MIX64_MULTIPLIER_1),
                  set1_256(MIX64_MULTIPLIER_1 >> 32));
    z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), set1_256(MIX64_MULTIPLIER_2),
                  set1_256(MIX64_MULTIPLIER_2 >> 32));
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

struct Network256 {
    const std::uint64_t* keys;
    std::size_t rounds;
    __m256i mask;
    __m128i half_bits;
};

template <int G>
RVX_AVX2 inline void encrypt_256(__m256i (&x)[G], const Network256& net) noexcept {
    __m256i left[G], right[G];
    RVX_UNROLL for (int g = 0; g < G; ++g) {
        right[g] = _mm256_and_si256(x[g], net.mask);
        left[g] = _mm256_srl_epi64(x[g], net.half_bits);
    }
    for (std::size_t r = 0; r < net.rounds; ++r) {
        const __m256i key = set1_256(net.keys[r]);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            const __m256i f = hash_256(key, right[g]);
            const __m256i next_right = _mm256_and_si256(_mm256_xor_si256(left[g], f), net.mask);
            left[g] = right[g];
            right[g] = next_right;
        }
    }
    RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm256_or_si256(_mm256_sll_epi64(left[g], net.half_bits), right[g]);
}

}  // namespace

RVX_AVX2 void Avx2::run(const Network& network, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept {
    constexpr int G = groups_256;
    const Network256 net{network.keys, network.rounds, set1_256(network.mask),
                         _mm_cvtsi32_si128(static_cast<int>(network.half_bits))};
    const __m256i base_v = set1_256(base);
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);

    if (covers_range(network.half_bits, network.domain)) {
        std::size_t k = 0;
        for (; k + 4 * G <= count; k += 4 * G) {
            __m256i x[G];
            RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm256_add_epi64(set1_256(first + k + 4 * g), lane);
            encrypt_256<G>(x, net);
            RVX_UNROLL for (int g = 0; g < G; ++g) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 4 * g), _mm256_add_epi64(base_v, x[g]));
            }
        }
        for (; k < count; ++k) out[k] = base + encrypt_one(network, first + k);
        return;
    }

    // Cycle walking with lane refill, through a small lane table: AVX2 has no
    // expand or scatter, and the table round trip is cheap next to a pass.
    constexpr int lanes = 4 * G;
    alignas(32) std::uint64_t xs[lanes] = {};
    std::size_t slots[lanes] = {};
    bool active[lanes] = {};
    int live = 0;
    std::size_t next = 0;
    for (int l = 0; l < lanes && next < count; ++l, ++next, ++live) {
        xs[l] = first + next;
        slots[l] = next;
        active[l] = true;
    }
    const __m256i sign = set1_256(1ULL << 63);
    const __m256i domain_flipped = set1_256(network.domain ^ (1ULL << 63));
    __m256i x[G];
    RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(xs + 4 * g));
    while (live > 0) {
        encrypt_256<G>(x, net);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            // Unsigned x < domain, through a signed compare with both sign bits flipped.
            const __m256i below = _mm256_cmpgt_epi64(domain_flipped, _mm256_xor_si256(x[g], sign));
            unsigned done = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(below)));
            if (!done) continue;
            _mm256_store_si256(reinterpret_cast<__m256i*>(xs + 4 * g), x[g]);
            for (; done; done &= done - 1) {
                const int l = 4 * g + __builtin_ctz(done);
                if (!active[l]) continue;
                out[slots[l]] = base + xs[l];
                if (next < count) {
                    xs[l] = first + next;
                    slots[l] = next++;
                } else {
                    active[l] = false;
                    --live;
                }
            }
            x[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(xs + 4 * g));
        }
    }
}

// The short, ragged batches of block-level walks without tables: scalar
// code, since AVX2 refills its lanes through memory.
void Avx2::block_ids(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                     std::size_t* out) noexcept {
    Scalar::run(net, first, count, base, out);
}

// Blocks of up to 16 items: runs too short to fill the 32 lanes of the
// gathering table kernel, read with scalar loads.
const std::uint32_t Avx2::small_table_half_bits = 2;

void Avx2::small_tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept {
    Scalar::small_tables(tables, first, count, base, out);
}

// Round tables through AVX2 gathers, eight walks to a vector and four
// vectors in flight, in the branch-free passes of walk_tables.
RVX_AVX2 void Avx2::tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                           std::size_t* out) noexcept {
    constexpr int G = 4;
    constexpr std::size_t lanes = 8 * G;
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(tables.mask));
    const __m128i half_bits = _mm_cvtsi32_si128(static_cast<int>(tables.half_bits));
    walk_tables<lanes>(tables, first, count, base, out, [&](std::uint32_t (&x)[lanes]) RVX_AVX2 {
        __m256i left[G], right[G];
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(x + 8 * g));
            right[g] = _mm256_and_si256(v, mask);
            left[g] = _mm256_srl_epi32(v, half_bits);
        }
        for (std::size_t r = 0; r < tables.rounds; ++r) {
            const auto* table = reinterpret_cast<const int*>(tables.values + (r << tables.half_bits));
            RVX_UNROLL for (int g = 0; g < G; ++g) {
                const __m256i next_right = _mm256_xor_si256(left[g], _mm256_i32gather_epi32(table, right[g], 4));
                left[g] = right[g];
                right[g] = next_right;
            }
        }
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(x + 8 * g),
                               _mm256_or_si256(_mm256_sll_epi32(left[g], half_bits), right[g]));
        }
    });
}

// Tables are built by the scalar code.
RoundTables Avx2::build_tables(const Network& net, std::uint32_t* storage) noexcept {
    return Scalar::build_tables(net, storage);
}

// Four lanes of 64 bits gain little over scalar code on a dependent gather.
void Avx2::map_slots(const std::size_t* row, unsigned shift, std::size_t cut, std::size_t gap, std::size_t* values,
                     std::size_t count) noexcept {
    Scalar::map_slots(row, shift, cut, gap, values, count);
}

}  // namespace rvx::batch::kernels

#endif
