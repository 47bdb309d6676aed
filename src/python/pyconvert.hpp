// pyconvert.hpp: small conversions shared by the body members and the
// dictionary export.
#pragma once

#include <pybind11/pybind11.h>

// r as bytes; TypeError "Object of type '...' is not an instance of 'bytes'" otherwise.
pybind11::bytes requireBytes(pybind11::object r);
// r itself when it is a dict, else the built-in dict(r).
pybind11::dict asDict(pybind11::object r);
