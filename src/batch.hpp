// Batch evaluation of IOBlockShuffle::permute over a run of positions, with
// SIMD variants chosen at run time and large requests split across cores.
// Every variant writes exactly what permute() gives, position by position.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rvx/io_block_shuffle.hpp>

#include "dispatch.hpp"

namespace rvx::batch {

// Asked by the calling thread between chunks of work, whatever the thread
// count; when it answers true, the fill stops early. Chunks are short (a few
// milliseconds at most), so an answer takes effect promptly.
struct StopCheck {
    bool (*stop_requested)(void* context) = nullptr;
    void* context = nullptr;
};

// Writes shuffle.permute(start + k) to out[k] for k < count, with the best
// variant and as many threads as the request is worth and the process may
// run at once. Requires start + count <= shuffle.dataset_size(). Returns
// false when `check` stopped it, leaving out[] partly written; every thread
// it started has ended by then.
bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
          StopCheck check = {});

// The same with the variant and the thread count fixed (threads 0 counts as 1;
// a variant this CPU lacks falls back to scalar).
bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check = {});

}  // namespace rvx::batch
