// codec_errors.cpp: see codec_errors.hpp.
#include "codec_errors.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDecodeErrorDoc =
    "A message body could not be decoded: not a document of the format its content type or property names, a "
    "document that is not a dict, or a charset other than UTF-8. A ValueError; the decoder's own error, if any, "
    "is its __cause__.";
constexpr const char* kEncodeErrorDoc =
    "A value could not be encoded as a message body: a value the format cannot hold, a key the reader would "
    "refuse, an int outside 64 bits, a map the client library refuses, or a content type that names no layout "
    "or a charset other than UTF-8. A ValueError and a TypeError; the encoder's own error, if any, is its "
    "__cause__.";

// The class the module registered, found where the module keeps it: the
// module and the companion module link this code each, and must raise the
// same class. ValueError when envelo is not imported (an embedding that uses
// the conversions alone).
py::handle codecErrorClass(CodecErrorKind kind) {
    const char* name = kind == CodecErrorKind::Decode ? "DecodeError" : "EncodeError";
    // Only looks the module up among those already imported, and hands over a new reference. It
    // can come back null with or without an error set, so the error indicator is cleared before
    // falling back.
    py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("envelo").ptr()));
    if (!module) {
        PyErr_Clear();
        return PyExc_ValueError;
    }
    PyObject* found = PyObject_GetAttrString(module.ptr(), name);
    // Python code can rebind a module attribute, so what is found is used only if it is a class
    // derived from ValueError. Either way the caller gets a class that a ValueError clause
    // catches.
    if (found == nullptr || !PyType_Check(found) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(found), reinterpret_cast<PyTypeObject*>(PyExc_ValueError))) {
        PyErr_Clear();
        Py_XDECREF(found);
        return PyExc_ValueError;
    }
    Py_DECREF(found);  // the module keeps it
    return found;
}

}  // namespace

py::object newCodecErrorClass(CodecErrorKind kind) {
    PyObject* made = nullptr;
    if (kind == CodecErrorKind::Decode) {
        made = PyErr_NewExceptionWithDoc("envelo.DecodeError", kDecodeErrorDoc, PyExc_ValueError, nullptr);
    } else {
        // With both bases, a clause for ValueError and a clause for TypeError each catch the
        // error; several bases have to be passed as a tuple.
        const py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_TypeError));
        made = PyErr_NewExceptionWithDoc("envelo.EncodeError", kEncodeErrorDoc, bases.ptr(), nullptr);
    }
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

void raiseCodecError(CodecErrorKind kind, const std::string& message, py::error_already_set* cause) {
    const py::handle type = codecErrorClass(kind);
    if (cause != nullptr) {
        // Makes the cause the current error again, then sets the new one with the cause chained to
        // it. The throw below picks up whichever error either branch left set.
        py::raise_from(*cause, type.ptr(), message.c_str());
    } else {
        PyErr_SetString(type.ptr(), message.c_str());
    }
    throw py::error_already_set();
}

bool isAboutTheValue(const py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError) &&
        !error.matches(PyExc_RecursionError)) {
        return false;
    }
    // An error that is already one of envelo's passes unchanged, so nested asCodecError calls do
    // not wrap it twice.
    return !error.matches(codecErrorClass(CodecErrorKind::Decode)) &&
           !error.matches(codecErrorClass(CodecErrorKind::Encode));
}

std::string complaintText(const py::error_already_set& error) {
    std::string text = py::str(error.value()).cast<std::string>();
    // An exception raised without arguments has an empty str(), which would leave asCodecError's
    // text ending after its colon.
    if (text.empty()) text = py::str(error.type().attr("__name__")).cast<std::string>();
    return text;
}
