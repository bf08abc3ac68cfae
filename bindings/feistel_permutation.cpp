/*
 * Exposes the Feistel permutation to Python, binding the constructor and lookups through pybind11
 * first and then putting direct slot entries in front of indexing and iteration.
 */
#include <rvx/feistel_permutation.hpp>

#include "index_slots.hpp"
#include "registration.hpp"

namespace py = pybind11;

void rvx::bindings::register_feistel_permutation(py::module_& m) {
    py::class_<FeistelPermutation> cls(m, "FeistelPermutation", R"(
Feistel Network Permutation.

Provides bijective (1-to-1) mapping over arbitrary domain sizes.
O(1) memory, O(1) per-index computation.

Args:
    seed: Permutation key
    domain_size: Size of the permutation domain
    rounds: Number of Feistel rounds (default 6)
)");
    // No `__iter__` is bound, so iteration goes through the sequence protocol and ends only when
    // the lookup raises IndexError.
    cls.def(py::init<std::uint64_t, std::size_t, std::size_t>(), py::arg("seed"), py::arg("domain_size"),
             py::arg("rounds") = rvx::default_rounds)
        .def("permute", &FeistelPermutation::permute, py::arg("index"))
        .def("inverse_permute", &FeistelPermutation::inverse_permute, py::arg("index"))
        .def("size", &FeistelPermutation::size)
        .def("key", &FeistelPermutation::key)
        .def("__len__", &FeistelPermutation::size)
        .def("__getitem__", &FeistelPermutation::permute);
    // Must stay last: it captures the `__getitem__` bound above as its fallback, and a special
    // method defined afterwards would reset the slots.
    serve_indexing_from_slots<&FeistelPermutation::permute>(cls);
}
