// body.cpp: the body properties of the message class. Bodies are encoded and
// decoded by orjson and msgpack; only bytes and the content-type string pass
// through the core.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/gil_safe_call_once.h>

#include "pyconvert.hpp"
#include "pyenvelo.hpp"

namespace py = pybind11;

namespace {

// Imports module.attr once per process. The import can hand the interpreter
// lock to other threads, so the once-storage waits without holding it; a
// failed import leaves the storage empty and the next call tries again.
py::handle cachedCallable(py::gil_safe_call_once_and_store<py::object>& storage, const char* module,
                          const char* attr) {
    return storage
        .call_once_and_store_result([module, attr] { return py::module_::import(module).attr(attr); })
        .get_stored();
}

// The library stores at most 2**32 - 1 bytes of body: refuse more, before
// anything is changed.
void checkBodySize(Py_ssize_t size) {
    if (static_cast<uint64_t>(size) > std::numeric_limits<uint32_t>::max()) {
        throw std::overflow_error("message body of " + std::to_string(size) +
                                  " bytes exceeds the limit of 4294967295 bytes");
    }
}

}  // namespace

py::handle get_json_loadsf() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> j_loads;
    return cachedCallable(j_loads, "orjson", "loads");
}

py::handle get_json_dumpsf() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> j_dumps;
    return cachedCallable(j_dumps, "orjson", "dumps");
}

py::handle get_msgpack_loadsf() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> msgp_loads;
    return cachedCallable(msgp_loads, "msgpack", "loads");
}

py::handle get_msgpack_dumpsf() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> msgp_dumps;
    return cachedCallable(msgp_dumps, "msgpack", "dumps");
}

std::string PyEnvelo::getContentType() { return envelo.getContentType(); }

void PyEnvelo::setContentType(std::string value) { envelo.setContentType(value); }

py::bytes PyEnvelo::getBinaryAttachment() {
    const Bytes view = envelo.getBinaryAttachment();
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(view.data), view.size);
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

void PyEnvelo::setBinaryAttachment(py::bytes value) {
    const Py_ssize_t size = PyBytes_GET_SIZE(value.ptr());
    checkBodySize(size);
    envelo.setBinaryAttachment(PyBytes_AS_STRING(value.ptr()), static_cast<uint64_t>(size));
}

py::bytes requireBytes(py::object r) {
    if (!PyBytes_Check(r.ptr())) {
        throw py::type_error(std::string("Object of type '") + Py_TYPE(r.ptr())->tp_name +
                             "' is not an instance of 'bytes'");
    }
    return py::reinterpret_steal<py::bytes>(r.release());
}

py::dict asDict(py::object r) {
    if (PyDict_Check(r.ptr())) return py::reinterpret_steal<py::dict>(r.release());
    return py::dict(std::move(r));
}

py::dict PyEnvelo::getJsonBody() { return asDict(get_json_loadsf()(getBinaryAttachment())); }

void PyEnvelo::setJsonBody(py::dict value) { setEncodedBody(get_json_dumpsf()(value), "json"); }

py::dict PyEnvelo::getMsgpackBody() {
    py::object r = get_msgpack_loadsf()(getBinaryAttachment(), py::arg("raw") = false);
    if (PySequence_Check(r.ptr())) {
        py::dict wrapped;
        wrapped["content"] = r;
        return wrapped;
    }
    return asDict(std::move(r));
}

void PyEnvelo::setMsgpackBody(py::dict value) { setEncodedBody(get_msgpack_dumpsf()(value), "msgpack"); }

// Content type first, then the serialiser's own buffer as the body (the
// library copies it once).
void PyEnvelo::setEncodedBody(py::object encoded, const char* contentType) {
    py::bytes body = requireBytes(std::move(encoded));
    const Py_ssize_t size = PyBytes_GET_SIZE(body.ptr());
    checkBodySize(size);
    envelo.setContentType(contentType);
    envelo.setBinaryAttachment(PyBytes_AS_STRING(body.ptr()), static_cast<uint64_t>(size));
}
