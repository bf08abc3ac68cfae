#include <rvx/simple_shuffle.hpp>

#include "fast_index.hpp"
#include "registration.hpp"

namespace py = pybind11;

void rvx::bindings::register_simple_shuffle(py::module_& m) {
    py::class_<SimpleShuffle> cls(m, "SimpleShuffle", "Simple single-level Feistel shuffle (no block awareness)");
    cls.def(py::init<std::size_t, std::uint64_t, std::size_t>(), py::arg("dataset_size"), py::arg("seed"),
             py::arg("rounds") = 6)
        .def("permute", &SimpleShuffle::permute, py::arg("index"))
        .def("inverse_permute", &SimpleShuffle::inverse_permute, py::arg("index"))
        .def("dataset_size", &SimpleShuffle::dataset_size)
        .def("seed", &SimpleShuffle::seed)
        .def("__len__", &SimpleShuffle::dataset_size)
        .def("__getitem__", &SimpleShuffle::permute);
    speed_up_index_method<&SimpleShuffle::permute>(cls, "permute");
    speed_up_index_method<&SimpleShuffle::inverse_permute>(cls, "inverse_permute");
    speed_up_index_method<&SimpleShuffle::permute>(cls, "__getitem__");
}
