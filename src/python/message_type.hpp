// message_type.hpp: envelo.Envelo, a CPython type of the module's own whose
// instances hold their PyEnvelo inline. Its properties, methods and
// constructor are served through CPython's own protocols (getset
// descriptors, vectorcall methods, the init slot), with no dispatch layer
// between a caller and the message.
//
// Code compiled into another module (the companion) reaches the same type:
// messageType() finds it through the imported module.
#pragma once

#include <cstddef>
#include <new>

#include <pybind11/pybind11.h>

#include "pyenvelo.hpp"

// An instance: the PyEnvelo lives in storage once `live`; tp_new and
// messageObject() make it so, tp_dealloc ends it.
struct MessageObject {
    PyObject_HEAD
    PyObject* weakrefs;
    bool live;
    alignas(PyEnvelo) std::byte storage[sizeof(PyEnvelo)];
};

// The PyEnvelo of an instance of envelo.Envelo or a subclass; the caller
// knows the type (a descriptor of the type, or a checked object).
inline PyEnvelo& heldMessage(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<PyEnvelo*>(reinterpret_cast<MessageObject*>(self)->storage));
}

// Makes the type, once, from the module's init; the module adds it as
// "Envelo".
pybind11::object makeMessageType();
// The type envelo.Envelo (borrowed): the one makeMessageType() made in this
// module, else the imported module's.
PyTypeObject* messageType();
// The PyEnvelo of message; TypeError naming function for anything but an
// envelo.Envelo. Runs no Python code (it may be called under a message's
// lock) once the type is known.
PyEnvelo& messageOf(pybind11::handle message, const char* function);
// A new envelo.Envelo holding message, moved in (the source must not be in
// use by another thread).
pybind11::object messageObject(PyEnvelo&& message);
