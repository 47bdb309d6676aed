// call_args.cpp: see call_args.hpp.
#include "call_args.hpp"

#include <algorithm>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

std::string counted(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

}  // namespace

// The caller passes bound at least as long as names and filled with nulls, since a null marks a
// parameter not yet given. After a throw it may be partly filled, but the references are borrowed,
// so nothing needs releasing.
void bindArguments(const char* function, std::span<const char* const> names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound, std::size_t required) {
    const auto positional = static_cast<std::size_t>(nargs);
    // The default, the largest size_t, becomes names.size() here, which makes all parameters
    // required and keeps the last loop in range.
    required = std::min(required, names.size());
    // Checked before the copy below, which would otherwise write past bound.
    if (positional > names.size()) {
        throw py::type_error(std::string(function) + "() takes " + (required < names.size() ? "at most " : "") +
                             counted(names.size()) + " (" + std::to_string(positional) + " given)");
    }
    for (std::size_t i = 0; i < positional; ++i) bound[i] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = 0;
        while (i < names.size() && !PyUnicode_EqualToUTF8(name, names[i])) ++i;
        if (i == names.size()) {
            throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" +
                                 py::str(name).cast<std::string>() + "'");
        }
        // Already filled by a positional argument or an earlier keyword.
        if (bound[i] != nullptr) {
            throw py::type_error(std::string(function) + "() got multiple values for argument '" + names[i] + "'");
        }
        // Keyword values follow the positional ones: with two positional arguments, the first
        // keyword's value is args[2].
        bound[i] = args[positional + static_cast<std::size_t>(k)];
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (bound[i] == nullptr) {
            throw py::type_error(std::string(function) + "() missing required argument '" + names[i] + "' (pos " +
                                 std::to_string(i + 1) + ")");
        }
    }
}

PyObject* callGenerically(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::tuple positional(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) positional[i] = py::handle(args[i]);
    py::dict keywords;
    const Py_ssize_t n = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) keywords[PyTuple_GET_ITEM(kwnames, i)] = py::handle(args[nargs + i]);
    // Calls type's own tp_call directly: PyObject_Call would prefer a vectorcall slot, and could
    // loop if that slot led here.
    return PyType_Type.tp_call(type, positional.ptr(), keywords.ptr());
}
