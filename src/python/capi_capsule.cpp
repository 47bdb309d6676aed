// capi_capsule.cpp: the C API's functions over PyEnvelo, and their table.
// Each reports failure as CPython's own functions do: every C++ exception is
// caught here and set as the Python exception that pybind11 would have made
// of it for the Python methods, so none crosses into a consumer's C code.
#include "capi_capsule.hpp"

#include <stdexcept>
#include <string>

// The module serves the table; it imports nothing through it, and calls
// the client library it links.
#define ENVELO_CAPI_NO_IMPORT
#define ENVELO_CAPI_LINKED_SOLCLIENT
#include "envelo/capi.h"
#include "interpreter_lock.hpp"
#include "message_type.hpp"
#include "property_args.hpp"
#include "python_errors.hpp"

namespace py = pybind11;

namespace {

const char* version() noexcept { return ENVELO_VERSION; }

PyObject* adopt(void* messageHandle) noexcept {
    return served<PyObject*>(nullptr, [&] { return PyEnvelo::adopt(messageHandle).release().ptr(); });
}

void* handle(PyObject* message) noexcept {
    return served<void*>(nullptr, [&] { return messageOf(message, "envelo_handle").ptr(); });
}

PyObject* toDict(PyObject* message) noexcept {
    return served<PyObject*>(nullptr, [&] { return messageOf(message, "envelo_to_dict").to_dict().release().ptr(); });
}

int fromDict(PyObject* message, PyObject* dict, const char* contentType) noexcept {
    return served(-1, [&] {
        PyEnvelo& target = messageOf(message, "envelo_from_dict");
        if (contentType == nullptr) throw py::type_error("envelo_from_dict() takes a content type, not NULL");
        if (dict == nullptr) throw py::type_error("envelo_from_dict() takes a dict, not NULL");
        // As the method takes bytes: UTF-8, without NUL.
        target.from_dict(dictArg(dict, "dict"), textArg(py::bytes(contentType), "content_type"));
        return 0;
    });
}

// The lock keeps a reference to the message, so that it outlives its lock.
int lock(PyObject* message) noexcept {
    return served(-1, [&] {
        messageOf(message, "envelo_lock").messageLock().acquire();
        Py_INCREF(message);
        return 0;
    });
}

int unlock(PyObject* message) noexcept {
    const int released = served(-1, [&] {
        if (!messageOf(message, "envelo_unlock").messageLock().release()) {
            throw std::runtime_error("envelo_unlock(): this thread does not hold the message's lock");
        }
        return 0;
    });
    if (released == 0) Py_DECREF(message);
    return released;
}

constexpr envelo_capi_table kTable = {
    ENVELO_CAPI_ABI_VERSION,
    ENVELO_CAPI_API_VERSION,
    version,
    adopt,
    handle,
    toDict,
    fromDict,
    lock,
    unlock,
#define ENVELO_CAPI_ENTRY_(result, name, parameters, arguments, failed) &solClient_##name,
    ENVELO_SOLCLIENT_OPERATIONS(ENVELO_CAPI_ENTRY_)
#undef ENVELO_CAPI_ENTRY_
};

}  // namespace

py::capsule capiCapsule() { return py::capsule(&kTable, ENVELO_CAPI_CAPSULE_NAME); }
