// dict_export.cpp: a whole message body to one dict and back, chosen by
// content type (and, for export, the "#LOG" destination rule). The only code
// of the module that gives up the interpreter lock, around library work.
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "map2dict.hpp"
#include "pyconvert.hpp"
#include "pyenvelo.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

namespace {

const char* const kBytesJson = "bytes/json";

}  // namespace

// Holds the message's lock throughout, also while the interpreter lock is
// given up, so no other thread changes the message under the reader.
py::dict PyEnvelo::to_dict() {
    py::dict result;
    MessageLock::Hold hold(lock);
    py::gil_scoped_release release;

    const std::string ct = envelo.getContentType();

    if (ct == kBytesJson) {
        exportMap(result, true);
    } else if (startsWith(envelo.getDestination().dest, "#LOG")) {
        py::gil_scoped_acquire acquire;
        result["LOG"] = bodyBytes();
    } else if (ct.empty() || ct == "sdt") {
        exportMap(result, false);
    } else if (ct == "json" || ct == "application/json") {
        py::gil_scoped_acquire acquire;
        result = decodeJsonBody(bodyBytes());
    } else if (ct == "msgpack") {
        py::gil_scoped_acquire acquire;
        result = decodeMsgpackBody(bodyBytes());
    }
    return result;
}

void PyEnvelo::exportMap(py::dict& result, bool alwaysParse) {
    FieldMap fields;
    sol2map(fields, envelo.getBinaryAttachmentMap());

    const auto first = firstBytesField(fields);
    const bool hasBytesName = first != fields.end();
    // A string field is what the dict would hold under that name (as bytes):
    // its text is decoded straight from the map.
    const char* document = hasBytesName && first->second.type == SOLCLIENT_STRING ? first->second.value.string
                                                                                 : nullptr;

    py::gil_scoped_acquire acquire;
    if (document != nullptr && fields.size() == 1) {
        // The one field holds the document (as from_dict writes it): no dict
        // is made, but its name is decoded as map2dict would, for its error.
        const std::string_view fieldName = first->first;
        PyObject* name = PyUnicode_DecodeUTF8(fieldName.data(), static_cast<Py_ssize_t>(fieldName.size()), "strict");
        if (name == nullptr) throw py::error_already_set();
        Py_DECREF(name);
    } else {
        map2dict(result, nullptr, fields);
        if (!hasBytesName && !alwaysParse) return;
    }

    PyObject* text = nullptr;
    if (document != nullptr) {
        text = PyUnicode_DecodeUTF8(document, static_cast<Py_ssize_t>(std::strlen(document)), "strict");
    } else {
        // getBytesString names what is wrong with any other value.
        const BytesEntry entry = getBytesString(result);
        text = PyUnicode_DecodeUTF8(entry.value.data(), static_cast<Py_ssize_t>(entry.value.size()), "strict");
    }
    if (text == nullptr) throw py::error_already_set();
    result = asDict(callWith(get_json_loadsf(), py::reinterpret_steal<py::str>(text)));
}

// The serialiser runs before the message's lock is taken: it may call back
// into Python code that touches this message. Its failure still leaves ct
// recorded and the body as it was.
char* PyEnvelo::from_dict(py::dict d, std::string ct) {
    requireNoNul(ct);
    const bool bytesJson = ct == kBytesJson;
    py::object encoded;  // null unless ct names a serialised body
    std::exception_ptr failure;
    try {
        if (ct == "json" || bytesJson) {
            encoded = requireBodyBytes(callWith(get_json_dumpsf(), d));
        } else if (ct == "msgpack") {
            encoded = requireBodyBytes(callWith(get_msgpack_dumpsf(), d));
        }
    } catch (...) {
        failure = std::current_exception();
    }

    MessageLock::Hold hold(lock);
    requireAccepted(envelo.setContentType(ct), "content type", [&] { return "'" + ct + "'"; });
    if (failure) std::rethrow_exception(failure);
    if (!encoded) return nullptr;

    const char* data = PyBytes_AS_STRING(encoded.ptr());
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()));
    if (!bytesJson) {
        writeBody(data, size);
        return nullptr;
    }
    // Straight from the serialiser's buffer (NUL-terminated, and JSON text
    // holds no NUL), without a copy of our own.
    solClient_returnCode_t rc;
    {
        py::gil_scoped_release release;
        rc = envelo.setStringMapBody(kBytesJson, data);
    }
    if (rc != SOLCLIENT_OK) {
        throw std::runtime_error(std::string("could not store the bytes/json body: ") +
                                 solClient_getLastErrorInfo()->errorStr);
    }
    // The message owns whatever memory its body needs; nothing is handed back.
    return nullptr;
}
