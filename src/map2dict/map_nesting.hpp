// map_nesting.hpp: how deep a structured-data map may nest as the module
// converts it, one check for each direction. Both bounds are the
// interpreter's own, so that a map nests as deep as Python values may
// whatever build of the client library is loaded: the module assumes no
// bound of the library's (one that allows less refuses with its own error).
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

// Dict to map: the reading walks with a stack of its own, so its bound is
// the interpreter's recursion limit (sys.getrecursionlimit()), not the
// thread's stack. Opening a level past it, `levels` open, raises
// RecursionError, as a value that contains itself does.
inline void requireMapWriteLevels(std::size_t levels) {
    if (levels > static_cast<std::size_t>(Py_GetRecursionLimit())) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting to a container");
        throw pybind11::error_already_set();
    }
}

// Map to dict: the conversion recurses, a call per nested container, and
// each level is one of the interpreter's recursive calls, so that its C
// recursion check (RecursionError) keeps the thread's stack safe.
class MapReadLevel {
public:
    MapReadLevel() {
        if (Py_EnterRecursiveCall(" while converting a container") != 0) {
            throw pybind11::error_already_set();
        }
    }
    ~MapReadLevel() { Py_LeaveRecursiveCall(); }
    MapReadLevel(const MapReadLevel&) = delete;
    MapReadLevel& operator=(const MapReadLevel&) = delete;
};
