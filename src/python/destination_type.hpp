// destination_type.hpp: envelo.Destination, a CPython type of the module's
// own whose instances hold a core Destination inline: a message's dest and
// reply2 are read into one without a dispatch layer or a second allocation.
#pragma once

#include <pybind11/pybind11.h>

#include "envelo.hpp"

// Makes the type, once, from the module's init; the module adds it as
// "Destination".
pybind11::object makeDestinationType();
// The Destination an object holds, or null when it is not an
// envelo.Destination (or a subclass): valid while the object lives
// unchanged.
Destination* destinationIn(PyObject* object) noexcept;
// A new envelo.Destination holding d.
pybind11::object destinationObject(Destination&& d);
