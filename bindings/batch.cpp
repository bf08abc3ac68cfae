// The two batch functions: runs of the block-shuffled sequence written
// straight into a fresh NumPy array. The call keeps the GIL; a long one still
// answers Ctrl-C, because the fill asks between its chunks of work whether a
// signal is pending.
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include <rvx/io_block_shuffle.hpp>

#include "../src/batch.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace {

// The rounds of the batch functions are fixed.
constexpr std::size_t batch_rounds = rvx::default_rounds;

// Runs the Python signal handlers of pending signals (in the main thread
// only); true when one raised, KeyboardInterrupt for Ctrl-C.
bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }

py::array_t<std::size_t> shuffled_indices(std::uint64_t seed, std::size_t dataset_size, std::size_t block_size,
                                          std::size_t start_idx, std::size_t count) {
    const rvx::IOBlockShuffle shuffle(dataset_size, block_size, seed, batch_rounds);
    if (count > dataset_size || start_idx > dataset_size - count) {
        throw std::out_of_range("start_idx " + std::to_string(start_idx) + " + count " + std::to_string(count) +
                                " exceeds dataset_size " + std::to_string(dataset_size));
    }
    if (count > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / sizeof(std::size_t)) {
        throw std::bad_alloc();  // no array of this many indices can exist
    }
    py::array_t<std::size_t> result(static_cast<py::ssize_t>(count));
    if (!rvx::batch::fill(shuffle, start_idx, count, result.mutable_data(), {&signal_raised, nullptr})) {
        throw py::error_already_set();  // the handler's exception; the half-written array goes with `result`
    }
    return result;
}

}  // namespace

void rvx::bindings::register_batch_functions(py::module_& m) {
    m.def("get_shuffled_indices", &shuffled_indices, py::arg("seed"), py::arg("dataset_size"), py::arg("block_size"),
          py::arg("start_idx"), py::arg("count"), "Generate a batch of shuffled indices as numpy array");
    m.def(
        "get_all_shuffled_indices",
        [](std::uint64_t seed, std::size_t dataset_size, std::size_t block_size) {
            return shuffled_indices(seed, dataset_size, block_size, 0, dataset_size);
        },
        py::arg("seed"), py::arg("dataset_size"), py::arg("block_size"), "Generate all shuffled indices for a dataset");
}
