// Batch evaluation of IOBlockShuffle::permute over a run of positions, with
// SIMD variants chosen at run time and large requests split across cores.
// Every variant writes exactly what permute() gives, position by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <rvx/io_block_shuffle.hpp>
#include <rvx/window_shuffle.hpp>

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

// The same for a windowed order: out[k] = shuffle.permute(start + k).
bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
          StopCheck check = {});
bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check = {});

// Where the sample at each position lies in its window's blocks: out[k] is
// slot * block_size + offset for the sample at offset `offset` of the block
// in slot `slot` of its window (WindowShuffle::window_block), that is, its
// offset in its block for a window of one block.
bool fill_window_offsets(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                         StopCheck check = {});

// An epoch's order with what its walks keep from call to call: the round
// tables of the block-level network and of the window being served, and
// the blocks of the windows ahead. A stream of short fills (a sampler
// serving batch after batch) then costs per index about what one long fill
// does. Calls from several threads at once are safe: one keeps the state,
// the others walk with states of their own. Long fills split across cores
// as the free functions do.
class EpochOrder {
public:
    explicit EpochOrder(const WindowShuffle& shuffle);
    ~EpochOrder();
    EpochOrder(const EpochOrder&) = delete;
    EpochOrder& operator=(const EpochOrder&) = delete;

    [[nodiscard]] const WindowShuffle& shuffle() const noexcept { return shuffle_; }

    // out[k] = shuffle().permute(start + k) for k < count; requires
    // start + count <= shuffle().dataset_size(). False when `check` stopped it.
    bool fill(std::size_t start, std::size_t count, std::size_t* out, StopCheck check = {});
    // The same as batch::fill_window_offsets.
    bool fill_window_offsets(std::size_t start, std::size_t count, std::size_t* out, StopCheck check = {});

private:
    struct Walk;
    bool walk(std::size_t start, std::size_t count, std::size_t* out, StopCheck check, bool offsets);

    WindowShuffle shuffle_;
    std::mutex mutex_;
    std::unique_ptr<Walk> walk_;
};

}  // namespace rvx::batch
