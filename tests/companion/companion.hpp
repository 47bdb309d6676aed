// companion.hpp: the parts of the companion module _envelo_testing, one a
// topic, each registering its functions on the module (module.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "message_type.hpp"

// The message a function was given: TypeError naming the function for
// anything but an envelo.Envelo.
inline PyEnvelo& messageArg(pybind11::handle message, const char* function) { return messageOf(message, function); }

// Messages with map bodies built from field tuples or encodings, their
// fields read back, and PyEnvelo's native members called as native code would.
void registerMessages(pybind11::module_& m);
// The container conversions called directly, and their scratch memory.
void registerConversions(pybind11::module_& m);
// The client library's test hooks.
void registerLibraryHooks(pybind11::module_& m);
// A message's lock held as native code holds it.
void registerLocks(pybind11::module_& m);
// Native threads that call into Python and envelo until the process ends.
void registerThreads(pybind11::module_& m);
