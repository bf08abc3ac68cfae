/*
 * Makes the single-level shuffle available to Python, with lookups in both directions and the
 * sequence protocol but no block queries. Length and indexing reuse dataset_size and permute, so
 * shuffle[i] and shuffle.permute(i) name one lookup.
 */
#include <rvx/simple_shuffle.hpp>

#include "index_slots.hpp"
#include "registration.hpp"

namespace py = pybind11;

void rvx::bindings::register_simple_shuffle(py::module_& m) {
    py::class_<SimpleShuffle> cls(m, "SimpleShuffle", "Simple single-level Feistel shuffle (no block awareness)");
    cls.def(py::init<std::size_t, std::uint64_t, std::size_t>(), py::arg("dataset_size"), py::arg("seed"),
             py::arg("rounds") = rvx::default_rounds)
        .def("permute", &SimpleShuffle::permute, py::arg("index"))
        .def("inverse_permute", &SimpleShuffle::inverse_permute, py::arg("index"))
        .def("dataset_size", &SimpleShuffle::dataset_size)
        .def("seed", &SimpleShuffle::seed)
        .def("__len__", &SimpleShuffle::dataset_size)
        .def("__getitem__", &SimpleShuffle::permute);
    serve_indexing_from_slots<&SimpleShuffle::permute>(cls);
}
