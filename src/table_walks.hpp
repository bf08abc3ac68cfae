// The walks of a run through round tables, without branches on the data.
//
// A table round is a load and an exclusive or, so what costs is not the
// rounds but deciding, walk by walk, whether a walk has landed: that branch
// goes either way at random. So the walks run in passes without branches. A
// first pass takes the offsets of a stretch in order, writes every result,
// and appends those still outside the domain to a pending list (appending
// always, advancing the list's end only for those); each further pass does
// the same over the pending list, until it is empty. `pass` runs one pass of
// the network over a group of `lanes` walks side by side, so the loads of a
// round overlap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels.hpp"

namespace rvx::batch::kernels {

// `pass(x)` replaces each of the `lanes` values of x, all inside the
// network's range, by its image after one pass. Lanes past the end of a
// group repeat its first value, inside the range too, and are not kept.
template <std::size_t lanes, class Pass>
void walk_tables(const RoundTables& tables, std::size_t first, std::size_t count, std::size_t base, std::size_t* out,
                 Pass&& pass) noexcept {
    constexpr std::size_t stretch = 4096;
    const std::uint64_t domain = tables.domain;
    alignas(64) std::uint32_t pending_x[stretch + lanes];
    alignas(64) std::uint32_t pending_slot[stretch + lanes];
    for (std::size_t c = 0; c < count; c += stretch) {
        const std::size_t m = std::min(stretch, count - c);
        std::size_t* const stretch_out = out + c;
        const auto start = static_cast<std::uint32_t>(first + c);  // the network's range fits 32 bits
        std::size_t pending = 0;
        for (std::size_t k = 0; k < m; k += lanes) {
            const std::size_t n = std::min(lanes, m - k);
            alignas(64) std::uint32_t x[lanes];
            for (std::size_t l = 0; l < lanes; ++l) x[l] = start + static_cast<std::uint32_t>(l < n ? k + l : k);
            pass(x);
            for (std::size_t l = 0; l < n; ++l) {
                stretch_out[k + l] = base + x[l];
                pending_x[pending] = x[l];
                pending_slot[pending] = static_cast<std::uint32_t>(k + l);
                pending += x[l] >= domain;
            }
        }
        while (pending > 0) {
            std::size_t kept = 0;  // packing in place never overtakes the group being read
            for (std::size_t i = 0; i < pending; i += lanes) {
                const std::size_t n = std::min(lanes, pending - i);
                alignas(64) std::uint32_t x[lanes];
                std::uint32_t slot[lanes];
                for (std::size_t l = 0; l < lanes; ++l) {
                    x[l] = pending_x[i + (l < n ? l : 0)];
                    slot[l] = pending_slot[i + (l < n ? l : 0)];
                }
                pass(x);
                for (std::size_t l = 0; l < n; ++l) {
                    stretch_out[slot[l]] = base + x[l];
                    pending_x[kept] = x[l];
                    pending_slot[kept] = slot[l];
                    kept += x[l] >= domain;
                }
            }
            pending = kept;
        }
    }
}

}  // namespace rvx::batch::kernels
