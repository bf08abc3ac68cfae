// Entry of rvx._engine, the rvx package's private module (see engine.cpp).
// Like _rvx_native, it is not declared free of the GIL and refuses
// subinterpreters.
#include <pybind11/pybind11.h>

#include "registration.hpp"

PYBIND11_MODULE(_engine, m, pybind11::multiple_interpreters::not_supported()) {
    m.attr("__doc__") = "Private native engine of the rvx package; its interface may change with any release.";
    rvx::bindings::register_engine(m);
}
