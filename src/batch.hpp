// Batch evaluation of IOBlockShuffle::permute over a run of positions, with
// SIMD variants chosen at run time and large requests split across cores.
// Every variant writes exactly what permute() gives, position by position.
#pragma once

#include <cstddef>

#include <rvx/io_block_shuffle.hpp>

namespace rvx::batch {

enum class Isa { scalar, avx2, avx512 };

// Whether this CPU (and this build) can run the variant.
[[nodiscard]] bool supported(Isa isa) noexcept;
// The widest supported variant.
[[nodiscard]] Isa best_isa() noexcept;
[[nodiscard]] const char* name(Isa isa) noexcept;

// Writes shuffle.permute(start + k) to out[k] for k < count, with the best
// variant and as many threads as the request is worth. Requires
// start + count <= shuffle.dataset_size().
void fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out);

// The same with the variant and the thread count fixed (threads 0 counts as 1).
void fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads);

}  // namespace rvx::batch
