// body_view.cpp: envelo.Envelo's buffer protocol, a read-only view of the
// body without a copy (memoryview(m)). The type's buffer slots are set
// before the type is made ready, so that CPython gives the class its
// __buffer__ and __release_buffer__ and subclasses inherit them; pybind11's
// own buffer support cannot tell when a view is released, and a message
// must stay read-only until then (a client library may move the body's
// storage on any change).
#include "body_view.hpp"

#include "pyenvelo.hpp"
#include "python_errors.hpp"

namespace py = pybind11;

namespace {

int getBodyBuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    view->obj = nullptr;
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "an envelo.Envelo's body is exported read-only: write it through body");
        return -1;
    }
    try {
        PyEnvelo& e = py::handle(self).cast<PyEnvelo&>();
        const PyEnvelo::BodyExport body = e.exportBody();
        // Read-only and not asked writable: it cannot fail.
        PyBuffer_FillInfo(view, self, const_cast<void*>(body.data), body.size, 1, flags);
        return 0;
    } catch (...) {
        setPythonError();
        return -1;
    }
}

void releaseBodyBuffer(PyObject* self, Py_buffer* /*view*/) noexcept {
    try {
        py::handle(self).cast<PyEnvelo&>().releaseBody();
    } catch (...) {
        // A view was only ever given out by a message that casts.
    }
}

}  // namespace

void enableBodyViews(PyHeapTypeObject* type) {
    type->as_buffer.bf_getbuffer = getBodyBuffer;
    type->as_buffer.bf_releasebuffer = releaseBodyBuffer;
    type->ht_type.tp_as_buffer = &type->as_buffer;
}
