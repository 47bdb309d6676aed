// dict_export.cpp: a whole message body to one dict and back, chosen by
// content type (and, for export, the "#LOG" destination rule). The only code
// of the module that gives up the interpreter lock, around library work.
#include <stdexcept>
#include <string>

#include "map2dict.hpp"
#include "pyconvert.hpp"
#include "pyenvelo.hpp"

namespace py = pybind11;

namespace {

const char* const kBytesJson = "bytes/json";

}  // namespace

py::dict PyEnvelo::to_dict() {
    py::dict result;
    py::gil_scoped_release release;

    const std::string ct = envelo.getContentType();
    const Destination dest = envelo.getDestination();

    if (ct == kBytesJson) {
        exportMap(result, true);
    } else if (startsWith(dest.dest, "#LOG")) {
        py::gil_scoped_acquire acquire;
        result["LOG"] = getBinaryAttachment();
    } else if (ct.empty() || ct == "sdt") {
        exportMap(result, false);
    } else if (ct == "json" || ct == "application/json") {
        py::gil_scoped_acquire acquire;
        result = getJsonBody();
    } else if (ct == "msgpack") {
        py::gil_scoped_acquire acquire;
        result = getMsgpackBody();
    }
    return result;
}

// Called without the interpreter lock: reads the map first, then takes the
// lock to build Python objects.
void PyEnvelo::exportMap(py::dict& result, bool alwaysParse) {
    FieldMap fields;
    sol2map(fields, envelo.getBinaryAttachmentMap());

    py::gil_scoped_acquire acquire;
    map2dict(result, nullptr, fields);
    const BytesEntry entry = getBytesString(result);
    if (entry.size == 0 && !alwaysParse) return;

    PyObject* text = PyUnicode_DecodeUTF8(entry.value.data(), static_cast<Py_ssize_t>(entry.value.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    result = asDict(get_json_loadsf()(py::reinterpret_steal<py::str>(text)));
}

char* PyEnvelo::from_dict(py::dict d, std::string ct) {
    envelo.setContentType(ct);
    if (ct == "json") {
        setJsonBody(std::move(d));
    } else if (ct == "msgpack") {
        setMsgpackBody(std::move(d));
    } else if (ct == kBytesJson) {
        py::gil_scoped_acquire acquire;
        py::bytes encoded = requireBytes(get_json_dumpsf()(d));
        const std::string text(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        solClient_returnCode_t rc;
        {
            py::gil_scoped_release release;
            rc = envelo.setStringMapBody(kBytesJson, text);
        }
        if (rc != SOLCLIENT_OK) {
            throw std::runtime_error(std::string("could not store the bytes/json body: ") +
                                     solClient_getLastErrorInfo()->errorStr);
        }
    }
    // The message owns whatever memory its body needs; nothing is handed back.
    return nullptr;
}
