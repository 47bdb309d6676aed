// capi_capsule.hpp: the capsule envelo._C_API, the table of C functions that
// other extension modules reach through include/envelo/capi.h.
#pragma once

#include <pybind11/pybind11.h>

// A new capsule holding the table (static data); the module sets it as its
// attribute _C_API once envelo.Envelo is registered.
pybind11::capsule capiCapsule();
