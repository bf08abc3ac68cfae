// Module entry: pybind11's multi-phase definition (its entry point also
// refuses any interpreter but the one the module was built for), declared
// unsupported in subinterpreters and not declared free of the GIL.
#include <pybind11/pybind11.h>

#include "registration.hpp"

#ifndef RVX_VERSION
#error "RVX_VERSION must be defined by the build"
#endif

namespace py = pybind11;

PYBIND11_MODULE(_rvx_native, m, py::multiple_interpreters::not_supported()) {
    m.attr("__doc__") =
        "\nRVX \u2014 Vorlane Data Loader (Native C++ Extension)\n\n"
        "High-performance C++ core for O(1)-memory shuffling.\n"
        "This module is auto-detected by `rvx.shuffle` when available.\n\n"
        "Do not import directly \u2014 use `from rvx import RVXShuffle` instead.\n";
    m.attr("__version__") = RVX_VERSION;
    rvx::bindings::register_batch_functions(m);
    rvx::bindings::register_split_mix64(m);
    rvx::bindings::register_feistel_permutation(m);
    rvx::bindings::register_io_block_shuffle(m);
    m.attr("BlockShuffle") = m.attr("IOBlockShuffle");
    rvx::bindings::register_simple_shuffle(m);
    rvx::bindings::register_sampler(m);
}
