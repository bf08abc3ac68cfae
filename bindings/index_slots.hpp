// Indexing and iteration served from the type's own slots.
//
// `s[i]` and iteration are what a training loop does millions of times, and
// pybind11's general dispatcher costs several times the arithmetic behind a
// lookup. Python reaches both through slots of the class's heap type:
// `s[i]` through mp_subscript, iteration through sq_item (the sequence
// iterator asks for 0, 1, 2, ... and stops at the first IndexError).
// `serve_indexing_from_slots` points these two slots straight at the class's
// checked lookup. The class's attributes stay as pybind11 bound them
// (`__getitem__` included); only the slots get a direct C entry.
//
// The slots serve one key form themselves: a plain int that fits in size_t,
// which converts without running any Python code. Every other key (negative
// or too large ints, int subclasses, objects with __index__, floats, None,
// slices) goes to the bound `__getitem__` unchanged, so it is converted once,
// by pybind11, and fails with pybind11's own TypeError. A lookup outside the
// mapping raises IndexError with the core's message, as pybind11 translates
// std::out_of_range.
//
// A Python subclass gets CPython's generic slots (they call `__getitem__`),
// so an override of `__getitem__` in a subclass is honoured.
#pragma once

#include <cstddef>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "iteration_runs.hpp"

namespace rvx::bindings {

namespace detail {

template <class T, std::size_t (T::*Lookup)(std::size_t) const>
struct IndexSlots {
    // The bound `__getitem__` function, for the keys the slots do not serve.
    // One strong reference, kept for the life of the process like the class.
    static inline PyObject* binding = nullptr;

    static PyObject* call_binding(PyObject* self, PyObject* key) {
        PyObject* args[] = {self, key};
        return PyObject_Vectorcall(binding, args, 2, nullptr);
    }

    // `key` is the int the caller passed, or null when the index came as a C
    // integer (sq_item); it is made only if the binding must take over.
    static PyObject* lookup(PyObject* self, std::size_t index, PyObject* key) {
        try {
            const T& object = pybind11::handle(self).cast<const T&>();
            return PyLong_FromSize_t((object.*Lookup)(index));
        } catch (const std::out_of_range& error) {
            PyErr_SetString(PyExc_IndexError, error.what());
            return nullptr;
        } catch (...) {
            // Neither the checked lookups nor the cast throw anything else for
            // a live instance; should one, the binding raises what it raises.
        }
        if (key != nullptr) return call_binding(self, key);
        PyObject* number = PyLong_FromSize_t(index);
        if (number == nullptr) return nullptr;
        PyObject* result = call_binding(self, number);
        Py_DECREF(number);
        return result;
    }

    // The value at `index` from the iteration run (iteration_runs.hpp) of
    // the classes that have one; none otherwise, or past the end, where the
    // lookup raises.
    static std::optional<std::size_t> from_run(PyObject* self, std::size_t index) {
        static IterationRuns runs;
        try {
            if (const IOBlockShuffle* shuffle = runs_of(pybind11::handle(self).cast<const T&>())) {
                return runs.at(*shuffle, index);
            }
        } catch (...) {
            // Not a live instance: the lookup reports it.
        }
        return std::nullopt;
    }

    static PyObject* subscript(PyObject* self, PyObject* key) {
        if (PyLong_CheckExact(key)) {
            const std::size_t index = PyLong_AsSize_t(key);
            if (index != static_cast<std::size_t>(-1) || !PyErr_Occurred()) return lookup(self, index, key);
            PyErr_Clear();  // negative or beyond size_t: the binding refuses it
        }
        return call_binding(self, key);
    }

    // Python code reaches sq_item only through the sequence iterator and
    // reversed(), with indices from 0 up. PySequence_GetItem, the C entry, has
    // already added len() to a negative index; one still negative is refused
    // by the binding, as `s[-1]` is.
    static PyObject* item(PyObject* self, Py_ssize_t index) {
        if (index >= 0) {
            if (const auto value = from_run(self, static_cast<std::size_t>(index))) return PyLong_FromSize_t(*value);
            return lookup(self, static_cast<std::size_t>(index), nullptr);
        }
        PyObject* key = PyLong_FromSsize_t(index);
        if (key == nullptr) return nullptr;
        PyObject* result = call_binding(self, key);
        Py_DECREF(key);
        return result;
    }
};

}  // namespace detail

// Call after `__getitem__` (bound to the same lookup) and every other member
// have been defined: defining a special method later resets its slots.
template <auto Lookup, class T>
void serve_indexing_from_slots(pybind11::class_<T>& cls) {
    using Slots = detail::IndexSlots<T, Lookup>;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) || type->tp_as_mapping == nullptr ||
        type->tp_as_sequence == nullptr) {
        throw std::logic_error("serve_indexing_from_slots: not a heap type with mapping and sequence slots");
    }
    Slots::binding = pybind11::object(cls.attr("__getitem__")).release().ptr();
    type->tp_as_mapping->mp_subscript = &Slots::subscript;
    type->tp_as_sequence->sq_item = &Slots::item;
    PyType_Modified(type);
}

}  // namespace rvx::bindings
