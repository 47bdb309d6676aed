// body_view.hpp: the buffer protocol of envelo.Envelo (body_view.cpp).
#pragma once

#include <Python.h>

// Gives the message class its buffer slots: a read-only, C-contiguous view
// of the body (format "B") without a copy, the message read-only while any
// view lives. A pybind11::custom_type_setup callback: runs before the type
// is made ready.
void enableBodyViews(PyHeapTypeObject* type);
