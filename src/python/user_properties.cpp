// user_properties.cpp: the message's user properties as a dict, and their
// update from a mapping. "ct" belongs to content_type and is left out.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "map2dict.hpp"
#include "pyenvelo.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

namespace {

const char* const kContentTypeName = "ct";

// One property to add, read from Python before the message is taken.
struct Property {
    std::string name;
    std::variant<std::string, std::int64_t, double, bool> value;
};

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw py::value_error("user property '" + name + "': " + why);
}

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        throw py::value_error("user property names and values must be text that UTF-8 can encode");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

Property readProperty(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
        throw py::value_error(std::string("user property names must be str, not ") + Py_TYPE(key)->tp_name);
    }
    Property p{utf8(key), {}};
    if (p.name.find('\0') != std::string::npos) throw py::value_error("user property names hold no NUL character");
    if (p.name == kContentTypeName) refuse(p.name, "the content type is written through content_type");
    const bool bytesName = isBytesName(p.name);
    if (bytesName != static_cast<bool>(PyBytes_Check(value))) {
        refuse(p.name, bytesName ? "a name that begins with \"bytes\" holds bytes"
                                 : "bytes go only under names that begin with \"bytes\"");
    }
    if (PyBool_Check(value)) {
        p.value = value == Py_True;
    } else if (PyLong_Check(value)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) refuse(p.name, "an int must fit in 64 bits");
        p.value = static_cast<std::int64_t>(n);
    } else if (PyFloat_Check(value)) {
        p.value = PyFloat_AS_DOUBLE(value);
    } else if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        std::string text = PyBytes_Check(value) ? std::string(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value))
                                                : utf8(value);
        // Stored as a C string: a NUL would cut it.
        if (text.find('\0') != std::string::npos) refuse(p.name, "a value holds no NUL character");
        p.value = std::move(text);
    } else {
        refuse(p.name, std::string("values are str, int, float or bool, not ") + Py_TYPE(value)->tp_name);
    }
    return p;
}

solClient_returnCode_t add(solClient_opaqueContainer_pt map, const Property& p) {
    const char* name = p.name.c_str();
    if (const auto* s = std::get_if<std::string>(&p.value)) return solClient_container_addString(map, s->c_str(), name);
    if (const auto* i = std::get_if<std::int64_t>(&p.value)) return solClient_container_addInt64(map, *i, name);
    if (const auto* d = std::get_if<double>(&p.value)) return solClient_container_addDouble(map, *d, name);
    return solClient_container_addBoolean(map, std::get<bool>(p.value) ? 1 : 0, name);
}

// The message's user properties as the getter reads them (of two fields
// under one name, the last). The entries point into the message: valid
// until it next changes.
void readUserProperties(Envelo& envelo, FieldMap& fields) {
    solClient_opaqueContainer_pt map = nullptr;
    if (solClient_msg_getUserPropertyMap(envelo.ptr(), &map) == SOLCLIENT_OK && map != nullptr) {
        sol2map(fields, map);
    }
}

// Whether the map answers p's value under p's name, with the type it is
// added as (a float bit for bit, so that NaN answers itself).
bool answers(const FieldMap& fields, const Property& p) {
    const auto found = std::lower_bound(fields.begin(), fields.end(), std::string_view(p.name),
                                        [](const FieldMap::Entry& e, std::string_view name) { return e.first < name; });
    if (found == fields.end() || found->first != p.name) return false;
    const solClient_field_t& field = found->second;
    if (const auto* s = std::get_if<std::string>(&p.value)) {
        return field.type == SOLCLIENT_STRING && field.value.string != nullptr && *s == field.value.string;
    }
    if (const auto* i = std::get_if<std::int64_t>(&p.value)) {
        return field.type == SOLCLIENT_INT64 && field.value.int64 == *i;
    }
    if (const auto* d = std::get_if<double>(&p.value)) {
        return field.type == SOLCLIENT_DOUBLE &&
               std::bit_cast<std::uint64_t>(field.value.float64) == std::bit_cast<std::uint64_t>(*d);
    }
    return field.type == SOLCLIENT_BOOL && (field.value.boolean != 0) == std::get<bool>(p.value);
}

}  // namespace

py::dict PyEnvelo::getUserProperties() {
    const LoggedDiagnostics logged;  // after the lock is let go
    py::dict result;
    {
        // Building the dict runs no Python code (see exportMap).
        MessageLock::Hold hold(lock);
        FieldMap fields;
        readUserProperties(envelo, fields);
        map2dict(result, nullptr, fields);
    }
    if (PyDict_DelItemString(result.ptr(), kContentTypeName) != 0) PyErr_Clear();
    return result;
}

// Every entry is read and checked before the message is taken: a refused
// one changes nothing. Takes any collections.abc.Mapping.
void PyEnvelo::updateUserProperties(py::handle mapping) {
    if (!PyDict_Check(mapping.ptr())) {
        const py::object abc = py::module_::import("collections.abc").attr("Mapping");
        const int isMapping = PyObject_IsInstance(mapping.ptr(), abc.ptr());
        if (isMapping < 0) throw py::error_already_set();
        if (isMapping == 0) {
            throw py::type_error(std::string("update_user_properties takes a mapping, not ") +
                                 Py_TYPE(mapping.ptr())->tp_name);
        }
    }
    const py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(mapping.ptr()));
    if (!items) throw py::error_already_set();
    std::vector<Property> properties;
    for (const py::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            throw py::type_error(std::string("update_user_properties: an items() entry of type ") +
                                 Py_TYPE(item.ptr())->tp_name + " is not a (name, value) pair");
        }
        properties.push_back(readProperty(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)));
    }
    if (properties.empty()) return;

    // A name that the mapping gives twice (a dict subclass's items() may)
    // counts once, with its last value.
    std::unordered_map<std::string_view, const Property*> last;
    for (const Property& p : properties) last[p.name] = &p;

    MessageLock::Hold hold(lock);
    // Only what the map does not answer already is added: a client library
    // may append where ours replaces, and identical updates must not grow it.
    std::vector<const Property*> changed;
    {
        FieldMap now;
        readUserProperties(envelo, now);
        for (const Property& p : properties) {
            if (last[p.name] == &p && !answers(now, p)) changed.push_back(&p);
        }
    }
    for (const Property* p : changed) {
        // Asked for at each add: a handle is promised only until the message changes.
        solClient_opaqueContainer_pt map = nullptr;
        requireAccepted(solClient_msg_createUserPropertyMap(envelo.ptr(), &map, 0), "user properties",
                        [] { return std::string("map"); });
        requireAccepted(add(map, *p), "user property", [&] { return "'" + p->name + "'"; });
    }
    if (changed.empty()) return;
    // Read back rather than trusted: which of two fields under one name the
    // library answers, the interface does not say.
    FieldMap after;
    readUserProperties(envelo, after);
    for (const Property* p : changed) {
        if (!answers(after, *p)) {
            throw py::value_error("user property '" + p->name +
                                  "' could not be stored: the client library answers another value after writing it");
        }
    }
}
