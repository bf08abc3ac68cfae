// Per-block kernels behind rvx::batch, one struct of them per variant: each
// writes out[k] = base + perm.permute(first + k) for k < count, where perm
// has a domain of at least two items and first + count <= perm.size().
#pragma once

#include <cstddef>
#include <cstdint>

#include <rvx/feistel_permutation.hpp>

#include "dispatch.hpp"

namespace rvx::batch::kernels {

// A network as the hashing kernels read it: its shape and its round keys.
// The keys live in storage of the caller, derived once per network (that is,
// once per block), so a walk of any number of rounds reads them instead of
// deriving them on every pass. Any round count up to
// FeistelPermutation::max_rounds fits.
struct Network {
    std::uint64_t domain = 0;
    std::uint64_t mask = 0;
    std::uint32_t half_bits = 0;
    std::size_t rounds = 0;
    const std::uint64_t* keys = nullptr;  // rounds entries
};

// Storage for one network's round keys.
class RoundKeys {
public:
    // The network of `perm` with its keys in this storage; valid until the
    // next call. noexcept: the storage is sized for any round count.
    Network derive(const FeistelPermutation& perm) noexcept;

private:
    alignas(64) std::uint64_t keys_[FeistelPermutation::max_rounds];
};

// Round tables. A round adds F_r(R) = detail::feistel_round(K_r, R, half_mask)
// to the other half, and R has only half_bits bits: for blocks up to about
// 2^32 items all of F_r fits a table, built once per block, and a round
// becomes a lookup and an exclusive or. The values are those of the network itself, so
// results are unchanged.
struct RoundTables {
    // Halves of up to 16 bits: the walks of the table kernels run in 32-bit lanes.
    static constexpr std::uint32_t max_half_bits = 16;
    // Tables are worth their build only while they stay in the core's own
    // cache: past it every lookup waits on a farther level, and hashing wins.
    static constexpr std::size_t max_bytes = std::size_t{1} << 20;
    // Kernels may load a full 32 entries for a round; the rounds' tables are
    // followed by this padding, which no index in range selects.
    static constexpr std::size_t padding = 32;

    std::uint32_t half_bits = 0;
    std::uint32_t mask = 0;
    std::size_t rounds = 0;
    std::uint64_t domain = 0;
    // Round r's table starts at values[r << half_bits].
    const std::uint32_t* values = nullptr;

    // Entries the tables of `perm` take, padding included.
    [[nodiscard]] static std::size_t entries(const FeistelPermutation& perm) noexcept {
        return (perm.rounds() << detail::Access::half_bits(perm)) + padding;
    }

    // Whether tables for `perm` fit and are cheaper than hashing `count`
    // walks: building costs one hash per entry, and a run of at least one
    // table's length of walks costs at least that many.
    [[nodiscard]] static bool pay_off(const FeistelPermutation& perm, std::size_t count) noexcept {
        const std::uint32_t half_bits = detail::Access::half_bits(perm);
        return half_bits <= max_half_bits && entries(perm) * sizeof(std::uint32_t) <= max_bytes &&
               count >= (std::size_t{1} << half_bits);
    }
};

// Whether every value of a network's range lies in its domain, so that no
// walk takes a second pass (block sizes that are powers of four).
[[nodiscard]] inline bool covers_range(std::uint32_t half_bits, std::uint64_t domain) noexcept {
    return 2 * half_bits < 64 && (std::uint64_t{1} << (2 * half_bits)) == domain;
}

// The SIMD kernels' group loops must be unrolled so every vector of a group
// lives in a register.
#define RVX_UNROLL _Pragma("GCC unroll 8")

// The kernels of one variant. Every variant is a struct with this interface,
// defined in its own file (src/kernels_<isa>.cpp) and compiled there with its
// target attribute; dispatch.cpp picks one after a CPU check. Each variant
// chooses, member by member, its fastest way on its instruction set, which
// may be another variant's (the figures of bench/kernels.cpp decide, see
// bench/RESULTS.md); every member writes exactly what the network gives.
// Round tables beat hashing wherever they pay off, on every variant, so the
// fill takes them whenever RoundTables::pay_off says so.
#define RVX_KERNELS_INTERFACE(Variant)                                                                          \
    struct Variant {                                                                                           \
        /* A block's run, hashing every round. */                                                              \
        static void run(const Network& net, std::size_t first, std::size_t count, std::size_t base,            \
                        std::size_t* out) noexcept;                                                            \
        /* The block-level walks, in batches of a few hundred block positions. */                              \
        static void block_ids(const Network& net, std::size_t first, std::size_t count, std::size_t base,      \
                              std::size_t* out) noexcept;                                                      \
        /* A run through tables of up to 2^small_table_half_bits entries... */                                 \
        static const std::uint32_t small_table_half_bits;                                                      \
        static void small_tables(const RoundTables& tables, std::size_t first, std::size_t count,              \
                                 std::size_t base, std::size_t* out) noexcept;                                 \
        /* ...and through larger ones. */                                                                      \
        static void tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,  \
                           std::size_t* out) noexcept;                                                         \
        /* The tables of `net` (of a permutation p), written to `storage`, which holds                         \
           RoundTables::entries(p) values. */                                                                  \
        static RoundTables build_tables(const Network& net, std::uint32_t* storage) noexcept;                  \
        /* Window offsets to dataset indices, in place: values[i] = k, moved on by `gap` from `cut` on, */    \
        /* becomes row[k >> shift] + (k & ((1 << shift) - 1)). */                                              \
        static void map_slots(const std::size_t* row, unsigned shift, std::size_t cut, std::size_t gap,        \
                              std::size_t* values, std::size_t count) noexcept;                                \
    };

RVX_KERNELS_INTERFACE(Scalar)
#define RVX_DECLARE_KERNELS(isa, Variant, target) RVX_KERNELS_INTERFACE(Variant)
RVX_SIMD_ISAS(RVX_DECLARE_KERNELS)
#undef RVX_DECLARE_KERNELS

}  // namespace rvx::batch::kernels

namespace rvx::batch {

using RunKernel = void (*)(const kernels::Network&, std::size_t, std::size_t, std::size_t, std::size_t*) noexcept;
using TableKernel = void (*)(const kernels::RoundTables&, std::size_t, std::size_t, std::size_t, std::size_t*) noexcept;
using TableBuilder = kernels::RoundTables (*)(const kernels::Network&, std::uint32_t*) noexcept;
using SlotMapper = void (*)(const std::size_t*, unsigned, std::size_t, std::size_t, std::size_t*, std::size_t) noexcept;

// One variant's kernels, as the fill calls them.
struct Kernels {
    RunKernel run;                       // a block's run, hashing every round
    RunKernel block_ids;                 // the block-level walks, at most a few hundred at a time
    TableKernel small_tables;            // a run through tables of up to 2^small_table_half_bits entries
    std::uint32_t small_table_half_bits;
    TableKernel tables;                  // a run through larger tables
    TableBuilder build_tables;
    SlotMapper map_slots;                // a window's samples to their blocks' (blocks of 2^shift)
};

// The kernels of `isa`, which must be supported (dispatch.cpp).
[[nodiscard]] Kernels kernels_for(Isa isa) noexcept;

}  // namespace rvx::batch
