// envelo_capi_cxx_probe: a C++ consumer of two files that includes capi.hpp
// as it is, with no macro. This file imports the C API and calls the inline
// wrappers too; cxx_probe_export.cpp uses the same wrappers, so that at -O0
// the linker keeps one copy of each for both files.
#include <Python.h>

#include <envelo/capi.hpp>

PyObject* probeExport(PyObject* message);  // cxx_probe_export.cpp

namespace {

// to_dict here, in the file that called envelo_import().
PyObject* toDictHere(PyObject*, PyObject* message) { return envelo::toDict(message).release(); }

PyObject* toDictThere(PyObject*, PyObject* message) { return probeExport(message); }

PyMethodDef methods[] = {
    {"to_dict_here", toDictHere, METH_O, "envelo::toDict in the file that imported the C API."},
    {"to_dict_there", toDictThere, METH_O, "envelo::toDict in the other file."},
    {nullptr, nullptr, 0, nullptr},
};

int exec(PyObject*) { return envelo_import(); }

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "envelo_capi_cxx_probe", nullptr, 0, methods, slots,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_envelo_capi_cxx_probe() { return PyModuleDef_Init(&definition); }
