// Native objects reach C++ only once their __init__ has run.
//
// `Cls.__new__(Cls)` makes an instance whose C++ value was never built, and
// pybind11, asked for that value, hands out fresh uninitialised storage: a
// lookup on it can read any size and walk forever. Every binding that takes
// one of the classes below converts it through this caster (specialised
// here, so it also holds for the slots in index_slots.hpp and for any later
// function that takes one of them), which refuses such an instance with
// TypeError instead. The check reads one flag of the instance; finding the
// class's type record is a cost the generic caster already pays.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include <rvx/feistel_permutation.hpp>
#include <rvx/io_block_shuffle.hpp>
#include <rvx/sampler.hpp>
#include <rvx/simple_shuffle.hpp>
#include <rvx/split_mix64.hpp>

namespace rvx::bindings {

template <class T>
class InitializedOnlyCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        const pybind11::detail::type_info* type = this->typeinfo;
        if (type != nullptr && src && PyObject_TypeCheck(src.ptr(), type->type)) {
            auto* instance = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
            const auto value = instance->get_value_and_holder(type, /*throw_if_missing=*/false);
            // Not `value` itself: it tests the value pointer, which the first
            // load of an uninitialised instance fills with fresh storage.
            if (value.inst != nullptr && !value.holder_constructed()) {
                throw pybind11::type_error(std::string(type->type->tp_name) +
                                           " object is not initialized: its __init__ was never called");
            }
        }
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace rvx::bindings

#define RVX_INITIALIZED_ONLY(T)                                                                   \
    template <>                                                                                   \
    class pybind11::detail::type_caster<T> : public rvx::bindings::InitializedOnlyCaster<T> {};

RVX_INITIALIZED_ONLY(rvx::SplitMix64)
RVX_INITIALIZED_ONLY(rvx::FeistelPermutation)
RVX_INITIALIZED_ONLY(rvx::IOBlockShuffle)
RVX_INITIALIZED_ONLY(rvx::SimpleShuffle)
RVX_INITIALIZED_ONLY(rvx::Sampler)

#undef RVX_INITIALIZED_ONLY
