// List results. pybind11's generic list conversion reports a failed
// allocation as RuntimeError or TypeError; these lists can be long enough to
// exhaust memory, and then the caller must see MemoryError.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace rvx::bindings {

// Typed so that the generated signatures read "list[int]".
using IndexList = pybind11::typing::List<int>;

inline IndexList index_list(const std::vector<std::size_t>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) throw pybind11::error_already_set();
    auto result = pybind11::reinterpret_steal<IndexList>(list);
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromSize_t(values[i]);
        if (item == nullptr) {
            // Give the memory back first: raising may itself need some.
            result = IndexList();
            throw pybind11::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return result;
}

// Binds a const member function returning a list of indices through index_list.
template <class T, class... Args>
auto as_index_list(std::vector<std::size_t> (T::*method)(Args...) const) {
    return [method](const T& self, Args... args) { return index_list((self.*method)(args...)); };
}

}  // namespace rvx::bindings
