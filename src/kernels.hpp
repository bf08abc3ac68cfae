// Per-block kernels behind rvx::batch: each writes
// out[k] = base + perm.permute(first + k) for k < count, where perm has a
// domain of at least two items and first + count <= perm.size().
#pragma once

#include <cstddef>
#include <cstdint>

#include <rvx/feistel_permutation.hpp>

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

// Round tables. A round adds F_r(R) = hash(K_r, R) & half_mask to the other
// half, and R has only half_bits bits: for blocks up to about 2^32 items all
// of F_r fits a table, built once per block, and a round becomes a lookup
// and an exclusive or. The values are those of the network itself, so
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

    // The tables of `network` (of `perm`'s shape), written to `storage`,
    // which holds entries(perm) values.
    [[nodiscard]] static RoundTables build(const Network& network, std::uint32_t* storage) noexcept;
};

void permute_run_scalar(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept;
void permute_run_tables_scalar(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                               std::size_t* out) noexcept;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RVX_HAVE_X86_KERNELS 1
// The extensions each family of x86 kernels is compiled for. The kernels'
// target attributes and the CPU check before dispatch both read these lists,
// so no kernel can use an extension the check does not ask for. (AVX-512F
// implies AVX2 to the compiler, so AVX2 is listed for that family too.)
#define RVX_AVX2_TARGET "avx2"
#define RVX_AVX512_TARGET "avx2,avx512f,avx512dq,avx512vl,bmi2,popcnt"
void permute_run_avx2(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                      std::size_t* out) noexcept;
// Round tables through gathers.
void permute_run_tables_avx2(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                             std::size_t* out) noexcept;
void permute_run_avx512(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept;
// RoundTables::build with eight hashes at a time.
RoundTables build_tables_avx512(const Network& net, std::uint32_t* storage) noexcept;
// Tables of up to 32 entries, two registers per round.
inline constexpr std::uint32_t avx512_register_half_bits = 5;
void permute_run_tables_avx512(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                               std::size_t* out) noexcept;
// Larger tables through gathers.
void permute_run_tables_avx512_gather(const RoundTables& tables, std::size_t first, std::size_t count,
                                      std::size_t base, std::size_t* out) noexcept;
#endif

}  // namespace rvx::batch::kernels
