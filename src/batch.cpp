#include "batch.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cpu_budget.hpp"
#include "dispatch.hpp"
#include "kernels.hpp"

namespace rvx::batch {
namespace {

// Below this many positions a second thread costs more than it saves.
constexpr std::size_t min_positions_per_thread = std::size_t{1} << 16;

// The unit of work that threads take in turn, and after which the calling
// thread asks whether to stop. The slowest path takes about 40 ns per
// position on a busy core, so a chunk lasts a few milliseconds at most; a
// chunk costs about a microsecond to start (the block-level walks and key
// derivations of a partial block at each end), well under 1 % even on the
// fastest path.
constexpr std::size_t chunk_positions = std::size_t{1} << 16;

// Block positions whose block ids are computed together, ahead of their runs:
// with small blocks the block-level walks are most of the work, and the
// kernels run them side by side.
constexpr std::size_t block_lookahead = 256;

// Storage that grows to the most values asked of it. A failed allocation
// only costs speed: the caller computes without it (hashing instead of
// reading tables, say).
template <class T>
class Storage {
public:
    // Room for `entries` values, or null.
    [[nodiscard]] T* reserve(std::size_t entries) noexcept {
        if (entries > capacity_) {
            values_.reset(new (std::nothrow) T[entries]);
            capacity_ = values_ ? entries : 0;
        }
        return values_.get();
    }
    [[nodiscard]] const T* data() const noexcept { return values_.get(); }

private:
    std::unique_ptr<T[]> values_;
    std::size_t capacity_ = 0;
};

// What one thread of a fill keeps from chunk to chunk: storage for the round
// keys and tables of the networks it meets, and the block-level network's
// keys and tables, which every chunk of the request shares. Round keys of
// any count are derived here once per network, never per pass.
class Workspace {
public:
    // `block_walks`: about how many block-level walks this thread will run
    // for the request, which decides whether the block-level tables pay off.
    Workspace(const IOBlockShuffle& shuffle, std::size_t block_walks) noexcept
        : block_perm_(shuffle.block_order()),
          block_net_(block_keys_.derive(block_perm_)),
          block_walks_(block_walks) {}
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Block ids of block positions first .. first + count - 1 (the block-level
    // network has at least two items). Its tables, when the thread's share
    // of the request has enough walks for them, are built on first use and
    // kept for the rest of the request.
    void block_ids(std::size_t first, std::size_t count, const Kernels& kernel, std::size_t* out) noexcept {
        if (!block_tables_.values && kernels::RoundTables::pay_off(block_perm_, block_walks_)) {
            if (std::uint32_t* storage = block_table_storage_.reserve(kernels::RoundTables::entries(block_perm_))) {
                block_tables_ = kernel.build_tables(block_net_, storage);
            }
        }
        if (block_tables_.values) {
            table_kernel(kernel, block_tables_.half_bits)(block_tables_, first, count, 0, out);
        } else {
            kernel.block_ids(block_net_, first, count, 0, out);
        }
    }

    // Counts `walks` more block-level walks toward the tables' pay-off: an
    // order kept from call to call builds them once its calls have walked
    // as many blocks as the tables have entries.
    void expect_block_walks(std::size_t walks) noexcept { block_walks_ += walks; }

    // run() for the network of a window, whose tables are kept until another
    // window's are needed: streaming calls that each serve part of a window
    // build them once. `walks`: how many walks of this network are to come,
    // which decides whether building them pays off.
    void run_kept(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
                  std::size_t walks, const Kernels& kernel, std::size_t* out) noexcept {
        const std::uint64_t key = perm.round_key(0);
        const bool kept = kept_tables_.values != nullptr && kept_key_ == key && kept_tables_.domain == perm.size() &&
                          kept_tables_.rounds == perm.rounds();
        if (!kept && kernels::RoundTables::pay_off(perm, std::max(walks, count))) {
            if (std::uint32_t* storage = kept_storage_.reserve(kernels::RoundTables::entries(perm))) {
                kept_tables_ = kernel.build_tables(keys_.derive(perm), storage);
                kept_key_ = key;
            } else {
                kept_tables_ = {};
            }
        }
        if (kept_tables_.values != nullptr && kept_key_ == key && kept_tables_.domain == perm.size() &&
            kept_tables_.rounds == perm.rounds()) {
            table_kernel(kernel, kept_tables_.half_bits)(kept_tables_, first, count, base, out);
            return;
        }
        kernel.run(keys_.derive(perm), first, count, base, out);
    }

    // out[k] = base + perm.permute(first + k) for k < count (perm has at least two items).
    void run(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
             const Kernels& kernel, std::size_t* out) noexcept {
        const kernels::Network net = keys_.derive(perm);
        if (kernels::RoundTables::pay_off(perm, count)) {
            if (std::uint32_t* storage = table_storage_.reserve(kernels::RoundTables::entries(perm))) {
                const kernels::RoundTables tables = kernel.build_tables(net, storage);
                table_kernel(kernel, tables.half_bits)(tables, first, count, base, out);
                return;
            }
        }
        kernel.run(net, first, count, base, out);
    }

private:
    static TableKernel table_kernel(const Kernels& kernel, std::uint32_t half_bits) noexcept {
        return half_bits <= kernel.small_table_half_bits ? kernel.small_tables : kernel.tables;
    }

    const FeistelPermutation& block_perm_;
    kernels::RoundKeys block_keys_;
    kernels::Network block_net_;
    std::size_t block_walks_;
    Storage<std::uint32_t> block_table_storage_;
    kernels::RoundTables block_tables_;
    kernels::RoundKeys keys_;
    Storage<std::uint32_t> table_storage_;
    Storage<std::uint32_t> kept_storage_;
    kernels::RoundTables kept_tables_;
    std::uint64_t kept_key_ = 0;
};

// What a fill writes: the dataset index at each position, or where that
// sample lies in what its window reads (its offset in its block, for a
// two-level order).
enum class Values { indices, window_offsets };

// Fills positions start .. start + count - 1 block run by block run, so each
// block costs one walk of the block-level network and one key derivation.
void fill_serial(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                 const Kernels& kernel, Workspace& workspace, Values values) noexcept {
    if (count == 0) return;
    const FeistelPermutation& block_perm = shuffle.block_order();
    const bool batch_blocks = block_perm.size() >= 2;
    const std::size_t block_size = shuffle.block_size();
    const std::size_t last_position = shuffle.locate(start + count - 1).block_position;
    std::size_t ids[block_lookahead];
    std::size_t done = 0;
    while (done < count) {
        auto at = shuffle.locate(start + done);
        const std::size_t ahead = std::min(block_lookahead, last_position - at.block_position + 1);
        if (batch_blocks) {
            workspace.block_ids(at.block_position, ahead, kernel, ids);
        } else {
            ids[0] = 0;  // a single block
        }
        const std::size_t computed = batch_blocks ? ahead : 1;
        for (std::size_t i = 0; i < computed; ++i, at.offset = 0) {
            const std::size_t block = ids[i];
            const std::size_t length = shuffle.get_block_size(block);
            const std::size_t run = std::min(count - done, length - at.offset);
            const std::size_t base = values == Values::indices ? block * block_size : 0;
            if (length < 2) {
                out[done] = base;  // a one-item block serves its only item
            } else {
                workspace.run(shuffle.block_permutation(block), at.offset, run, base, kernel, out + done);
            }
            done += run;
        }
    }
}

// The blocks of consecutive windows, slot by slot: what the samples of a
// window map onto once its network has placed them. One stratum's blocks
// for a run of windows are one run of its network, so a row costs one key
// derivation and the SIMD walks of that run instead of a walk, keys
// included, per block.
class WindowSlots {
public:
    // `streaming`: the slots are kept from call to call of one order.
    explicit WindowSlots(bool streaming = false) noexcept : streaming_(streaming) {}

    // Whether the blocks of window j are at hand, computing them (with the
    // windows after it, up to `ahead` in all) if not. False when their
    // storage cannot be had: the caller then maps sample by sample.
    bool cover(const WindowShuffle& shuffle, std::size_t j, std::size_t ahead, const Kernels& kernel,
               Workspace& workspace) noexcept {
        if (j >= first_ && j < first_ + count_) return true;
        const std::size_t strata = shuffle.window();
        // Kept from call to call, rows that a walk runs past are followed by
        // twice as many: a stream of short calls costs what one long call does.
        if (streaming_ && count_ > 0 && j == first_ + count_) ahead = std::max(ahead, 2 * count_);
        ahead = std::min(ahead, shuffle.num_windows() - j);
        const std::size_t windows = std::clamp<std::size_t>(max_entries / strata, 1, ahead);
        std::size_t* table = storage_.reserve(strata * windows);
        // A window has at most 2 * strata - 1 blocks.
        if (table == nullptr || row_.reserve(2 * strata) == nullptr) return false;
        for (std::size_t s = 0; s < strata; ++s) {
            const FeistelPermutation stratum = shuffle.stratum(s);
            const std::size_t base = shuffle.stratum_start(s);
            std::size_t* row = table + s * windows;
            if (stratum.size() < 2) {
                row[0] = base;  // one window, one block
            } else {
                workspace.run(stratum, j, windows, base, kernel, row);
            }
        }
        first_ = j;
        count_ = windows;
        return true;
    }

    [[nodiscard]] bool streaming() const noexcept { return streaming_; }

    // Sample offsets k of window j (in its concatenated blocks) to dataset
    // indices, in place. Requires cover() to have answered true for j.
    void map(const WindowShuffle& shuffle, std::size_t j, std::size_t* values, std::size_t count,
             const Kernels& kernel) noexcept {
        const std::size_t b = shuffle.block_size();
        const std::size_t slots = shuffle.window_blocks(j);
        const std::size_t strata = shuffle.window();
        std::size_t* row = row_.reserve(slots);
        for (std::size_t slot = 0; slot < strata; ++slot) row[slot] = table_at(slot, j) * b;
        for (std::size_t slot = strata; slot < slots; ++slot) row[slot] = shuffle.window_block(j, slot) * b;
        const auto [cut, gap] = shuffle.window_gap(j);
        if (std::has_single_bit(b)) {
            kernel.map_slots(row, static_cast<unsigned>(std::countr_zero(b)), cut, gap, values, count);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t k = values[i] + (values[i] >= cut ? gap : 0);
            const std::size_t slot = k / b;
            values[i] = row[slot] + (k - slot * b);
        }
    }

private:
    // A few hundred KiB: the rows stay in the core's cache while they are read.
    static constexpr std::size_t max_entries = std::size_t{1} << 15;

    [[nodiscard]] std::size_t table_at(std::size_t slot, std::size_t j) const noexcept {
        return storage_.data()[slot * count_ + (j - first_)];
    }

    bool streaming_;
    Storage<std::size_t> storage_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    Storage<std::size_t> row_;  // window j's blocks' first samples, slot by slot
};

// Fills positions start .. start + count - 1 of a windowed order window by
// window: each window's network places its samples (through the same
// kernels and tables as a block's), then one pass maps them to their blocks.
void fill_serial(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                 const Kernels& kernel, Workspace& workspace, WindowSlots& slots, Values kind) noexcept {
    if (count == 0) return;
    const std::size_t last_window = shuffle.window_of(start + count - 1);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t j = shuffle.window_of(start + done);
        const std::size_t first = shuffle.window_start(j);
        const std::size_t length = shuffle.window_start(j + 1) - first;
        const std::size_t offset = start + done - first;
        const std::size_t run = std::min(count - done, length - offset);
        const FeistelPermutation perm = shuffle.window_permutation(j);
        std::size_t* values = out + done;
        if (length < 2) {
            values[0] = 0;
        } else {
            // Kept, a window's network is likely to walk the whole window.
            workspace.run_kept(perm, offset, run, 0, slots.streaming() ? length : run, kernel, values);
        }
        if (kind == Values::window_offsets) {
            const auto [cut, gap] = shuffle.window_gap(j);
            for (std::size_t i = 0; i < run; ++i) values[i] += values[i] >= cut ? gap : 0;
            done += run;
            continue;
        }
        // A window's blocks cost a walk each: worth a row only when the run
        // visits them many times over.
        if (run * 4 >= shuffle.window_blocks(j) &&
            slots.cover(shuffle, j, last_window - j + 1, kernel, workspace)) {
            slots.map(shuffle, j, values, run, kernel);
        } else {
            for (std::size_t i = 0; i < run; ++i) values[i] = shuffle.window_sample(j, values[i]);
        }
        done += run;
    }
}

// ------------------------------------------------------------ threads

// What one thread keeps from chunk to chunk of a request, per kind of order.
class BlockThread {
public:
    using Shuffle = IOBlockShuffle;

    BlockThread(const IOBlockShuffle& shuffle, std::size_t block_walks) noexcept
        : shuffle_(shuffle), workspace_(shuffle, block_walks) {}

    void fill(std::size_t start, std::size_t count, std::size_t* out, const Kernels& kernel, Values kind) noexcept {
        fill_serial(shuffle_, start, count, out, kernel, workspace_, kind);
    }

    // Kept by an order from call to call: the block-level tables are built
    // once the calls have walked enough blocks for them.
    void stream(std::size_t start, std::size_t count, std::size_t* out, const Kernels& kernel, Values kind) noexcept {
        workspace_.expect_block_walks(block_walks(shuffle_, start, count));
        fill(start, count, out, kernel, kind);
    }

    // Block-level walks of positions [start, start + count).
    static std::size_t chunk_length(const IOBlockShuffle&) noexcept { return chunk_positions; }

    static std::size_t block_walks(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count) noexcept {
        if (count == 0) return 0;
        return shuffle.locate(start + count - 1).block_position -
               shuffle.locate(start).block_position + 1;
    }

private:
    const IOBlockShuffle& shuffle_;
    Workspace workspace_;
};

class WindowThread {
public:
    using Shuffle = WindowShuffle;

    // The block-level network of the two-level order is never walked here.
    WindowThread(const WindowShuffle& shuffle, std::size_t, bool streaming = false) noexcept
        : shuffle_(shuffle), workspace_(shuffle.block_shuffle(), 0), slots_(streaming) {}

    void fill(std::size_t start, std::size_t count, std::size_t* out, const Kernels& kernel, Values kind) noexcept {
        fill_serial(shuffle_, start, count, out, kernel, workspace_, slots_, kind);
    }

    void stream(std::size_t start, std::size_t count, std::size_t* out, const Kernels& kernel, Values kind) noexcept {
        fill(start, count, out, kernel, kind);
    }

    // Whole windows, enough of them that each stratum's blocks for the
    // chunk are a run long enough to amortise its network's round tables
    // (built once per stratum and chunk, at 2^half_bits entries a round),
    // within a few milliseconds of work.
    static std::size_t chunk_length(const WindowShuffle& shuffle) noexcept {
        constexpr std::size_t windows = 256;
        constexpr std::size_t most = std::size_t{1} << 20;
        const std::size_t window = shuffle.window_start(1);
        if (window >= most / 16) return chunk_positions;
        return window * std::min(windows, most / window);
    }

    static std::size_t block_walks(const WindowShuffle&, std::size_t, std::size_t) noexcept { return 0; }

private:
    const WindowShuffle& shuffle_;
    Workspace workspace_;
    WindowSlots slots_;
};

// One request cut into chunks that the calling thread and its workers take
// in turn, so a thread that is slowed down (the machine is shared) takes
// fewer of them instead of holding up the rest.
template <class Thread>
class Chunks {
public:
    using Shuffle = typename Thread::Shuffle;

    Chunks(const Shuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Kernels kernel,
           Values kind) noexcept
        : shuffle_(shuffle), start_(start), count_(count), out_(out), kernel_(kernel), kind_(kind),
          chunk_(Thread::chunk_length(shuffle)), chunks_(count / chunk_ + (count % chunk_ != 0)) {}

    // Fills the next chunk; false when none is left or the fill was stopped.
    bool fill_next(Thread& thread) noexcept {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        const std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks_) return false;
        const std::size_t first = chunk * chunk_;
        thread.fill(start_ + first, std::min(chunk_, count_ - first), out_ + first, kernel_, kind_);
        return true;
    }

    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

    // The state of a thread taking chunks of this request.
    [[nodiscard]] Thread thread() const noexcept { return Thread(shuffle_, block_walks_per_thread_); }

    void set_threads(std::size_t threads) noexcept {
        block_walks_per_thread_ = Thread::block_walks(shuffle_, start_, count_) / threads;
    }

private:
    const Shuffle& shuffle_;
    std::size_t start_;
    std::size_t count_;
    std::size_t* out_;
    Kernels kernel_;
    Values kind_;
    std::size_t chunk_;  // positions per chunk
    std::size_t chunks_;
    std::size_t block_walks_per_thread_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
};

// Worker threads over one Chunks. Leaving the scope, by return or by an
// exception from the stop check, stops the rest of the work and joins them,
// so no worker outlives the request or its output.
template <class Thread>
class Crew {
public:
    explicit Crew(Chunks<Thread>& chunks) noexcept : chunks_(chunks) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    ~Crew() {
        chunks_.stop();
        finish();
    }

    void start(std::size_t workers) {
        threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([&chunks = chunks_] {
                    Thread thread = chunks.thread();
                    while (chunks.fill_next(thread)) {
                    }
                });
            } catch (...) {
                return;  // no more threads to be had: the others take the chunks
            }
        }
    }

    void finish() noexcept {
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    Chunks<Thread>& chunks_;
    std::vector<std::thread> threads_;
};

template <class Thread>
bool fill_threads(const typename Thread::Shuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                  Isa isa, unsigned threads, StopCheck check, Values kind = Values::indices) {
    Chunks<Thread> chunks(shuffle, start, count, out, kernels_for(supported(isa) ? isa : Isa::scalar), kind);
    const std::size_t parts =
        std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, count / min_positions_per_thread));
    chunks.set_threads(parts);
    Crew<Thread> crew(chunks);
    if (parts > 1) crew.start(parts - 1);
    // The calling thread works too, and only it asks the stop check, between
    // its chunks; the workers never touch the caller's world (Python).
    Thread thread = chunks.thread();
    for (;;) {
        if (check.stop_requested != nullptr && check.stop_requested(check.context)) return false;
        if (!chunks.fill_next(thread)) break;
    }
    crew.finish();  // at most one chunk each still running
    return true;
}

// A request too small for two threads does not ask for the budget.
unsigned threads_for(std::size_t count) noexcept {
    return count >= 2 * min_positions_per_thread ? thread_budget() : 1;
}

}  // namespace

// The walk an order keeps between calls: one thread's state, for its kind of order.
struct EpochOrder::Walk {
    explicit Walk(const WindowShuffle& shuffle) noexcept
        : kernel(kernels_for(best_isa())),
          blocks(shuffle.block_shuffle(), 0),
          windows(shuffle, 0, true),
          two_level(shuffle.window() == 1) {}

    // Positions [start, start + count), chunk by chunk, asking `check` between chunks.
    bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Values kind,
              StopCheck check) {
        const std::size_t chunk = two_level ? BlockThread::chunk_length(shuffle.block_shuffle())
                                            : WindowThread::chunk_length(shuffle);
        for (std::size_t done = 0; done < count; done += chunk) {
            if (done > 0 && check.stop_requested != nullptr && check.stop_requested(check.context)) return false;
            const std::size_t part = std::min(chunk, count - done);
            if (two_level) {
                blocks.stream(start + done, part, out + done, kernel, kind);
            } else {
                windows.stream(start + done, part, out + done, kernel, kind);
            }
        }
        return true;
    }

    Kernels kernel;
    BlockThread blocks;
    WindowThread windows;
    bool two_level;
};

EpochOrder::EpochOrder(const WindowShuffle& shuffle) : shuffle_(shuffle) {}

EpochOrder::~EpochOrder() = default;

bool EpochOrder::fill(std::size_t start, std::size_t count, std::size_t* out, StopCheck check) {
    return walk(start, count, out, check, false);
}

bool EpochOrder::fill_window_offsets(std::size_t start, std::size_t count, std::size_t* out, StopCheck check) {
    return walk(start, count, out, check, true);
}

bool EpochOrder::walk(std::size_t start, std::size_t count, std::size_t* out, StopCheck check, bool offsets) {
    const Values kind = offsets ? Values::window_offsets : Values::indices;
    const unsigned threads = threads_for(count);
    if (threads > 1) {
        // Long enough for several threads, each with a state of its own.
        if (shuffle_.window() == 1) {
            return fill_threads<BlockThread>(shuffle_.block_shuffle(), start, count, out, best_isa(), threads, check,
                                             kind);
        }
        return fill_threads<WindowThread>(shuffle_, start, count, out, best_isa(), threads, check, kind);
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        // Made on the first fill: an order used only for single lookups never needs it.
        if (!walk_) walk_ = std::make_unique<Walk>(shuffle_);
        return walk_->fill(shuffle_, start, count, out, kind, check);
    }
    // Another thread is walking this order: a state of this call's own.
    const auto own = std::make_unique<Walk>(shuffle_);
    return own->fill(shuffle_, start, count, out, kind, check);
}

bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check) {
    return fill_threads<BlockThread>(shuffle, start, count, out, isa, threads, check);
}

bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, StopCheck check) {
    return fill(shuffle, start, count, out, best_isa(), threads_for(count), check);
}

bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check) {
    if (shuffle.window() == 1) return fill(shuffle.block_shuffle(), start, count, out, isa, threads, check);
    return fill_threads<WindowThread>(shuffle, start, count, out, isa, threads, check);
}

bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, StopCheck check) {
    return fill(shuffle, start, count, out, best_isa(), threads_for(count), check);
}

bool fill_window_offsets(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                         StopCheck check) {
    const unsigned threads = threads_for(count);
    if (shuffle.window() == 1) {
        return fill_threads<BlockThread>(shuffle.block_shuffle(), start, count, out, best_isa(), threads, check,
                                         Values::window_offsets);
    }
    return fill_threads<WindowThread>(shuffle, start, count, out, best_isa(), threads, check, Values::window_offsets);
}

}  // namespace rvx::batch
