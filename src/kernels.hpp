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
        return (perm.rounds() << perm.half_bits()) + padding;
    }

    // Whether tables for `perm` fit and are cheaper than hashing `count`
    // walks: building costs one hash per entry, and a run of at least one
    // table's length of walks costs at least that many.
    [[nodiscard]] static bool pay_off(const FeistelPermutation& perm, std::size_t count) noexcept {
        const std::uint32_t half_bits = perm.half_bits();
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

// The kernels' signatures.
using RunFn = void(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                   std::size_t* out) noexcept;
using TableFn = void(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                     std::size_t* out) noexcept;
using BuildFn = RoundTables(const Network& net, std::uint32_t* storage) noexcept;
using MapFn = void(const std::size_t* row, unsigned shift, std::size_t cut, std::size_t gap, std::size_t* values,
                   std::size_t count) noexcept;

// The kernels of one variant, the one list of them: FN(name, signature) for
// each kernel, VALUE(name, type) for each constant. Every variant is a
// struct with these members, defined in its own file
// (src/kernels_<isa>.cpp) and compiled there with its target attribute;
// dispatch.cpp picks one after a CPU check. Each variant chooses, member by
// member, its fastest way on its instruction set, which may be another
// variant's (the figures of bench/kernels.cpp decide, see bench/RESULTS.md);
// every member writes exactly what the network gives. Round tables beat
// hashing wherever they pay off, on every variant, so the fill takes them
// whenever RoundTables::pay_off says so.
//   run: a block's run, hashing every round.
//   block_ids: the block-level walks, in batches of a few hundred block positions.
//   small_tables: a run through tables of up to 2^small_table_half_bits entries...
//   tables: ...and through larger ones.
//   build_tables: the tables of `net` (of a permutation p), written to
//     `storage`, which holds RoundTables::entries(p) values.
//   map_slots: window offsets to dataset indices, in place: values[i] = k,
//     moved on by `gap` from `cut` on, becomes row[k >> shift] + (k & ((1 << shift) - 1)).
#define RVX_KERNEL_MEMBERS(FN, VALUE) \
    FN(run, RunFn)                    \
    FN(block_ids, RunFn)              \
    FN(small_tables, TableFn)         \
    VALUE(small_table_half_bits, std::uint32_t) \
    FN(tables, TableFn)               \
    FN(build_tables, BuildFn)         \
    FN(map_slots, MapFn)

#define RVX_KERNEL_DECLARE_FN(name, Fn) static Fn name;
#define RVX_KERNEL_DECLARE_VALUE(name, T) static const T name;
#define RVX_KERNELS_INTERFACE(Variant) \
    struct Variant {                   \
        RVX_KERNEL_MEMBERS(RVX_KERNEL_DECLARE_FN, RVX_KERNEL_DECLARE_VALUE) \
    };

RVX_KERNELS_INTERFACE(Scalar)
#define RVX_DECLARE_KERNELS(isa, Variant, target) RVX_KERNELS_INTERFACE(Variant)
RVX_SIMD_ISAS(RVX_DECLARE_KERNELS)
#undef RVX_DECLARE_KERNELS

}  // namespace rvx::batch::kernels

namespace rvx::batch {

using RunKernel = kernels::RunFn*;
using TableKernel = kernels::TableFn*;
using TableBuilder = kernels::BuildFn*;
using SlotMapper = kernels::MapFn*;

// One variant's kernels, as the fill calls them: a pointer to each kernel
// and the value of each constant.
struct Kernels {
#define RVX_KERNEL_FIELD_FN(name, Fn) kernels::Fn* name;
#define RVX_KERNEL_FIELD_VALUE(name, T) T name;
    RVX_KERNEL_MEMBERS(RVX_KERNEL_FIELD_FN, RVX_KERNEL_FIELD_VALUE)
#undef RVX_KERNEL_FIELD_FN
#undef RVX_KERNEL_FIELD_VALUE
};

// The kernels of `isa`, which must be supported (dispatch.cpp).
[[nodiscard]] Kernels kernels_for(Isa isa) noexcept;

}  // namespace rvx::batch
