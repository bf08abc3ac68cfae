// AVX2 and AVX-512 kernels. They are compiled with function-level target
// attributes and only called after a run-time CPU check, so the module built
// from this file still runs on any x86-64.
//
// A pass of the network is a chain of dependent multiplies, so one vector
// alone waits on latency; each kernel keeps several independent vectors in
// flight and interleaves their rounds.
#include "kernels.hpp"
#include "table_walks.hpp"

#ifdef RVX_HAVE_X86_KERNELS

// GCC 12's AVX-512 intrinsics headers trip -Wmaybe-uninitialized on their own
// placeholder operands.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace rvx::batch::kernels {
namespace {

// Whether every value of the network's range lies in the domain, so that no
// walk takes a second pass (block sizes that are powers of four).
bool covers_range(std::uint32_t half_bits, std::uint64_t domain) noexcept {
    return 2 * half_bits < 64 && (std::uint64_t{1} << (2 * half_bits)) == domain;
}

// One pass of the network for a single value, for the odd tail of a vector loop.
std::uint64_t encrypt_one(const Network& net, std::uint64_t x) noexcept {
    std::uint64_t right = x & net.mask;
    std::uint64_t left = x >> net.half_bits;
    for (std::size_t r = 0; r < net.rounds; ++r) {
        const std::uint64_t next_right = (left ^ SplitMix64::hash(net.keys[r], right)) & net.mask;
        left = right;
        right = next_right;
    }
    return (left << net.half_bits) | right;
}

// The group loops must be unrolled so every vector of a group lives in a register.
#define RVX_UNROLL _Pragma("GCC unroll 8")

constexpr std::uint64_t mix_c1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t mix_c2 = 0x94D049BB133111EBULL;

}  // namespace

// ---------------------------------------------------------------- AVX-512

#define RVX_AVX512 __attribute__((target(RVX_AVX512_TARGET)))

namespace {

constexpr int groups_512 = 4;  // vectors of 8 lanes in flight

RVX_AVX512 inline __m512i set1_512(std::uint64_t v) noexcept { return _mm512_set1_epi64(static_cast<long long>(v)); }

struct Network512 {
    const std::uint64_t* keys;
    std::size_t rounds;
    __m512i mask;
    __m128i half_bits;
};

template <int G>
RVX_AVX512 inline void encrypt_512(__m512i (&x)[G], const Network512& net) noexcept {
    const __m512i gamma = set1_512(GOLDEN_GAMMA);
    const __m512i c1 = set1_512(mix_c1);
    const __m512i c2 = set1_512(mix_c2);
    __m512i left[G], right[G];
    RVX_UNROLL for (int g = 0; g < G; ++g) {
        right[g] = _mm512_and_si512(x[g], net.mask);
        left[g] = _mm512_srl_epi64(x[g], net.half_bits);
    }
    for (std::size_t r = 0; r < net.rounds; ++r) {
        const __m512i key = set1_512(net.keys[r]);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            __m512i z = _mm512_add_epi64(_mm512_xor_si512(key, right[g]), gamma);
            z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), c1);
            z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), c2);
            z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
            const __m512i next_right = _mm512_and_si512(_mm512_xor_si512(left[g], z), net.mask);
            left[g] = right[g];
            right[g] = next_right;
        }
    }
    RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm512_or_si512(_mm512_sll_epi64(left[g], net.half_bits), right[g]);
}

// hash(key, v) for eight lanes.
RVX_AVX512 inline __m512i hash_512(__m512i key, __m512i v) noexcept {
    __m512i z = _mm512_add_epi64(_mm512_xor_si512(key, v), set1_512(GOLDEN_GAMMA));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), set1_512(mix_c1));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), set1_512(mix_c2));
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

// Keeps the first `n` set bits of `bits`.
RVX_AVX512 inline __mmask8 first_bits(__mmask8 bits, std::size_t n) noexcept {
    return static_cast<__mmask8>(_pdep_u32(n >= 8 ? 0xFFU : (1U << n) - 1, bits));
}

}  // namespace

RVX_AVX512 void permute_run_avx512(const Network& network, std::size_t first, std::size_t count,
                                   std::size_t base, std::size_t* out) noexcept {
    constexpr int G = groups_512;
    const Network512 net{network.keys, network.rounds, set1_512(network.mask),
                         _mm_cvtsi32_si128(static_cast<int>(network.half_bits))};
    const __m512i base_v = set1_512(base);
    const __m512i lane = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);

    if (covers_range(network.half_bits, network.domain)) {
        // One pass per offset: consecutive offsets in, consecutive results out.
        std::size_t k = 0;
        for (; k + 8 * G <= count; k += 8 * G) {
            __m512i x[G];
            RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm512_add_epi64(set1_512(first + k + 8 * g), lane);
            encrypt_512<G>(x, net);
            RVX_UNROLL for (int g = 0; g < G; ++g) _mm512_storeu_si512(out + k + 8 * g, _mm512_add_epi64(base_v, x[g]));
        }
        for (; k < count; k += 8) {
            const std::size_t left = count - k;
            const __mmask8 tail = left >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1U << left) - 1);
            __m512i x[1] = {_mm512_add_epi64(set1_512(first + k), lane)};
            encrypt_512<1>(x, net);
            _mm512_mask_storeu_epi64(out + k, tail, _mm512_add_epi64(base_v, x[0]));
        }
        return;
    }

    // Cycle walking with lane refill: each lane carries one offset's walk and
    // the output slot it belongs to; a lane whose walk lands in the domain
    // writes its result and takes the next offset at once, so a long walk
    // never holds up the other lanes.
    const __m512i domain = set1_512(network.domain);
    const __m512i first_v = set1_512(first);
    __m512i x[G], slot[G];
    __mmask8 active[G];
    std::size_t next = 0;  // next slot not yet handed to a lane
    RVX_UNROLL for (int g = 0; g < G; ++g) {
        active[g] = first_bits(0xFF, count - next);
        slot[g] = _mm512_add_epi64(set1_512(next), lane);
        x[g] = _mm512_add_epi64(first_v, slot[g]);
        next += static_cast<std::size_t>(_mm_popcnt_u32(active[g]));
    }
    for (;;) {
        unsigned any = 0;
        RVX_UNROLL for (int g = 0; g < G; ++g) any |= active[g];
        if (!any) break;
        encrypt_512<G>(x, net);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            const __mmask8 done = _mm512_mask_cmplt_epu64_mask(active[g], x[g], domain);
            if (!done) continue;
            _mm512_mask_i64scatter_epi64(out, done, slot[g], _mm512_add_epi64(base_v, x[g]), 8);
            const __mmask8 refill = first_bits(done, count - next);
            // Expand hands consecutive new slots to the refilled lanes in lane order.
            slot[g] = _mm512_mask_expand_epi64(slot[g], refill, _mm512_add_epi64(set1_512(next), lane));
            x[g] = _mm512_mask_add_epi64(x[g], refill, first_v, slot[g]);
            next += static_cast<std::size_t>(_mm_popcnt_u32(refill));
            active[g] = static_cast<__mmask8>((active[g] & ~done) | refill);
        }
    }
}

// Tables of small blocks are rebuilt for every block, where building one
// entry at a time would cost as much as the walks; eight at once cost an
// eighth. Tables of up to four entries hold several rounds per vector, each
// lane reading its own round's key.
RVX_AVX512 RoundTables build_tables_avx512(const Network& net, std::uint32_t* storage) noexcept {
    const std::size_t entries = net.rounds << net.half_bits;
    const __m512i mask = set1_512(net.mask);
    const __m512i lane = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    if (net.half_bits >= 3) {
        const std::size_t size = std::size_t{1} << net.half_bits;
        for (std::size_t r = 0; r < net.rounds; ++r) {
            const __m512i key = set1_512(net.keys[r]);
            std::uint32_t* table = storage + (r << net.half_bits);
            for (std::size_t v = 0; v < size; v += 8) {
                const __m512i f = _mm512_and_si512(hash_512(key, _mm512_add_epi64(set1_512(v), lane)), mask);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(table + v), _mm512_cvtepi64_epi32(f));
            }
        }
    } else {
        const __m128i half_bits = _mm_cvtsi32_si128(static_cast<int>(net.half_bits));
        for (std::size_t e = 0; e < entries; e += 8) {
            const __mmask8 valid = entries - e >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1U << (entries - e)) - 1);
            const __m512i index = _mm512_add_epi64(set1_512(e), lane);
            const __m512i key = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), valid,
                                                            _mm512_srl_epi64(index, half_bits), net.keys, 8);
            const __m512i f = _mm512_and_si512(hash_512(key, _mm512_and_si512(index, mask)), mask);
            _mm512_mask_cvtepi64_storeu_epi32(storage + e, valid, f);
        }
    }
    for (std::size_t i = entries; i < entries + RoundTables::padding; ++i) storage[i] = 0;
    return {net.half_bits, static_cast<std::uint32_t>(net.mask), net.rounds, net.domain, storage};
}

// ------------------------------------------------ AVX-512 with round tables

namespace {

// Lanes are 32-bit here: with tables the whole network lives in 32 bits.
// Two ways to look a round up, one kernel around them. A table of at most 32
// entries is two registers, read with one two-source permute; larger tables
// are read with gathers. Each round's registers are loaded from the tables as
// the round comes: two loads next to the permutes cost little, and any
// number of rounds fits.
struct RegisterLookup {
    static constexpr int groups = 2;
    RVX_AVX512 static __m512i f(const std::uint32_t* table, __m512i right) noexcept {
        // Rounds of fewer than 32 entries also load their neighbours' entries
        // (or the padding after the last round), which no index in range selects.
        return _mm512_permutex2var_epi32(_mm512_loadu_si512(table), right, _mm512_loadu_si512(table + 16));
    }
};

struct GatherLookup {
    static constexpr int groups = 4;
    RVX_AVX512 static __m512i f(const std::uint32_t* table, __m512i right) noexcept {
        return _mm512_i32gather_epi32(right, table, 4);
    }
};

template <class Lookup, int G>
RVX_AVX512 inline void encrypt_tables_512(__m512i (&x)[G], const RoundTables& t) noexcept {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(t.mask));
    const __m128i half_bits = _mm_cvtsi32_si128(static_cast<int>(t.half_bits));
    __m512i left[G], right[G];
    RVX_UNROLL for (int g = 0; g < G; ++g) {
        right[g] = _mm512_and_si512(x[g], mask);
        left[g] = _mm512_srl_epi32(x[g], half_bits);
    }
    for (std::size_t r = 0; r < t.rounds; ++r) {
        const std::uint32_t* table = t.values + (r << t.half_bits);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            const __m512i next_right = _mm512_xor_si512(left[g], Lookup::f(table, right[g]));
            left[g] = right[g];
            right[g] = next_right;
        }
    }
    RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm512_or_si512(_mm512_sll_epi32(left[g], half_bits), right[g]);
}

// out[0..15] = base + x, under a 16-bit mask.
RVX_AVX512 inline void store_16(std::size_t* out, __m512i x, __m512i base, __mmask16 keep) noexcept {
    const __m512i low = _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(x)));
    const __m512i high = _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(x, 1)));
    _mm512_mask_storeu_epi64(out, static_cast<__mmask8>(keep), low);
    _mm512_mask_storeu_epi64(out + 8, static_cast<__mmask8>(keep >> 8), high);
}

// Offsets offset .. offset + 15 in 32-bit lanes.
RVX_AVX512 inline __m512i offsets_16(std::size_t offset, __m512i lane) noexcept {
    return _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(offset)), lane);
}

RVX_AVX512 inline __mmask16 first_lanes_16(std::size_t n) noexcept {
    return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1U << n) - 1);
}

// The lanes of `keep` packed to the front of a full 16-lane store at `to`:
// a compress into a register and a plain store, much faster than a compress
// straight to memory. The lanes past the packed ones are written too, so
// `to` needs 16 writable lanes.
RVX_AVX512 inline void compress_store(std::uint32_t* to, __mmask16 keep, __m512i values) noexcept {
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi32(keep, values));
}

template <class Lookup>
RVX_AVX512 void permute_run_tables_512(const RoundTables& tables, std::size_t first, std::size_t count,
                                       std::size_t base, std::size_t* out) noexcept {
    // Vectors in flight: a gather waits long for its loads, a permute hardly.
    constexpr int G = Lookup::groups;
    const __m512i base_v = set1_512(base);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Lanes past the end start from 0 rather than past the network's range,
    // where a gather would read outside the tables.
    const auto start = [lane](std::size_t offset, __mmask16 valid) RVX_AVX512 {
        return _mm512_maskz_mov_epi32(valid, offsets_16(offset, lane));
    };

    if (covers_range(tables.half_bits, tables.domain)) {
        // Every pass lands in the domain: consecutive offsets in, results out.
        std::size_t k = 0;
        for (; k + 16 * G <= count; k += 16 * G) {
            __m512i x[G];
            RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = offsets_16(first + k + 16 * static_cast<std::size_t>(g), lane);
            encrypt_tables_512<Lookup, G>(x, tables);
            RVX_UNROLL for (int g = 0; g < G; ++g) store_16(out + k + 16 * g, x[g], base_v, 0xFFFF);
        }
        for (; k < count; k += 16 * G) {
            __m512i x[G];
            __mmask16 valid[G];
            RVX_UNROLL for (int g = 0; g < G; ++g) {
                const std::size_t at = k + 16 * static_cast<std::size_t>(g);
                valid[g] = at < count ? first_lanes_16(count - at) : __mmask16{0};
                x[g] = start(first + at, valid[g]);
            }
            encrypt_tables_512<Lookup, G>(x, tables);
            RVX_UNROLL for (int g = 0; g < G; ++g) {
                if (valid[g]) store_16(out + k + 16 * g, x[g], base_v, valid[g]);
            }
        }
        return;
    }

    // Cycle walking: a first pass over consecutive offsets stores what lands
    // in the domain and packs the rest into a pending list, which further
    // passes shrink until it is empty, so no lane idles on a finished walk.
    constexpr std::size_t chunk = 4096;
    alignas(64) std::uint32_t pending_x[chunk + 16 * G];
    alignas(64) std::uint32_t pending_slot[chunk + 16 * G];
    const __m512i domain = _mm512_set1_epi32(static_cast<int>(tables.domain));
    for (std::size_t c = 0; c < count; c += chunk) {
        const std::size_t m = std::min(chunk, count - c);
        std::size_t* chunk_out = out + c;
        std::size_t pending = 0;
        for (std::size_t k = 0; k < m; k += 16 * G) {
            __m512i x[G];
            __mmask16 valid[G];
            RVX_UNROLL for (int g = 0; g < G; ++g) {
                const std::size_t at = k + 16 * static_cast<std::size_t>(g);
                valid[g] = at < m ? first_lanes_16(m - at) : __mmask16{0};
                x[g] = start(first + c + at, valid[g]);
            }
            encrypt_tables_512<Lookup, G>(x, tables);
            RVX_UNROLL for (int g = 0; g < G; ++g) {
                const std::size_t at = k + 16 * static_cast<std::size_t>(g);
                const __mmask16 done = _mm512_mask_cmplt_epu32_mask(valid[g], x[g], domain);
                store_16(chunk_out + at, x[g], base_v, done);
                const __mmask16 rest = valid[g] & static_cast<__mmask16>(~done);
                compress_store(pending_x + pending, rest, x[g]);
                compress_store(pending_slot + pending, rest, offsets_16(at, lane));
                pending += static_cast<std::size_t>(_mm_popcnt_u32(rest));
            }
        }
        while (pending > 0) {
            std::size_t kept = 0;  // packing in place never overtakes the reads
            for (std::size_t i = 0; i < pending; i += 16 * G) {
                __m512i x[G], slot[G];
                __mmask16 valid[G];
                RVX_UNROLL for (int g = 0; g < G; ++g) {
                    const std::size_t at = i + 16 * static_cast<std::size_t>(g);
                    valid[g] = at < pending ? first_lanes_16(pending - at) : __mmask16{0};
                    x[g] = _mm512_maskz_loadu_epi32(valid[g], pending_x + at);
                    slot[g] = _mm512_maskz_loadu_epi32(valid[g], pending_slot + at);
                }
                encrypt_tables_512<Lookup, G>(x, tables);
                RVX_UNROLL for (int g = 0; g < G; ++g) {
                    const __mmask16 done = _mm512_mask_cmplt_epu32_mask(valid[g], x[g], domain);
                    const __m512i low = _mm512_add_epi64(base_v, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(x[g])));
                    const __m512i high =
                        _mm512_add_epi64(base_v, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(x[g], 1)));
                    _mm512_mask_i32scatter_epi64(chunk_out, static_cast<__mmask8>(done), _mm512_castsi512_si256(slot[g]),
                                                 low, 8);
                    _mm512_mask_i32scatter_epi64(chunk_out, static_cast<__mmask8>(done >> 8),
                                                 _mm512_extracti64x4_epi64(slot[g], 1), high, 8);
                    const __mmask16 rest = valid[g] & static_cast<__mmask16>(~done);
                    compress_store(pending_x + kept, rest, x[g]);
                    compress_store(pending_slot + kept, rest, slot[g]);
                    kept += static_cast<std::size_t>(_mm_popcnt_u32(rest));
                }
            }
            pending = kept;
        }
    }
}

}  // namespace

RVX_AVX512 void permute_run_tables_avx512(const RoundTables& tables, std::size_t first, std::size_t count,
                                          std::size_t base, std::size_t* out) noexcept {
    permute_run_tables_512<RegisterLookup>(tables, first, count, base, out);
}

RVX_AVX512 void permute_run_tables_avx512_gather(const RoundTables& tables, std::size_t first, std::size_t count,
                                                 std::size_t base, std::size_t* out) noexcept {
    permute_run_tables_512<GatherLookup>(tables, first, count, base, out);
}

// ---------------------------------------------------------------- AVX2

#define RVX_AVX2 __attribute__((target(RVX_AVX2_TARGET)))

namespace {

constexpr int groups_256 = 3;  // vectors of 4 lanes in flight; more would spill

RVX_AVX2 inline __m256i set1_256(std::uint64_t v) noexcept { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// 64-bit low multiply by a constant from three 32-bit multiplies (AVX2 has no vpmullq).
RVX_AVX2 inline __m256i mullo_256(__m256i a, __m256i c, __m256i c_high) noexcept {
    const __m256i low = _mm256_mul_epu32(a, c);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c), _mm256_mul_epu32(a, c_high));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

struct Network256 {
    const std::uint64_t* keys;
    std::size_t rounds;
    __m256i mask;
    __m128i half_bits;
};

template <int G>
RVX_AVX2 inline void encrypt_256(__m256i (&x)[G], const Network256& net) noexcept {
    const __m256i gamma = set1_256(GOLDEN_GAMMA);
    const __m256i c1 = set1_256(mix_c1), c1_high = set1_256(mix_c1 >> 32);
    const __m256i c2 = set1_256(mix_c2), c2_high = set1_256(mix_c2 >> 32);
    __m256i left[G], right[G];
    RVX_UNROLL for (int g = 0; g < G; ++g) {
        right[g] = _mm256_and_si256(x[g], net.mask);
        left[g] = _mm256_srl_epi64(x[g], net.half_bits);
    }
    for (std::size_t r = 0; r < net.rounds; ++r) {
        const __m256i key = set1_256(net.keys[r]);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            __m256i z = _mm256_add_epi64(_mm256_xor_si256(key, right[g]), gamma);
            z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), c1, c1_high);
            z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), c2, c2_high);
            z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
            const __m256i next_right = _mm256_and_si256(_mm256_xor_si256(left[g], z), net.mask);
            left[g] = right[g];
            right[g] = next_right;
        }
    }
    RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm256_or_si256(_mm256_sll_epi64(left[g], net.half_bits), right[g]);
}

}  // namespace

RVX_AVX2 void permute_run_avx2(const Network& network, std::size_t first, std::size_t count,
                               std::size_t base, std::size_t* out) noexcept {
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

// Round tables through AVX2 gathers, eight walks to a vector and four
// vectors in flight, in the branch-free passes of walk_tables.
RVX_AVX2 void permute_run_tables_avx2(const RoundTables& tables, std::size_t first, std::size_t count,
                                      std::size_t base, std::size_t* out) noexcept {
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

}  // namespace rvx::batch::kernels

#endif
