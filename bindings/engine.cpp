// rvx._engine: what the rvx package computes natively, over plain values.
// Every call builds the epoch's block shuffle from (dataset size, block size,
// seed, rounds), so it holds no state, and computes with the GIL released:
// other Python threads (a training loop, a reader's prefetch thread) run
// meanwhile. A long call in the main thread still answers Ctrl-C: every
// few tens of milliseconds it takes the GIL back just long enough to run
// the signal handlers, and stops if one raised.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <rvx/io_block_shuffle.hpp>

#include "../src/batch.hpp"
#include "../src/block_runs.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;
using IndexArray = py::array_t<std::int64_t>;

// Indices come back as int64: a dataset may have at most 2**63 samples.
constexpr std::uint64_t max_dataset_size = std::uint64_t{1} << 63;
// How often a long call in the main thread looks for pending signals.
constexpr auto signal_interval = std::chrono::milliseconds(20);
// Positions of run walking between two looks.
constexpr std::size_t walk_positions = std::size_t{1} << 16;

// Set when the module is loaded: signal handlers run in this thread only.
unsigned long main_thread_ident = 0;

// Asked between chunks of work with the GIL released. Outside the main
// thread no handler can run, so it never asks Python.
class SignalWatch {
public:
    SignalWatch() : active_(PyThread_get_thread_ident() == main_thread_ident), next_(Clock::now() + signal_interval) {}

    [[nodiscard]] rvx::batch::StopCheck check() { return {&SignalWatch::stop_requested, this}; }

    // True when a signal handler raised; its exception is then set.
    bool stop_requested() {
        if (!active_ || Clock::now() < next_) return false;
        bool raised = false;
        {
            py::gil_scoped_acquire gil;
            raised = PyErr_CheckSignals() != 0;
        }
        next_ = Clock::now() + signal_interval;
        return raised;
    }

private:
    static bool stop_requested(void* self) { return static_cast<SignalWatch*>(self)->stop_requested(); }

    bool active_;
    Clock::time_point next_;
};

rvx::IOBlockShuffle make_shuffle(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t seed,
                                 std::uint64_t rounds) {
    if (dataset_size > max_dataset_size) {
        throw std::invalid_argument("dataset_size must be at most 2**63, got " + std::to_string(dataset_size));
    }
    return rvx::IOBlockShuffle(dataset_size, block_size, seed, rounds);
}

void check_range(const rvx::IOBlockShuffle& shuffle, std::uint64_t start, std::uint64_t stop) {
    if (start > stop || stop > shuffle.dataset_size()) {
        throw std::out_of_range("positions [" + std::to_string(start) + ", " + std::to_string(stop) +
                                ") are not a range of a dataset of size " + std::to_string(shuffle.dataset_size()));
    }
}

IndexArray new_array(std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / sizeof(std::int64_t)) {
        throw std::bad_alloc();  // no array of this many indices can exist
    }
    return IndexArray(static_cast<py::ssize_t>(length));
}

std::size_t* slots(IndexArray& array) {
    // int64 and size_t are the signed and unsigned forms of one type here.
    static_assert(sizeof(std::size_t) == sizeof(std::int64_t));
    return reinterpret_cast<std::size_t*>(array.mutable_data());
}

// Fills out[0 .. count) with the indices at positions start onwards, with
// the GIL released; throws the handler's exception if a signal stopped it.
void fill(const rvx::IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out) {
    SignalWatch watch;
    bool done = false;
    {
        py::gil_scoped_release release;
        done = rvx::batch::fill(shuffle, start, count, out, watch.check());
    }
    if (!done) throw py::error_already_set();
}

IndexArray indices(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t seed, std::uint64_t rounds,
                   std::uint64_t start, std::uint64_t count) {
    const rvx::IOBlockShuffle shuffle = make_shuffle(dataset_size, block_size, seed, rounds);
    if (count > dataset_size || start > dataset_size - count) {
        throw std::out_of_range("start " + std::to_string(start) + " + count " + std::to_string(count) +
                                " exceeds dataset_size " + std::to_string(dataset_size));
    }
    IndexArray result = new_array(count);
    fill(shuffle, start, count, slots(result));
    return result;
}

py::tuple block_runs(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t seed, std::uint64_t rounds,
                     std::uint64_t start, std::uint64_t stop, std::uint64_t at_least) {
    const rvx::IOBlockShuffle shuffle = make_shuffle(dataset_size, block_size, seed, rounds);
    check_range(shuffle, start, stop);
    std::vector<rvx::batch::BlockRun> runs;
    std::size_t end = start;
    {
        SignalWatch watch;
        bool stopped = false;
        {
            py::gil_scoped_release release;
            while (end < stop && (end == start || end - start < at_least) && !(stopped = watch.stop_requested())) {
                const std::size_t step = std::min(walk_positions, static_cast<std::size_t>(at_least - (end - start)));
                end = rvx::batch::block_runs(shuffle, end, stop, step, runs);
            }
        }
        if (stopped) throw py::error_already_set();
    }
    IndexArray blocks = new_array(runs.size());
    IndexArray bounds = new_array(runs.size() + 1);
    IndexArray offsets = new_array(end - start);
    std::size_t* block_ids = slots(blocks);
    std::size_t* run_bounds = slots(bounds);
    std::size_t* items = slots(offsets);
    fill(shuffle, start, end - start, items);
    {
        py::gil_scoped_release release;
        std::size_t at = 0;
        run_bounds[0] = 0;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const std::size_t first = runs[r].block * block_size;
            for (std::size_t k = at; k < at + runs[r].length; ++k) items[k] -= first;
            at += runs[r].length;
            block_ids[r] = runs[r].block;
            run_bounds[r + 1] = at;
        }
    }
    return py::make_tuple(std::move(blocks), std::move(bounds), std::move(offsets));
}

}  // namespace

void rvx::bindings::register_engine(py::module_& m) {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.def("indices", &indices, py::arg("dataset_size"), py::arg("block_size"), py::arg("seed"), py::arg("rounds"),
          py::arg("start"), py::arg("count"),
          "The indices served at positions start .. start + count - 1 of IOBlockShuffle(dataset_size, block_size, "
          "seed, rounds), as an int64 array.");
    m.def("block_runs", &block_runs, py::arg("dataset_size"), py::arg("block_size"), py::arg("seed"),
          py::arg("rounds"), py::arg("start"), py::arg("stop"), py::arg("at_least"),
          "The runs of positions start .. stop - 1 of IOBlockShuffle(dataset_size, block_size, seed, rounds) that "
          "one block serves each, ending with the first run that reaches start + at_least positions (at least one "
          "run unless start == stop): a tuple "
          "(blocks, bounds, offsets) of int64 arrays. Run r serves items offsets[bounds[r]:bounds[r + 1]] of "
          "block blocks[r]; bounds starts at 0 and ends at the number of positions covered.");
}
