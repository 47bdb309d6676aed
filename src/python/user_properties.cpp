// user_properties.cpp: the message's user properties as a dict, and their
// update from a mapping. "ct" belongs to content_type and is left out.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "interpreter_lock.hpp"
#include "map2dict.hpp"
#include "message_state.hpp"
#include "pyenvelo.hpp"
#include "setter_checks.hpp"
#include "value_kind.hpp"

namespace py = pybind11;

namespace {

const char* const kContentTypeName = "ct";

// One property to add, read from Python before the message is taken.
using Property = UserProperty;

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw py::value_error("user property " + quotedValue(name) + ": " + why);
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
    const ValueKind kind = valueKind(value);
    if (bytesName != (kind == ValueKind::Bytes)) {
        refuse(p.name, bytesName ? "a name that begins with \"bytes\" holds bytes"
                                 : "bytes go only under names that begin with \"bytes\"");
    }
    switch (kind) {
        case ValueKind::Bool: p.value = value == Py_True; break;
        case ValueKind::Int: {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) refuse(p.name, "an int must fit in 64 bits");
            p.value = static_cast<std::int64_t>(n);
            break;
        }
        case ValueKind::Float: p.value = PyFloat_AS_DOUBLE(value); break;
        case ValueKind::Str:
        case ValueKind::Bytes: {
            std::string text = kind == ValueKind::Bytes
                                   ? std::string(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value))
                                   : utf8(value);
            // Stored as a C string: a NUL would cut it.
            if (text.find('\0') != std::string::npos) refuse(p.name, "a value holds no NUL character");
            p.value = std::move(text);
            break;
        }
        case ValueKind::Dict:
        case ValueKind::ListOrTuple:
        case ValueKind::None:
        case ValueKind::Other:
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

// The message's user-property map, or null when the library says it has
// none; LibraryFailure on any other failure. Asked for at each use: a handle
// is promised only until the message changes.
solClient_opaqueContainer_pt existingMap(Envelo& envelo) {
    solClient_opaqueContainer_pt map = nullptr;
    const solClient_returnCode_t rc = solClient_msg_getUserPropertyMap(envelo.ptr(), &map);
    if (rc == SOLCLIENT_NOT_FOUND) return nullptr;
    throwOnFailure(rc, [] { return "could not read the user properties"; });
    return map;
}

// The message's user properties as the getter reads them (of two fields
// under one name, the last). The entries point into the message: valid
// until it next changes.
void readUserProperties(Envelo& envelo, FieldMap& fields) {
    if (solClient_opaqueContainer_pt map = existingMap(envelo)) sol2map(fields, map);
}

// The string getStringPtr answers under name, or null (no such field, or
// the field it answers is not a string).
const char* answeredString(Envelo& envelo, const char* name) {
    const char* stored = nullptr;
    solClient_opaqueContainer_pt map = existingMap(envelo);
    if (map == nullptr || solClient_container_getStringPtr(map, &stored, name) != SOLCLIENT_OK) return nullptr;
    return stored;
}

// The named fields a walk of the map meets, names given twice counted twice.
std::size_t walkedFields(Envelo& envelo) {
    solClient_opaqueContainer_pt map = existingMap(envelo);
    if (map == nullptr) return 0;
    rewindForWalk(map);
    std::size_t count = 0;
    solClient_field_t field;
    const char* name = nullptr;
    while (nextField(map, &field, &name)) {
        if (name != nullptr) ++count;
        name = nullptr;
    }
    return count;
}

// Whether the map answers p's value under p's name, with the type it is
// added as (a float bit for bit, so that NaN answers itself). A string is
// asked of getStringPtr: which of two fields under one name it answers, and
// in which order a walk meets them, the interface leaves to the library.
bool answers(Envelo& envelo, const FieldMap& fields, const Property& p) {
    if (const auto* s = std::get_if<std::string>(&p.value)) {
        const char* stored = answeredString(envelo, p.name.c_str());
        return stored != nullptr && *s == stored;
    }
    const auto found = std::lower_bound(fields.begin(), fields.end(), std::string_view(p.name),
                                        [](const FieldMap::Entry& e, std::string_view name) { return e.first < name; });
    if (found == fields.end() || found->first != p.name) return false;
    const solClient_field_t& field = found->second;
    if (const auto* i = std::get_if<std::int64_t>(&p.value)) {
        return field.type == SOLCLIENT_INT64 && field.value.int64 == *i;
    }
    if (const auto* d = std::get_if<double>(&p.value)) {
        return field.type == SOLCLIENT_DOUBLE &&
               std::bit_cast<std::uint64_t>(field.value.float64) == std::bit_cast<std::uint64_t>(*d);
    }
    return field.type == SOLCLIENT_BOOL && (field.value.boolean != 0) == std::get<bool>(p.value);
}

// What a name held before an update, to put back when a later add fails: a
// value of a type the adds can write again, or none.
struct Earlier {
    const Property* update;
    std::optional<Property> value;  // empty for a new name, or one of a type no add writes
};

std::optional<Property> restorable(Envelo& envelo, const std::string& name, const solClient_field_t& field) {
    if (const char* stored = answeredString(envelo, name.c_str())) return Property{name, std::string(stored)};
    switch (field.type) {
        case SOLCLIENT_STRING:
            if (field.value.string == nullptr) return std::nullopt;
            return Property{name, std::string(field.value.string)};
        case SOLCLIENT_INT64: return Property{name, static_cast<std::int64_t>(field.value.int64)};
        case SOLCLIENT_DOUBLE: return Property{name, field.value.float64};
        case SOLCLIENT_BOOL: return Property{name, field.value.boolean != 0};
        default: return std::nullopt;
    }
}

// Adds p to the message's user-property map, made (at the one size the
// core uses) only when the message has none: a library may make a new,
// empty map in place of the one a message has, or refuse to make a second.
solClient_returnCode_t store(Envelo& envelo, const Property& p) {
    solClient_opaqueContainer_pt map = nullptr;
    solClient_returnCode_t rc = solClient_msg_getUserPropertyMap(envelo.ptr(), &map);
    if (rc == SOLCLIENT_NOT_FOUND || (rc == SOLCLIENT_OK && map == nullptr)) {
        rc = solClient_msg_createUserPropertyMap(envelo.ptr(), &map, Envelo::userPropertyMapSize);
    }
    if (rc != SOLCLIENT_OK) return rc;
    return add(map, p);
}

// A name as an error message quotes it: at most about 80 characters.
std::string quoted(const std::string& name) { return quotedValue(name); }

std::string quotedList(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + quoted(name);
    return text;
}

// Undoes the adds of an update that failed part way, latest first: an
// existing name gets its earlier value back; a new name stays (the
// interface removes none), and so does a name whose value cannot be put
// back. Gives the names that stay changed.
std::vector<std::string> putBack(Envelo& envelo, const std::vector<Earlier>& done) {
    std::vector<std::string> stay;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (!it->value || store(envelo, *it->value) != SOLCLIENT_OK) stay.push_back(it->update->name);
    }
    std::reverse(stay.begin(), stay.end());
    return stay;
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
        // Of two fields under one name, a string that getStringPtr answers
        // is the value: which one it answers, and in which order a walk
        // meets them, the interface leaves to the library.
        if (walkedFields(envelo) > fields.size()) {
            for (const auto& [name, field] : fields) {
                const char* stored = answeredString(envelo, name.data());
                if (stored == nullptr || (field.type == SOLCLIENT_STRING && field.value.string == stored)) continue;
                solClient_field_t answered{};
                answered.type = SOLCLIENT_STRING;
                answered.value.string = stored;
                answered.length = static_cast<std::uint32_t>(std::strlen(stored) + 1);
                field2dict(result, name.data(), answered);
            }
        }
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
    // A Mapping written in Python runs Python code here: CPython may end this thread there at exit.
    const py::object items =
        py::reinterpret_steal<py::object>(parkedIfEndedAtExit([&] { return PyMapping_Items(mapping.ptr()); }));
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
    requireWritable();
    // Only what the map does not answer already is added: a client library
    // may append where ours replaces, and identical updates must not grow it.
    // What each name held is kept, to be put back should a later add fail.
    std::vector<Earlier> changes;
    {
        FieldMap now;
        readUserProperties(envelo, now);
        for (const Property& p : properties) {
            if (last[p.name] != &p || answers(envelo, now, p)) continue;
            const auto found = std::lower_bound(
                now.begin(), now.end(), std::string_view(p.name),
                [](const FieldMap::Entry& e, std::string_view name) { return e.first < name; });
            const bool existed = found != now.end() && found->first == p.name;
            changes.push_back({&p, existed ? restorable(envelo, p.name, found->second) : std::nullopt});
        }
    }
    if (changes.empty()) return;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Property& p = *changes[i].update;
        if (store(envelo, p) == SOLCLIENT_OK) continue;
        std::string text = "user property " + quoted(p.name) + " refused by the client library: " + lastErrorText();
        const std::vector<std::string> stay =
            putBack(envelo, std::vector<Earlier>(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(i)));
        if (!stay.empty()) {
            text += "; the user properties " + quotedList(stay) +
                    " written before it stay as written (the client library removes no property)";
        }
        throw py::value_error(text);
    }
    // Read back rather than trusted: which of two fields under one name the
    // library answers, the interface does not say.
    std::string why;
    try {
        FieldMap after;
        readUserProperties(envelo, after);
        for (const Earlier& change : changes) {
            if (!answers(envelo, after, *change.update)) {
                why = "user property " + quoted(change.update->name) +
                      " could not be stored: the client library answers another value after writing it";
                break;
            }
        }
    } catch (const LibraryFailure& failure) {
        why = std::string("the user properties could not be read back: ") + failure.what();
    }
    if (!why.empty()) {
        const std::vector<std::string> stay = putBack(envelo, changes);
        if (!stay.empty()) why += "; the user properties " + quotedList(stay) + " stay changed";
        throw py::value_error(why);
    }
}

// The getter's reading (of two fields under one name, the string that
// getStringPtr answers), kept as typed values instead of Python objects.
void readUserPropertiesForCopy(Envelo& envelo, std::vector<UserProperty>& out) {
    FieldMap fields;
    readUserProperties(envelo, fields);
    const bool duplicates = walkedFields(envelo) > fields.size();
    for (const auto& [name, field] : fields) {
        if (name == kContentTypeName) continue;
        UserProperty p{std::string(name), {}};
        const char* answered = duplicates ? answeredString(envelo, name.data()) : nullptr;
        if (answered != nullptr) {
            p.value = std::string(answered);
        } else if (field.type == SOLCLIENT_STRING && field.value.string != nullptr) {
            p.value = std::string(field.value.string);
        } else if (field.type == SOLCLIENT_INT64) {
            p.value = static_cast<std::int64_t>(field.value.int64);
        } else if (field.type == SOLCLIENT_DOUBLE) {
            p.value = field.value.float64;
        } else if (field.type == SOLCLIENT_BOOL) {
            p.value = field.value.boolean != 0;
        } else {
            refuse(p.name, "cannot be copied: its field type (code " + std::to_string(field.type) +
                               ") is none that the client library's interface can add (str, int64, double, bool)");
        }
        out.push_back(std::move(p));
    }
}

void writeUserPropertiesForCopy(Envelo& envelo, const std::vector<UserProperty>& properties) {
    for (const UserProperty& p : properties) {
        if (store(envelo, p) != SOLCLIENT_OK) {
            throw py::value_error("user property " + quoted(p.name) +
                                  " refused by the client library: " + lastErrorText());
        }
    }
}
