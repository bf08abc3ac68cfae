// The batch fill at any round count, for bench/speed.py through ctypes: the
// module's own batch functions are fixed at 6 rounds. Built by
// `make bench-lib` as build/bench/librvx_bench_fill.so.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <rvx/io_block_shuffle.hpp>

#include "batch.hpp"

// Writes IOBlockShuffle(dataset_size, block_size, seed, rounds).permute(p)
// to out[p] for every position, as rvx::batch::fill chooses to (widest
// variant, the thread budget). Returns 0, or -1 for arguments the shuffle refuses.
extern "C" __attribute__((visibility("default"))) int rvx_bench_fill(std::uint64_t seed, std::size_t dataset_size,
                                                                     std::size_t block_size, std::size_t rounds,
                                                                     std::size_t* out) noexcept {
    try {
        const rvx::IOBlockShuffle shuffle(dataset_size, block_size, seed, rounds);
        rvx::batch::fill(shuffle, 0, dataset_size, out);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}
