// The AVX-512 variant. Its kernels are compiled with function-level target
// attributes and only called after a run-time CPU check, so the module built
// from this file still runs on any x86-64.
//
// A pass of the network is a chain of dependent multiplies, so one vector
// alone waits on latency; each kernel keeps several independent vectors in
// flight and interleaves their rounds.
#include "kernels.hpp"

#ifdef RVX_HAVE_X86_KERNELS

// GCC 12's AVX-512 intrinsics headers trip -Wmaybe-uninitialized on their own
// placeholder operands.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace rvx::batch::kernels {

#define RVX_AVX512 __attribute__((target(RVX_AVX512_TARGET)))

namespace {

constexpr int groups_512 = 4;  // vectors of 8 lanes in flight

RVX_AVX512 inline __m512i set1_512(std::uint64_t v) noexcept { return _mm512_set1_epi64(static_cast<long long>(v)); }

// hash(key, v) for eight lanes: SplitMix64::hash, lane by lane.
RVX_AVX512 inline __m512i hash_512(__m512i key, __m512i v) noexcept {
    __m512i z = _mm512_add_epi64(_mm512_xor_si512(key, v), set1_512(GOLDEN_GAMMA));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), set1_512(MIX64_MULTIPLIER_1));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), set1_512(MIX64_MULTIPLIER_2));
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

struct Network512 {
    const std::uint64_t* keys;
    std::size_t rounds;
    __m512i mask;
    __m128i half_bits;
};

template <int G>
RVX_AVX512 inline void encrypt_512(__m512i (&x)[G], const Network512& net) noexcept {
    __m512i left[G], right[G];
    RVX_UNROLL for (int g = 0; g < G; ++g) {
        right[g] = _mm512_and_si512(x[g], net.mask);
        left[g] = _mm512_srl_epi64(x[g], net.half_bits);
    }
    for (std::size_t r = 0; r < net.rounds; ++r) {
        const __m512i key = set1_512(net.keys[r]);
        RVX_UNROLL for (int g = 0; g < G; ++g) {
            const __m512i f = hash_512(key, right[g]);
            const __m512i next_right = _mm512_and_si512(_mm512_xor_si512(left[g], f), net.mask);
            left[g] = right[g];
            right[g] = next_right;
        }
    }
    RVX_UNROLL for (int g = 0; g < G; ++g) x[g] = _mm512_or_si512(_mm512_sll_epi64(left[g], net.half_bits), right[g]);
}

// Keeps the first `n` set bits of `bits`.
RVX_AVX512 inline __mmask8 first_bits(__mmask8 bits, std::size_t n) noexcept {
    return static_cast<__mmask8>(_pdep_u32(n >= 8 ? 0xFFU : (1U << n) - 1, bits));
}

}  // namespace

RVX_AVX512 void Avx512::run(const Network& network, std::size_t first, std::size_t count, std::size_t base,
                            std::size_t* out) noexcept {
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

// The short, ragged batches of block-level walks too: the lane refill keeps
// the vectors full.
RVX_AVX512 void Avx512::block_ids(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                                  std::size_t* out) noexcept {
    run(net, first, count, base, out);
}

// Tables of small blocks are rebuilt for every block, where building one
// entry at a time would cost as much as the walks; eight at once cost an
// eighth. Tables of up to four entries hold several rounds per vector, each
// lane reading its own round's key.
RVX_AVX512 RoundTables Avx512::build_tables(const Network& net, std::uint32_t* storage) noexcept {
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

// Tables of 64 entries, four registers per round: a permute per 32
// entries and a blend on the index's sixth bit to pick between them. A
// round of 64 entries reads exactly its own entries. (Eight registers for
// 128 entries, with three blends, run no faster than a gather.)
struct Register64Lookup {
    static constexpr int groups = 2;
    RVX_AVX512 static __m512i f(const std::uint32_t* table, __m512i right) noexcept {
        const __m512i low = RegisterLookup::f(table, right);
        const __m512i high = RegisterLookup::f(table + 32, right);
        return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(right, _mm512_set1_epi32(32)), low, high);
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

// Tables of up to 32 entries in registers, two per round.
const std::uint32_t Avx512::small_table_half_bits = 5;

RVX_AVX512 void Avx512::small_tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                                     std::size_t* out) noexcept {
    permute_run_tables_512<RegisterLookup>(tables, first, count, base, out);
}

// Tables of 64 entries in registers too (blocks and windows of up to 4 Ki
// samples), larger ones through gathers.
RVX_AVX512 void Avx512::tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                               std::size_t* out) noexcept {
    if (tables.half_bits == 6) {
        permute_run_tables_512<Register64Lookup>(tables, first, count, base, out);
    } else {
        permute_run_tables_512<GatherLookup>(tables, first, count, base, out);
    }
}

// Eight samples at a time: one compare for the gap, one gather of their
// blocks' first samples.
RVX_AVX512 void Avx512::map_slots(const std::size_t* row, unsigned shift, std::size_t cut, std::size_t gap,
                                  std::size_t* values, std::size_t count) noexcept {
    const __m512i cuts = _mm512_set1_epi64(static_cast<long long>(cut));
    const __m512i gaps = _mm512_set1_epi64(static_cast<long long>(gap));
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>((std::size_t{1} << shift) - 1));
    const __m128i shifts = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m512i k = _mm512_loadu_si512(values + i);
        k = _mm512_mask_add_epi64(k, _mm512_cmpge_epu64_mask(k, cuts), k, gaps);
        const __m512i first = _mm512_i64gather_epi64(_mm512_srl_epi64(k, shifts), row, 8);
        _mm512_storeu_si512(values + i, _mm512_add_epi64(first, _mm512_and_si512(k, mask)));
    }
    Scalar::map_slots(row, shift, cut, gap, values + i, count - i);
}

}  // namespace rvx::batch::kernels

#endif
