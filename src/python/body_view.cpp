// body_view.cpp: envelo.Envelo's buffer protocol, a read-only view of the
// body without a copy (memoryview(m)). The message stays read-only until
// the last view is released: a client library may move the body's storage
// on any change.
#include "body_view.hpp"

#include "message_type.hpp"
#include "python_errors.hpp"

int getBodyBuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    view->obj = nullptr;
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "an envelo.Envelo's body is exported read-only: write it through body");
        return -1;
    }
    try {
        const PyEnvelo::BodyExport body = heldMessage(self).exportBody();
        // Read-only and not asked writable: it cannot fail.
        PyBuffer_FillInfo(view, self, const_cast<void*>(body.data), body.size, 1, flags);
        return 0;
    } catch (...) {
        setPythonError();
        return -1;
    }
}

void releaseBodyBuffer(PyObject* self, Py_buffer* /*view*/) noexcept { heldMessage(self).releaseBody(); }
