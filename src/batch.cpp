#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "cpu_budget.hpp"
#include "dispatch.hpp"
#include "kernels.hpp"

namespace rvx::batch {
namespace {

using detail::Access;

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

// Table storage that grows to the largest tables asked of it. A failed
// allocation only costs speed: the caller hashes instead.
class TableStorage {
public:
    // Room for `entries` values, or null.
    [[nodiscard]] std::uint32_t* reserve(std::size_t entries) noexcept {
        if (entries > capacity_) {
            values_.reset(new (std::nothrow) std::uint32_t[entries]);
            capacity_ = values_ ? entries : 0;
        }
        return values_.get();
    }

private:
    std::unique_ptr<std::uint32_t[]> values_;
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
        : block_perm_(Access::block_perm(shuffle)),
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
    TableStorage block_table_storage_;
    kernels::RoundTables block_tables_;
    kernels::RoundKeys keys_;
    TableStorage table_storage_;
};

// Fills positions start .. start + count - 1 block run by block run, so each
// block costs one walk of the block-level network and one key derivation.
void fill_serial(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                 const Kernels& kernel, Workspace& workspace) noexcept {
    if (count == 0) return;
    const FeistelPermutation& block_perm = Access::block_perm(shuffle);
    const bool batch_blocks = block_perm.size() >= 2;
    const std::size_t block_size = shuffle.block_size();
    const std::size_t last_position = Access::locate(shuffle, start + count - 1).block_position;
    std::size_t ids[block_lookahead];
    std::size_t done = 0;
    while (done < count) {
        auto at = Access::locate(shuffle, start + done);
        const std::size_t ahead = std::min(block_lookahead, last_position - at.block_position + 1);
        if (batch_blocks) {
            workspace.block_ids(at.block_position, ahead, kernel, ids);
        } else {
            ids[0] = 0;  // a single block
        }
        const std::size_t computed = batch_blocks ? ahead : 1;
        for (std::size_t i = 0; i < computed; ++i, at.offset = 0) {
            const std::size_t block = ids[i];
            const std::size_t length = Access::block_length(shuffle, block);
            const std::size_t run = std::min(count - done, length - at.offset);
            const std::size_t base = block * block_size;
            if (length < 2) {
                out[done] = base;  // a one-item block serves its only item
            } else {
                workspace.run(Access::block_permutation(shuffle, block), at.offset, run, base, kernel, out + done);
            }
            done += run;
        }
    }
}

// ------------------------------------------------------------ threads

// One request cut into chunks that the calling thread and its workers take
// in turn, so a thread that is slowed down (the machine is shared) takes
// fewer of them instead of holding up the rest.
class Chunks {
public:
    Chunks(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
           Kernels kernel) noexcept
        : shuffle_(shuffle), start_(start), count_(count), out_(out), kernel_(kernel),
          chunks_(count / chunk_positions + (count % chunk_positions != 0)) {}

    // Fills the next chunk; false when none is left or the fill was stopped.
    bool fill_next(Workspace& workspace) noexcept {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        const std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks_) return false;
        const std::size_t first = chunk * chunk_positions;
        fill_serial(shuffle_, start_ + first, std::min(chunk_positions, count_ - first), out_ + first, kernel_,
                    workspace);
        return true;
    }

    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

    [[nodiscard]] const IOBlockShuffle& shuffle() const noexcept { return shuffle_; }
    [[nodiscard]] std::size_t block_walks_per_thread() const noexcept { return block_walks_per_thread_; }
    void set_threads(std::size_t threads) noexcept {
        std::size_t walks = 0;
        if (count_ > 0) {
            walks = Access::locate(shuffle_, start_ + count_ - 1).block_position -
                    Access::locate(shuffle_, start_).block_position + 1;
        }
        block_walks_per_thread_ = walks / threads;
    }

private:
    const IOBlockShuffle& shuffle_;
    std::size_t start_;
    std::size_t count_;
    std::size_t* out_;
    Kernels kernel_;
    std::size_t chunks_;
    std::size_t block_walks_per_thread_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
};

// Worker threads over one Chunks. Leaving the scope, by return or by an
// exception from the stop check, stops the rest of the work and joins them,
// so no worker outlives the request or its output.
class Crew {
public:
    explicit Crew(Chunks& chunks) noexcept : chunks_(chunks) {}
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
                    Workspace workspace(chunks.shuffle(), chunks.block_walks_per_thread());
                    while (chunks.fill_next(workspace)) {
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
    Chunks& chunks_;
    std::vector<std::thread> threads_;
};

}  // namespace

bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check) {
    Chunks chunks(shuffle, start, count, out, kernels_for(supported(isa) ? isa : Isa::scalar));
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, count / min_positions_per_thread));
    chunks.set_threads(parts);
    Crew crew(chunks);
    if (parts > 1) crew.start(parts - 1);
    // The calling thread works too, and only it asks the stop check, between
    // its chunks; the workers never touch the caller's world (Python).
    Workspace workspace(shuffle, chunks.block_walks_per_thread());
    for (;;) {
        if (check.stop_requested != nullptr && check.stop_requested(check.context)) return false;
        if (!chunks.fill_next(workspace)) break;
    }
    crew.finish();  // at most one chunk each still running
    return true;
}

bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, StopCheck check) {
    // A request too small for two threads does not ask for the budget.
    const unsigned threads = count >= 2 * min_positions_per_thread ? thread_budget() : 1;
    return fill(shuffle, start, count, out, best_isa(), threads, check);
}

}  // namespace rvx::batch
