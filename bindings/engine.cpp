// rvx._engine: what the rvx package computes natively. Its Order is one
// epoch's order, WindowShuffle(dataset size, block size, window,
// epoch_key(seed, epoch), rounds), built once and kept with what its walks
// keep between calls (batch::EpochOrder); the free functions build one per
// call. Every call computes with the GIL released:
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
#include "../src/read_plan.hpp"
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

void check_count(const rvx::WindowShuffle& shuffle, std::uint64_t start, std::uint64_t count, const char* what) {
    const std::uint64_t n = shuffle.dataset_size();
    if (count > n || start > n - count) {
        throw std::out_of_range("start " + std::to_string(start) + " + " + what + " " + std::to_string(count) +
                                " exceeds dataset_size " + std::to_string(n));
    }
}

void check_out(const IndexArray& out) {
    if (!out.writeable() || (out.flags() & py::array::c_style) == 0 || out.ndim() != 1) {
        throw py::type_error("out must be a writeable, C-contiguous, one-dimensional int64 array");
    }
}

// What a plan of reads gives Python: rvx::batch::ReadPlan as int64 arrays,
// and the positions [start, stop) it serves, `order[k]` being the place in
// the joined reads of the sample served at position start + k.
struct PlanArrays {
    std::uint64_t start;
    std::uint64_t stop;
    IndexArray blocks, firsts, lengths, starts, order, run_bounds, run_offsets, read_bounds, order_bounds;
};

// One epoch's order, kept: the argument checks happen once, here.
class Order {
public:
    Order(std::uint64_t dataset_size, std::uint64_t block_size, std::uint64_t window, std::uint64_t seed,
          std::uint64_t epoch, std::uint64_t rounds)
        : seed_(seed), epoch_(epoch), order_(make_shuffle(dataset_size, block_size, window, seed, epoch, rounds)) {}

    [[nodiscard]] const rvx::WindowShuffle& shuffle() const noexcept { return order_.shuffle(); }
    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }
    [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }

    [[nodiscard]] std::uint64_t index(std::uint64_t position) const { return shuffle().permute(position); }
    [[nodiscard]] std::uint64_t position(std::uint64_t index) const { return shuffle().inverse_permute(index); }

    IndexArray indices(std::uint64_t start, std::uint64_t count) {
        check_count(shuffle(), start, count, "count");
        IndexArray result = new_array(count);
        std::size_t* out = slots(result);
        without_gil([&](rvx::batch::StopCheck check) { return order_.fill(start, count, out, check); });
        return result;
    }

    // The same into `out`, an int64 array the caller holds (a buffer reused
    // from call to call costs no allocation and no page faults).
    void fill(std::uint64_t start, IndexArray out) {
        check_out(out);
        const auto count = static_cast<std::uint64_t>(out.shape(0));
        check_count(shuffle(), start, count, "len(out)");
        std::size_t* values = slots(out);
        without_gil([&](rvx::batch::StopCheck check) { return order_.fill(start, count, values, check); });
    }

    PlanArrays plan(std::uint64_t start, std::uint64_t stop, std::uint64_t at_least, bool joined, bool runs) {
        check_range(shuffle(), start, stop);
        const std::size_t end = rvx::batch::plan_end(shuffle(), start, stop, at_least);
        IndexArray order = new_array(end - start);
        std::size_t* places = slots(order);
        rvx::batch::ReadPlan plan;
        without_gil([&](rvx::batch::StopCheck check) {
            if (!order_.fill_window_offsets(start, end - start, places, check)) return false;
            rvx::batch::plan_reads(shuffle(), start, end, places, plan, joined, runs);
            return true;
        });
        return {start,
                end,
                to_array(plan.blocks),
                to_array(plan.firsts),
                to_array(plan.lengths),
                to_array(plan.starts),
                std::move(order),
                to_array(plan.run_bounds),
                to_array(plan.run_offsets),
                to_array(plan.read_bounds),
                to_array(plan.order_bounds)};
    }

private:
    std::uint64_t seed_;
    std::uint64_t epoch_;
    rvx::batch::EpochOrder order_;
};

}  // namespace

void rvx::bindings::register_engine(py::module_& m) {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
#define RVX_ORDER_ARGS                                                                                     \
    py::arg("dataset_size"), py::arg("block_size"), py::arg("window"), py::arg("seed"), py::arg("epoch"), \
        py::arg("rounds")
    m.def("epoch_key", &rvx::epoch_key, py::arg("seed"), py::arg("epoch"),
          "The key of the order that a base seed selects for an epoch.");
    py::class_<PlanArrays>(m, "ReadPlan",
                           "The reads behind positions [start, stop) of an epoch's order, joined one after the "
                           "other: read r takes the samples [firsts[r], firsts[r] + lengths[r]) of block blocks[r] "
                           "into the joined reads at starts[r]; the sample served at position start + k is at "
                           "order[k] there. Read r serves the samples of its block at offsets "
                           "run_offsets[run_bounds[r]:run_bounds[r + 1]], in serving order. Window w of the stretch takes the "
                           "reads [read_bounds[w], read_bounds[w + 1]) and serves positions [order_bounds[w], "
                           "order_bounds[w + 1]) of it.")
        .def_readonly("start", &PlanArrays::start)
        .def_readonly("stop", &PlanArrays::stop)
        .def_readonly("blocks", &PlanArrays::blocks)
        .def_readonly("firsts", &PlanArrays::firsts)
        .def_readonly("lengths", &PlanArrays::lengths)
        .def_readonly("starts", &PlanArrays::starts)
        .def_readonly("order", &PlanArrays::order)
        .def_readonly("run_bounds", &PlanArrays::run_bounds)
        .def_readonly("run_offsets", &PlanArrays::run_offsets)
        .def_readonly("read_bounds", &PlanArrays::read_bounds)
        .def_readonly("order_bounds", &PlanArrays::order_bounds);
    py::class_<Order>(m, "Order",
                      "One epoch's order, built once and kept with what its walks keep between calls, so that "
                      "a stream of short calls costs per index about what one long call does.")
        .def(py::init<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(),
             RVX_ORDER_ARGS)
        .def_property_readonly("dataset_size", [](const Order& o) { return o.shuffle().dataset_size(); })
        .def_property_readonly("block_size", [](const Order& o) { return o.shuffle().block_size(); })
        .def_property_readonly("window", [](const Order& o) { return o.shuffle().window(); },
                               "Blocks per window: the window asked for, at most the number of blocks.")
        .def_property_readonly("seed", &Order::seed)
        .def_property_readonly("epoch", &Order::epoch)
        .def_property_readonly("rounds", [](const Order& o) { return o.shuffle().rounds(); })
        .def_property_readonly("num_windows", [](const Order& o) { return o.shuffle().num_windows(); })
        .def("__len__", [](const Order& o) { return o.shuffle().dataset_size(); })
        .def("index", &Order::index, py::arg("position"), "The index served at `position`.")
        .def("position", &Order::position, py::arg("index"), "The position at which `index` is served.")
        .def("indices", &Order::indices, py::arg("start"), py::arg("count"),
             "The indices served at positions start .. start + count - 1, as an int64 array.")
        .def("fill", &Order::fill, py::arg("start"), py::arg("out").noconvert(),
             "Writes the indices served at positions start .. start + len(out) - 1 into out, an int64 array.")
        .def("plan", &Order::plan, py::arg("start"), py::arg("stop"), py::arg("at_least"), py::arg("joined") = true,
             py::arg("runs") = true,
             "The reads behind positions start .. stop - 1, or behind the windows from start's on up to the "
             "first one that reaches start + at_least positions (at least one unless start == stop), as a "
             "ReadPlan. A start inside a window lists only the blocks still needed. With joined=False each "
             "window's reads are joined on their own: its starts and order count from its first read. With "
             "runs=False, run_bounds and run_offsets are left empty.");
    m.def("indices",
          [](std::uint64_t n, std::uint64_t b, std::uint64_t w, std::uint64_t s, std::uint64_t e, std::uint64_t r,
             std::uint64_t start, std::uint64_t count) { return Order(n, b, w, s, e, r).indices(start, count); },
          RVX_ORDER_ARGS, py::arg("start"), py::arg("count"),
          "The indices served at positions start .. start + count - 1 of the epoch's order, as an int64 array.");
    m.def("fill",
          [](std::uint64_t n, std::uint64_t b, std::uint64_t w, std::uint64_t s, std::uint64_t e, std::uint64_t r,
             std::uint64_t start, IndexArray out) { Order(n, b, w, s, e, r).fill(start, std::move(out)); },
          RVX_ORDER_ARGS, py::arg("start"), py::arg("out").noconvert(),
          "Writes the indices served at positions start .. start + len(out) - 1 into out, an int64 array.");
    m.def("index",
          [](std::uint64_t n, std::uint64_t b, std::uint64_t w, std::uint64_t s, std::uint64_t e, std::uint64_t r,
             std::uint64_t position) { return make_shuffle(n, b, w, s, e, r).permute(position); },
          RVX_ORDER_ARGS, py::arg("position"), "The index served at `position`.");
    m.def("position",
          [](std::uint64_t n, std::uint64_t b, std::uint64_t w, std::uint64_t s, std::uint64_t e, std::uint64_t r,
             std::uint64_t index) { return make_shuffle(n, b, w, s, e, r).inverse_permute(index); },
          RVX_ORDER_ARGS, py::arg("index"), "The position at which `index` is served.");
#undef RVX_ORDER_ARGS
}
