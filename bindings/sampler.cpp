/*
 * Makes the epoch-aware sampler available to Python as a sequence whose order set_epoch selects.
 * Unlike the plain block shuffle's binding, this one gives block_size and seed defaults, so a
 * dataset size alone is enough to construct it.
 */
#include <rvx/sampler.hpp>

#include "index_list.hpp"
#include "index_slots.hpp"
#include "registration.hpp"

namespace py = pybind11;

void rvx::bindings::register_sampler(py::module_& m) {
    py::class_<Sampler> cls(m, "Sampler", R"(
PyTorch-compatible RVX Sampler.

Drop-in replacement for torch.utils.data.RandomSampler with O(1) memory.

Args:
    dataset_size: Total number of samples
    block_size: Samples per block (default 1024)
    seed: Base seed for reproducibility (default 42)
    rounds: Feistel rounds (default 6)
)");
    // The address of operator[] is taken without a cast, here and in the call below, which
    // compiles only while the operator has a single overload.
    cls.def(py::init<std::size_t, std::size_t, std::uint64_t, std::size_t>(), py::arg("dataset_size"),
             py::arg("block_size") = 1024, py::arg("seed") = 42, py::arg("rounds") = rvx::default_rounds)
        .def("set_epoch", &Sampler::set_epoch, py::arg("epoch"))
        .def("__len__", &Sampler::size)
        .def("__getitem__", &Sampler::operator[])
        .def("size", &Sampler::size)
        .def("block_size", &Sampler::block_size)
        .def("num_blocks", &Sampler::num_blocks)
        .def("epoch", &Sampler::epoch)
        .def("seed", &Sampler::seed)
        .def("get_block_to_load", &Sampler::get_block_to_load, py::arg("position"))
        .def("get_intra_block_order", as_index_list(&Sampler::get_intra_block_order), py::arg("block_id"));
    // Must name the same member as __getitem__ above, or indexing would depend on the route taken.
    serve_indexing_from_slots<&Sampler::operator[]>(cls);
}
