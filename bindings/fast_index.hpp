// Per-index lookups are the calls a training loop makes millions of times,
// and pybind11's general dispatcher costs more than the arithmetic behind
// them. `speed_up_index_method` puts a lean entry in front of an already bound
// one-index method: it handles the common call (one positional integer that
// converts, a result without exception) itself, with pybind11's own argument
// caster, and hands every other call (keywords, wrong arguments, an index out
// of range) to the original binding. Argument rules, error messages and
// exception translation therefore stay exactly pybind11's.
#pragma once

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

namespace rvx::bindings {

namespace detail {

struct FastIndexMethod {
    PyMethodDef def{};
    std::string name;
    std::string doc;
    pybind11::object fallback;  // the pybind11 function, called as fallback(self, *args)
    bool (*invoke)(PyObject* self, std::size_t index, std::size_t& result) = nullptr;
};

template <class T, std::size_t (T::*Method)(std::size_t) const>
bool invoke(PyObject* self, std::size_t index, std::size_t& result) {
    pybind11::detail::make_caster<T> self_caster;
    if (!self_caster.load(self, false)) return false;
    try {
        result = (pybind11::detail::cast_op<const T&>(self_caster).*Method)(index);
        return true;
    } catch (...) {
        return false;  // the original binding repeats the call and raises as usual
    }
}

inline PyObject* call_fast_index(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* method = static_cast<FastIndexMethod*>(PyCapsule_GetPointer(capsule, nullptr));
    if (method == nullptr) return nullptr;
    if (nargs == 2 && kwnames == nullptr) {
        pybind11::detail::make_caster<std::size_t> index;
        std::size_t result = 0;
        if (index.load(args[1], true) && method->invoke(args[0], static_cast<std::size_t>(index), result)) {
            return PyLong_FromSize_t(result);
        }
        PyErr_Clear();
    }
    return PyObject_Vectorcall(method->fallback.ptr(), args, static_cast<std::size_t>(nargs), kwnames);
}

}  // namespace detail

template <auto Method, class T>
void speed_up_index_method(pybind11::class_<T>& cls, const char* name) {
    namespace py = pybind11;
    auto* method = new detail::FastIndexMethod;
    py::capsule owner(method, [](void* p) { delete static_cast<detail::FastIndexMethod*>(p); });
    method->name = name;
    method->fallback = cls.attr(name);
    method->doc = py::str(method->fallback.attr("__doc__"));
    method->invoke = &detail::invoke<T, Method>;
    method->def.ml_name = method->name.c_str();
    method->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_fast_index));
    method->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    method->def.ml_doc = method->doc.c_str();
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&method->def, owner.ptr(), cls.attr("__module__").ptr()));
    if (!function) throw py::error_already_set();
    // An instance method binds the instance as the first argument, as for pybind11's own methods.
    py::object bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!bound) throw py::error_already_set();
    cls.attr(name) = bound;
}

}  // namespace rvx::bindings
