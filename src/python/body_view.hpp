// body_view.hpp: the buffer protocol of envelo.Envelo (body_view.cpp).
#pragma once

#include <Python.h>

// The message type's buffer slots: a read-only, C-contiguous view of the
// body (format "B") without a copy, the message read-only while any view
// lives.
int getBodyBuffer(PyObject* self, Py_buffer* view, int flags) noexcept;
void releaseBodyBuffer(PyObject* self, Py_buffer* view) noexcept;
