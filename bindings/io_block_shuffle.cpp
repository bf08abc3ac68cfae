/*
 * Makes the block shuffle available to Python: construction, block-level queries, lookups in both
 * directions and the sequence protocol. Definitions bind the C++ members directly, so range errors
 * they throw cross as Python exceptions: pybind11 turns std::out_of_range into IndexError and
 * std::invalid_argument into ValueError.
 */
#include <rvx/io_block_shuffle.hpp>

#include "index_list.hpp"
#include "index_slots.hpp"
#include "registration.hpp"

namespace py = pybind11;

void rvx::bindings::register_io_block_shuffle(py::module_& m) {
    // module.cpp reads this class back from the module by its Python name to make the BlockShuffle
    // alias, so registration must come first.
    py::class_<IOBlockShuffle> cls(m, "IOBlockShuffle", R"(
I/O-Aware Block Shuffler.

Level 1: Shuffles which BLOCKS to load from disk (sequential I/O).
Level 2: Shuffles items AFTER block is loaded into RAM.

Args:
    dataset_size: Total number of samples
    block_size: Samples per block
    seed: Epoch seed
    rounds: Feistel rounds (default 6)
)");
    // Block queries differ past the end: for 10 samples in blocks of 4 there are 3 blocks,
    // get_block_size(3) returns 0, but get_item_offset(3, 0) raises.
    cls.def(py::init<std::size_t, std::size_t, std::uint64_t, std::size_t>(), py::arg("dataset_size"),
             py::arg("block_size"), py::arg("seed"), py::arg("rounds") = rvx::default_rounds)
        .def("get_block_to_load", &IOBlockShuffle::get_block_to_load, py::arg("position"))
        .def("get_block_order", as_index_list(&IOBlockShuffle::get_block_order))
        .def("get_block_size", &IOBlockShuffle::get_block_size, py::arg("block_id"))
        .def("get_block_start", &IOBlockShuffle::get_block_start, py::arg("block_id"))
        .def("get_intra_block_order", as_index_list(&IOBlockShuffle::get_intra_block_order), py::arg("block_id"))
        .def("get_item_offset", &IOBlockShuffle::get_item_offset, py::arg("block_id"), py::arg("position"))
        .def("permute", &IOBlockShuffle::permute, py::arg("index"))
        .def("inverse_permute", &IOBlockShuffle::inverse_permute, py::arg("index"))
        .def("expected_locality_factor", &IOBlockShuffle::expected_locality_factor)
        .def("dataset_size", &IOBlockShuffle::dataset_size)
        .def("block_size", &IOBlockShuffle::block_size)
        .def("num_blocks", &IOBlockShuffle::num_blocks)
        .def("seed", &IOBlockShuffle::seed)
        .def("__len__", &IOBlockShuffle::dataset_size)
        .def("__getitem__", &IOBlockShuffle::permute);
    serve_indexing_from_slots<&IOBlockShuffle::permute>(cls);
}
