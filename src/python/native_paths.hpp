// native_paths.hpp: where the C API's headers and CMake package lie, in the
// package folder beside the module file (envelo/include, envelo/cmake).
#pragma once

#include <pybind11/pybind11.h>

// Adds get_include() and get_cmake_dir() to the module.
void addNativePaths(pybind11::module_& m);
