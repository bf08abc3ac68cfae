#include "batch.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "kernels.hpp"

namespace rvx::batch {
namespace {

using RunKernel = void (*)(const FeistelPermutation&, std::size_t, std::size_t, std::size_t, std::size_t*) noexcept;
using TableKernel = void (*)(const kernels::RoundTables&, std::size_t, std::size_t, std::size_t, std::size_t*) noexcept;

// Below this many positions a second thread costs more than it saves.
constexpr std::size_t min_positions_per_thread = std::size_t{1} << 16;

struct Kernels {
    RunKernel run;
    TableKernel tables;
    std::uint32_t table_half_bits;  // largest tables `tables` takes; 0 for none
};

Kernels kernels_for(Isa isa) noexcept {
    switch (isa) {
#ifdef RVX_HAVE_X86_KERNELS
        case Isa::avx512:
            return {kernels::permute_run_avx512, kernels::permute_run_tables_avx512, kernels::avx512_table_half_bits};
        // Hashing four lanes at once beats scalar table lookups here.
        case Isa::avx2: return {kernels::permute_run_avx2, nullptr, 0};
#endif
        default:
            return {kernels::permute_run_scalar, kernels::permute_run_tables_scalar,
                    kernels::RoundTables::max_half_bits};
    }
}

// Block positions whose block ids are computed together, ahead of their runs:
// with small blocks the block-level walks are most of the work, and the
// kernels run them side by side.
constexpr std::size_t block_lookahead = 256;

// One thread's share: walks the positions block run by block run, so each
// block costs one walk of the block-level network and one key derivation.
void fill_serial(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                 Kernels kernel) noexcept {
    if (count == 0) return;
    const FeistelPermutation& block_perm = shuffle.block_perm();
    const bool batch_blocks = block_perm.size() >= 2 && block_perm.rounds() <= FeistelPermutation::cached_rounds;
    const std::size_t block_size = shuffle.block_size();
    const std::size_t last_position = shuffle.locate(start + count - 1).block_position;
    std::size_t ids[block_lookahead];
    kernels::RoundTables tables;
    std::size_t done = 0;
    while (done < count) {
        auto at = shuffle.locate(start + done);
        const std::size_t ahead = std::min(block_lookahead, last_position - at.block_position + 1);
        if (batch_blocks) {
            kernel.run(block_perm, at.block_position, ahead, 0, ids);
        } else {
            ids[0] = block_perm.permute_unchecked(at.block_position);
        }
        const std::size_t computed = batch_blocks ? ahead : 1;
        for (std::size_t i = 0; i < computed; ++i, at.offset = 0) {
            const std::size_t block = ids[i];
            const std::size_t length = shuffle.block_length(block);
            const std::size_t run = std::min(count - done, length - at.offset);
            const std::size_t base = block * block_size;
            if (length < 2) {
                out[done] = base;  // a one-item block serves its only item
            } else {
                const FeistelPermutation perm = shuffle.block_permutation(block);
                if (kernels::RoundTables::pay_off(perm, run, kernel.table_half_bits)) {
                    tables.build(perm);
                    kernel.tables(tables, at.offset, run, base, out + done);
                } else if (perm.rounds() <= FeistelPermutation::cached_rounds) {
                    kernel.run(perm, at.offset, run, base, out + done);
                } else {
                    kernels::permute_run_scalar(perm, at.offset, run, base, out + done);
                }
            }
            done += run;
        }
    }
}

}  // namespace

bool supported(Isa isa) noexcept {
    switch (isa) {
        case Isa::scalar: return true;
#ifdef RVX_HAVE_X86_KERNELS
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
#endif
        default: return false;
    }
}

Isa best_isa() noexcept {
    static const Isa best = supported(Isa::avx512) ? Isa::avx512 : supported(Isa::avx2) ? Isa::avx2 : Isa::scalar;
    return best;
}

const char* name(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        default: return "scalar";
    }
}

void fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads) {
    const Kernels kernel = kernels_for(supported(isa) ? isa : Isa::scalar);
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, count / min_positions_per_thread));
    if (parts == 1) {
        fill_serial(shuffle, start, count, out, kernel);
        return;
    }
    // The caller's thread takes the first share; the workers never touch Python.
    std::vector<std::thread> workers;
    workers.reserve(parts - 1);
    const std::size_t share = count / parts;
    for (std::size_t i = 1; i < parts; ++i) {
        const std::size_t first = i * share;
        const std::size_t length = i + 1 == parts ? count - first : share;
        try {
            workers.emplace_back(fill_serial, std::cref(shuffle), start + first, length, out + first, kernel);
        } catch (...) {
            // No thread to be had: do that share here instead.
            fill_serial(shuffle, start + first, length, out + first, kernel);
        }
    }
    fill_serial(shuffle, start, share, out, kernel);
    for (auto& worker : workers) worker.join();
}

void fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out) {
    // Asking the system for the core count reads /sys and costs more than a
    // small batch; it is asked once.
    static const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    fill(shuffle, start, count, out, best_isa(), cores);
}

}  // namespace rvx::batch
