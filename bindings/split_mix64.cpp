/*
 * Makes the SplitMix64 generator available to Python. Only next needs an instance built from a
 * seed; hash and derive_key are static and take their whole input as arguments.
 */
#include <rvx/split_mix64.hpp>

#include "registration.hpp"

namespace py = pybind11;

void rvx::bindings::register_split_mix64(py::module_& m) {
    py::class_<SplitMix64>(m, "SplitMix64", "Fast PRNG based on SplitMix64 algorithm")
        .def(py::init<std::uint64_t>(), py::arg("seed"))
        .def("next", &SplitMix64::next, "Generate next random number")
        .def_static("hash", &SplitMix64::hash, py::arg("key"), py::arg("data"), "Stateless hash function")
        .def_static("derive_key", &SplitMix64::derive_key, py::arg("base_key"), py::arg("data"),
                    "Derive a new key from base key and data");
}
