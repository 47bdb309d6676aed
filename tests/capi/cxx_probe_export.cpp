// The second file of envelo_capi_cxx_probe (see cxx_probe_import.cpp).
#include <Python.h>

#include <envelo/capi.hpp>

PyObject* probeExport(PyObject* message) { return envelo::toDict(message).release(); }
