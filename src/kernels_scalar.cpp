// The scalar variant: plain C++, on any CPU, and the reference the others
// match. A few of its kernels serve the SIMD variants too, where they win.
#include <algorithm>
#include <cstdint>

#include <rvx/feistel_round.hpp>

#include "kernels.hpp"
#include "table_walks.hpp"

namespace rvx::batch::kernels {
namespace {

// Independent walks advanced in lockstep: one walk alone waits on its chain
// of dependent operations, several keep the execution units busy. A hashing
// round is long enough that four fill the units; a table round is a load and
// an exclusive or, so the table kernel keeps more walks in flight.
constexpr int hash_lanes = 4;
constexpr int table_lanes = 8;

// Runs the walks of offsets first .. first + count - 1 with `encrypt`
// (one pass of the network over all lanes). Each lane carries one offset's
// walk; a lane whose walk lands in the domain writes its result and takes the
// next offset.
template <int lanes, class Encrypt>
void walk_lanes(std::uint64_t domain, std::size_t first, std::size_t count, std::size_t base, std::size_t* out,
                Encrypt encrypt) noexcept {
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
    while (live > 0) {
        encrypt(x);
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

}  // namespace

Network RoundKeys::derive(const FeistelPermutation& perm) noexcept {
    const std::size_t rounds = perm.rounds();
    for (std::size_t r = 0; r < rounds; ++r) keys_[r] = perm.round_key(r);
    return {perm.size(), perm.half_mask(), perm.half_bits(), rounds, keys_};
}

RoundTables Scalar::build_tables(const Network& net, std::uint32_t* storage) noexcept {
    const std::size_t size = std::size_t{1} << net.half_bits;
    for (std::size_t r = 0; r < net.rounds; ++r) {
        const std::uint64_t key = net.keys[r];
        std::uint32_t* table = storage + (r << net.half_bits);
        for (std::size_t v = 0; v < size; ++v) table[v] = static_cast<std::uint32_t>(detail::feistel_round(key, v, net.mask));
    }
    const std::size_t built = net.rounds << net.half_bits;
    for (std::size_t i = built; i < built + RoundTables::padding; ++i) storage[i] = 0;
    return {net.half_bits, static_cast<std::uint32_t>(net.mask), net.rounds, net.domain, storage};
}

void Scalar::run(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                 std::size_t* out) noexcept {
    constexpr int lanes = hash_lanes;
    const std::uint64_t mask = net.mask;
    const std::uint32_t half_bits = net.half_bits;
    walk_lanes<lanes>(net.domain, first, count, base, out, [&](std::uint64_t (&x)[lanes]) {
        std::uint64_t left[lanes], right[lanes];
#pragma GCC unroll 4
        for (int l = 0; l < lanes; ++l) {
            right[l] = x[l] & mask;
            left[l] = x[l] >> half_bits;
        }
        for (std::size_t r = 0; r < net.rounds; ++r) {
            const std::uint64_t key = net.keys[r];
#pragma GCC unroll 4
            for (int l = 0; l < lanes; ++l) {
                // In the network's range both halves fit half_bits, so L ^ F needs no mask.
                const std::uint64_t next_right = left[l] ^ detail::feistel_round(key, right[l], mask);
                left[l] = right[l];
                right[l] = next_right;
            }
        }
#pragma GCC unroll 4
        for (int l = 0; l < lanes; ++l) x[l] = (left[l] << half_bits) | right[l];
    });
}

void Scalar::block_ids(const Network& net, std::size_t first, std::size_t count, std::size_t base,
                       std::size_t* out) noexcept {
    run(net, first, count, base, out);
}

// Without SIMD the table reads are scalar loads, whatever the tables' size.
const std::uint32_t Scalar::small_table_half_bits = RoundTables::max_half_bits;

void Scalar::small_tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                          std::size_t* out) noexcept {
    constexpr std::size_t lanes = table_lanes;
    const std::uint32_t mask = tables.mask;
    const std::uint32_t half_bits = tables.half_bits;
    walk_tables<lanes>(tables, first, count, base, out, [&](std::uint32_t (&x)[lanes]) {
        std::uint32_t left[lanes], right[lanes];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < lanes; ++l) {
            right[l] = x[l] & mask;
            left[l] = x[l] >> half_bits;
        }
        for (std::size_t r = 0; r < tables.rounds; ++r) {
            const std::uint32_t* table = tables.values + (r << half_bits);
#pragma GCC unroll 8
            for (std::size_t l = 0; l < lanes; ++l) {
                // In the network's range both halves fit half_bits, so L ^ F needs no mask.
                const std::uint32_t next_right = left[l] ^ table[right[l]];
                left[l] = right[l];
                right[l] = next_right;
            }
        }
#pragma GCC unroll 8
        for (std::size_t l = 0; l < lanes; ++l) x[l] = (left[l] << half_bits) | right[l];
    });
}

void Scalar::tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base,
                    std::size_t* out) noexcept {
    small_tables(tables, first, count, base, out);
}

void Scalar::map_slots(const std::size_t* row, unsigned shift, std::size_t cut, std::size_t gap,
                       std::size_t* values, std::size_t count) noexcept {
    const std::size_t mask = (std::size_t{1} << shift) - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = values[i] + (values[i] >= cut ? gap : 0);
        values[i] = row[k >> shift] + (k & mask);
    }
}

}  // namespace rvx::batch::kernels
