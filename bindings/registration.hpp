// One registration function per bound class (and one for the batch
// functions); module.cpp calls them in the module's registration order.
// register_engine fills rvx._engine, the package's private module.
#pragma once

#include "weak_symbols.hpp"

#include <pybind11/pybind11.h>

#include "initialized_only.hpp"

namespace rvx::bindings {

void register_batch_functions(pybind11::module_& m);
void register_split_mix64(pybind11::module_& m);
void register_feistel_permutation(pybind11::module_& m);
void register_io_block_shuffle(pybind11::module_& m);
void register_simple_shuffle(pybind11::module_& m);
void register_sampler(pybind11::module_& m);
void register_engine(pybind11::module_& m);

}  // namespace rvx::bindings
