// module.cpp: the companion module _envelo_testing, for tests only.
//
// It is the tests' fixture (messages with map bodies of every field type,
// the raw fields of a container, test-only library hooks) and the worked
// example of native code that holds the module's classes: it imports envelo
// and takes and returns real envelo.Envelo objects (PyEnvelo). Each topic is
// a file of its own (companion.hpp); field tuples are described in fields.hpp.
#include "companion.hpp"
#include "python_errors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_envelo_testing, m) {
    translateThisModulesExceptions();
    m.doc() = "Test fixtures for envelo: messages with map bodies, raw container fields, library test hooks.";
    // Registers envelo.Envelo, which the functions below take and return.
    py::module_::import("envelo");

    registerMessages(m);
    registerConversions(m);
    registerLibraryHooks(m);
    registerLocks(m);
    registerThreads(m);
}
