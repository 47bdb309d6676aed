// native_paths.cpp: get_include() and get_cmake_dir(), found from the module
// file, the package's __init__ (as installed, or as built: the build tree lays
// the package out the same way).
#include "native_paths.hpp"

namespace py = pybind11;

namespace {

// <package folder>/<part>, as os.path makes it (any file name the
// interpreter can hold).
py::object nativePath(const char* part) {
    const py::module_ path = py::module_::import("os.path");
    const py::object module = py::module_::import("envelo");
    return path.attr("join")(path.attr("dirname")(module.attr("__file__")), part);
}

}  // namespace

void addNativePaths(py::module_& m) {
    m.def(
        "get_include", [] { return nativePath("include"); },
        "The folder of envelo's C API headers, to give the compiler as an include directory: "
        "#include <envelo/capi.h> (C), <envelo/capi.hpp> (C++ helpers) and <envelo/solclient.h> (the client "
        "library, for code that calls it on raw handles).");
    m.def(
        "get_cmake_dir", [] { return nativePath("cmake"); },
        "The folder of envelo's CMake package, to give find_package(envelo) as envelo_DIR: it defines "
        "envelo::capi (the headers only; the client library's operations come through envelo's capsule, so a "
        "consumer links nothing) and envelo::solclient (the client library the module loads, for consumers that "
        "link it themselves).");
}
