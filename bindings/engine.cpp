// rvx._engine: what the rvx package computes natively, over plain values.
// Every call builds the epoch's order, WindowShuffle(dataset size, block
// size, window, epoch_key(seed, epoch), rounds), so it holds no state, and computes with the GIL released:
// other Python threads (a training loop, a reader's prefetch thread) run
// meanwhile. A long call in the main thread still answers Ctrl-C: every
// few tens of milliseconds it takes the GIL back just long enough to run
// the signal handlers, and stops if one raised.
#include <algorithm>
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

#include <rvx/epoch_key.hpp>
#include <rvx/window_shuffle.hpp>

#include "../src/batch.hpp"
#include "../src/window_reads.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;
using IndexArray = py::array_t<std::int64_t>;

// Indices come back as int64: a dataset may have at most 2**63 samples.
constexpr std::uint64_t max_dataset_size = std::uint64_t{1} << 63;
// How often a long call in the main thread looks for pending signals.
constexpr auto signal_interval = std::chrono::milliseconds(20);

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

// The epoch's order: its key from (seed, epoch), the window of blocks.
rvx::WindowShuffle make_shuffle(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window,
                                std::uint64_t seed, std::uint64_t epoch, std::uint64_t rounds) {
    if (dataset_size > max_dataset_size) {
        throw std::invalid_argument("dataset_size must be at most 2**63, got " + std::to_string(dataset_size));
    }
    return rvx::WindowShuffle(dataset_size, block_size, window, rvx::epoch_key(seed, epoch), rounds);
}

void check_range(const rvx::WindowShuffle& shuffle, std::uint64_t start, std::uint64_t stop) {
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

IndexArray to_array(const std::vector<std::size_t>& values) {
    IndexArray array = new_array(values.size());
    std::copy(values.begin(), values.end(), slots(array));
    return array;
}

// Runs `fill(check)` with the GIL released; throws the handler's exception
// if a signal stopped it.
template <class Fill>
void without_gil(Fill&& fill) {
    SignalWatch watch;
    bool done = false;
    {
        py::gil_scoped_release release;
        done = fill(watch.check());
    }
    if (!done) throw py::error_already_set();
}

IndexArray indices(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window, std::uint64_t seed,
                   std::uint64_t epoch, std::uint64_t rounds, std::uint64_t start, std::uint64_t count) {
    const rvx::WindowShuffle shuffle = make_shuffle(dataset_size, block_size, window, seed, epoch, rounds);
    if (count > dataset_size || start > dataset_size - count) {
        throw std::out_of_range("start " + std::to_string(start) + " + count " + std::to_string(count) +
                                " exceeds dataset_size " + std::to_string(dataset_size));
    }
    IndexArray result = new_array(count);
    std::size_t* out = slots(result);
    without_gil([&](rvx::batch::StopCheck check) { return rvx::batch::fill(shuffle, start, count, out, check); });
    return result;
}

// The same into `out`, an int64 array the caller holds (a buffer reused from
// epoch to epoch costs no allocation and no page faults).
void fill_into(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window, std::uint64_t seed,
               std::uint64_t epoch, std::uint64_t rounds, std::uint64_t start, IndexArray out) {
    if (!out.writeable() || (out.flags() & py::array::c_style) == 0 || out.ndim() != 1) {
        throw py::type_error("out must be a writeable, C-contiguous, one-dimensional int64 array");
    }
    const rvx::WindowShuffle shuffle = make_shuffle(dataset_size, block_size, window, seed, epoch, rounds);
    const auto count = static_cast<std::uint64_t>(out.shape(0));
    if (count > dataset_size || start > dataset_size - count) {
        throw std::out_of_range("start " + std::to_string(start) + " + len(out) " + std::to_string(count) +
                                " exceeds dataset_size " + std::to_string(dataset_size));
    }
    std::size_t* values = slots(out);
    without_gil([&](rvx::batch::StopCheck check) { return rvx::batch::fill(shuffle, start, count, values, check); });
}

std::uint64_t index_at(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window, std::uint64_t seed,
                    std::uint64_t epoch, std::uint64_t rounds, std::uint64_t position) {
    return make_shuffle(dataset_size, block_size, window, seed, epoch, rounds).permute(position);
}

std::uint64_t position_of(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window,
                       std::uint64_t seed, std::uint64_t epoch, std::uint64_t rounds, std::uint64_t index) {
    return make_shuffle(dataset_size, block_size, window, seed, epoch, rounds).inverse_permute(index);
}

py::tuple reads(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window, std::uint64_t seed,
                std::uint64_t epoch, std::uint64_t rounds, std::uint64_t start, std::uint64_t stop,
                std::uint64_t at_least) {
    const rvx::WindowShuffle shuffle = make_shuffle(dataset_size, block_size, window, seed, epoch, rounds);
    check_range(shuffle, start, stop);
    const std::size_t end = rvx::batch::window_stretch_end(shuffle, start, stop, at_least);
    IndexArray order = new_array(end - start);
    std::size_t* offsets = slots(order);
    rvx::batch::WindowReads stretch;
    without_gil([&](rvx::batch::StopCheck check) {
        if (!rvx::batch::fill_window_offsets(shuffle, start, end - start, offsets, check)) return false;
        rvx::batch::window_reads(shuffle, start, end, offsets, stretch);
        return true;
    });
    return py::make_tuple(to_array(stretch.blocks), to_array(stretch.firsts), to_array(stretch.lengths),
                          to_array(stretch.read_bounds), std::move(order), to_array(stretch.order_bounds));
}

}  // namespace

void rvx::bindings::register_engine(py::module_& m) {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
#define RVX_ORDER_ARGS                                                                                     \
    py::arg("dataset_size"), py::arg("block_size"), py::arg("window"), py::arg("seed"), py::arg("epoch"), \
        py::arg("rounds")
    m.def("epoch_key", &rvx::epoch_key, py::arg("seed"), py::arg("epoch"),
          "The key of the order that a base seed selects for an epoch.");
    m.def("indices", &indices, RVX_ORDER_ARGS, py::arg("start"), py::arg("count"),
          "The indices served at positions start .. start + count - 1 of the epoch's order, as an int64 array.");
    m.def("fill", &fill_into, RVX_ORDER_ARGS, py::arg("start"), py::arg("out").noconvert(),
          "Writes the indices served at positions start .. start + len(out) - 1 into out, an int64 array.");
    m.def("index", &index_at, RVX_ORDER_ARGS, py::arg("position"), "The index served at `position`.");
    m.def("position", &position_of, RVX_ORDER_ARGS, py::arg("index"), "The position at which `index` is served.");
    m.def("reads", &reads, RVX_ORDER_ARGS, py::arg("start"), py::arg("stop"), py::arg("at_least"),
          "The reads behind positions start .. stop - 1, window by window, ending with the first window that "
          "reaches start + at_least positions (at least one unless start == stop): a tuple (blocks, firsts, "
          "lengths, read_bounds, order, order_bounds) of int64 arrays. Window w reads the samples "
          "[firsts[r], firsts[r] + lengths[r]) of block blocks[r] for r in [read_bounds[w], read_bounds[w + 1]); "
          "joined in that order, they serve the positions [order_bounds[w], order_bounds[w + 1]) of the stretch "
          "as order[order_bounds[w]:order_bounds[w + 1]].");
#undef RVX_ORDER_ARGS
}
