// Module entry: pybind11's multi-phase definition, declared unsupported in
// subinterpreters and not declared free of the GIL. Its entry point refuses
// every interpreter but CPython 3.13.
#include <pybind11/pybind11.h>

#include <cstring>

#include "registration.hpp"

// pybind11's own check accepts the interpreter version the module was
// compiled for; this module is for 3.13 alone, also when it was compiled
// against another version's headers. The version string must start with
// "3.13" and a character that is not a digit ("3.130" is another version).
#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                                                          \
    {                                                                                          \
        static constexpr char supported_version[] = "3.13";                                    \
        const char* const running_version = Py_GetVersion();                                   \
        const std::size_t length = sizeof(supported_version) - 1;                              \
        if (std::strncmp(running_version, supported_version, length) != 0 ||                   \
            (running_version[length] >= '0' && running_version[length] <= '9')) {              \
            PyErr_Format(PyExc_ImportError,                                                    \
                         "Python version mismatch: module was compiled for Python %s, "        \
                         "but the interpreter version is incompatible: %s.",                   \
                         supported_version, running_version);                                  \
            return nullptr;                                                                    \
        }                                                                                      \
    }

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
