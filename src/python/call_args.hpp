// call_args.hpp: the arguments of a method served through CPython's
// vectorcall convention (METH_FASTCALL | METH_KEYWORDS), bound to its
// parameter names by Python's own rules and with Python's own errors.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include <Python.h>

// Binds args (nargs positional, then one value for each name in kwnames) to
// the parameters named in names, the first `required` of them required (all
// by default), into bound (borrowed references; null for an optional one
// not given). TypeError as Python words it for a missing, repeated or
// unknown argument or too many; the function is named as function().
void bindArguments(const char* function, std::span<const char* const> names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound,
                   std::size_t required = static_cast<std::size_t>(-1));

// A type called the generic way (its new and init slots, or a subclass's
// __new__ and __init__) with a vectorcall's arguments; null with the
// Python error set when it fails.
PyObject* callGenerically(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <std::size_t N>
std::array<PyObject*, N> boundArguments(const char* function, const std::array<const char*, N>& names,
                                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, N> bound{};
    bindArguments(function, names, args, nargs, kwnames, bound);
    return bound;
}
