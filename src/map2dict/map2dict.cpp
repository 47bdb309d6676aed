// map2dict.cpp: structured-data containers to Python values.
#include "map2dict_internal.hpp"
#include "map_nesting.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;

namespace {

// Takes ownership of a new reference; a null one raises the pending Python
// error, or a runtime error naming what could not be made.
py::object adopt(PyObject* o, const char* failure) {
    if (o == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        throw std::runtime_error(failure);
    }
    return py::reinterpret_steal<py::object>(o);
}

py::object newDict() { return adopt(PyDict_New(), "Could not allocate dict object!"); }
// The list starts at length 0 because append grows it. A list made with a size would begin with
// null slots.
py::object newList() { return adopt(PyList_New(0), "Could not allocate list object!"); }

// Strict decoding: a name or text that is not valid UTF-8 raises UnicodeDecodeError and ends the
// conversion.
py::object decodeText(const char* text) {
    return adopt(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict"),
                 "Could not allocate string object!");
}

// PyDict_SetItem takes references of its own, so key and value release theirs normally on return.
// A key already in d has its value replaced.
void store(py::handle d, const char* name, const py::object& value) {
    py::object key = decodeText(name);
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void append(py::handle l, const py::object& value) {
    if (PyList_Append(l.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// The Python number of a numeric field (codes 0 to 9, 12, 13), or null for
// any other code.
py::object numberOf(const solClient_field_t& field) {
    PyObject* o = nullptr;
    switch (static_cast<uint32_t>(field.type)) {
        // A boolean field shares the uint8 case and so becomes the int 0 or 1, not a Python bool.
        case SOLCLIENT_BOOL:
        case SOLCLIENT_UINT8: o = PyLong_FromLong(field.value.uint8); break;
        case SOLCLIENT_INT8: o = PyLong_FromLong(field.value.int8); break;
        case SOLCLIENT_UINT16: o = PyLong_FromLong(field.value.uint16); break;
        case SOLCLIENT_INT16: o = PyLong_FromLong(field.value.int16); break;
        // Goes through unsigned long because 4294967295 does not fit a signed long where long is
        // 32 bits.
        case SOLCLIENT_UINT32: o = PyLong_FromUnsignedLong(field.value.uint32); break;
        case SOLCLIENT_INT32:
        case SOLCLIENT_WCHAR: o = PyLong_FromLong(field.value.int32); break;
        case SOLCLIENT_UINT64: o = PyLong_FromUnsignedLongLong(field.value.uint64); break;
        case SOLCLIENT_INT64: o = PyLong_FromLongLong(field.value.int64); break;
        // Widening is exact, so the float32 nearest to 0.1 shows in Python as 0.10000000149011612.
        case SOLCLIENT_FLOAT: o = PyFloat_FromDouble(static_cast<double>(field.value.float32)); break;
        case SOLCLIENT_DOUBLE: o = PyFloat_FromDouble(field.value.float64); break;
        // An empty object tests false in the callers. The number 0 is still a non-null object and
        // tests true, so zeros are stored.
        default: return py::object();
    }
    return adopt(o, "Could not allocate number object!");
}

// A string field as str (or as bytes); a null text pointer gives None.
py::object textOf(const solClient_field_t& field, bool asBytes) {
    const char* text = field.value.string;
    if (text == nullptr) {
        return py::none();
    }
    // Bytes skip the UTF-8 decoding, so text in any encoding gets through. Both forms end at the
    // first NUL.
    if (asBytes) {
        return adopt(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(std::strlen(text))),
                     "Could not allocate bytes object!");
    }
    return decodeText(text);
}

// A nested map as a new dict.
py::object dictOf(solClient_opaqueContainer_pt map) {
    // Taken before anything is read: dictOf, map2dict and field2dict call each other once per
    // nested map, and this level bounds that recursion.
    MapReadLevel level;
    FieldMap fields;
    sol2map(fields, map);
    py::dict d = py::reinterpret_steal<py::dict>(newDict().release());
    map2dict(d, nullptr, fields);
    return d;
}

// Calls f with each field of a stream, from its first.
template <typename F>
void forEachElement(solClient_opaqueContainer_pt stream, F&& f) {
    rewindForWalk(stream);
    // One record is reused for all elements of this stream, so f must finish with it before
    // returning. A nested stream walks with a record of its own.
    solClient_field_t field;
    while (nextField(stream, &field, nullptr)) {
        f(field);
    }
}

}  // namespace

int sol2map(FieldMap& map, solClient_opaqueContainer_pt container) {
    auto& entries = map.entries;
    if (container != nullptr) {
        rewindForWalk(container);
        solClient_field_t field;
        const char* name = nullptr;
        while (nextField(container, &field, &name)) {
            // A string_view cannot be built from a null pointer, so a field without a name is
            // skipped.
            if (name != nullptr) {
                entries.emplace_back(name, field);
            }
            // Cleared so that a read that sets no name cannot file its field under the previous
            // one.
            name = nullptr;
        }
    }
    // string_view compares its bytes as unsigned char, a prefix first. Maps
    // written from sorted names are read in order already.
    const auto byName = [](const FieldMap::Entry& a, const FieldMap::Entry& b) { return a.first < b.first; };
    // Equal neighbours count as sorted, so duplicates can remain on either path. The stable sort
    // keeps them in reading order, with entries from before this call first, which the loop below
    // relies on.
    if (!std::is_sorted(entries.begin(), entries.end(), byName)) {
        std::stable_sort(entries.begin(), entries.end(), byName);
    }
    // Of equal names keep the last, the one read latest.
    std::size_t kept = 0;
    // Compacts in place. For a, b, b, c: a stays at 0, the first b is skipped, the second moves to
    // 1 and c to 2. kept ends at 3 and the fourth slot is erased.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) {
            continue;
        }
        if (kept != i) {
            entries[kept] = entries[i];
        }
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return static_cast<int>(entries.size());
}

void map2dict(py::dict& d, const char* /*name*/, const FieldMap& map) {
    for (const auto& [name, field] : map) {
        // Passing data() alone drops the view's length, so this depends on the names being
        // NUL-terminated.
        field2dict(d, name.data(), field);
    }
}

void field2dict(py::dict& d, const char* name, const solClient_field_t& field) {
    if (py::object number = numberOf(field)) {
        store(d, name, number);
        return;
    }
    switch (static_cast<uint32_t>(field.type)) {
        // Compared in place: no copy of the name per field.
        case SOLCLIENT_STRING:
            // The name alone decides: a string field called "bytesTotal" also arrives as bytes.
            // name must not be null here.
            store(d, name, textOf(field, isBytesName(name)));
            return;
        case SOLCLIENT_MAP: store(d, name, dictOf(field.value.map)); return;
        case SOLCLIENT_STREAM: stream2dict(d, name, field.value.stream); return;
        default:
            // The field gets no key in d, and the conversion goes on with the next one.
            addConversionDiagnostic("field: " + std::string(name) + ", field_type: " +
                                    std::to_string(static_cast<int>(field.type)));
    }
}

void stream2dict(py::dict& d, const char* name, solClient_opaqueContainer_pt stream) {
    MapReadLevel level;
    py::list l = py::reinterpret_steal<py::list>(newList().release());
    // The list is filled before it is stored, so an element that raises leaves d without this
    // name.
    stream2list(l, stream);
    store(d, name, l);
}

void field2list(py::list& l, const solClient_field_t& field) {
    if (py::object number = numberOf(field)) {
        append(l, number);
        return;
    }
    switch (static_cast<uint32_t>(field.type)) {
        // An element has no name to mark it as bytes, so its text is decoded as str.
        case SOLCLIENT_STRING: append(l, textOf(field, false)); return;
        case SOLCLIENT_MAP: append(l, dictOf(field.value.map)); return;
        case SOLCLIENT_STREAM: {
            MapReadLevel level;
            // The elements go into the same l: a stream 1, (2, 3), 4 gives [1, 2, 3, 4]. A level
            // is still taken because field2list calls itself for each nested stream.
            forEachElement(field.value.stream, [&l](const solClient_field_t& element) { field2list(l, element); });
            return;
        }
        default:
            addConversionDiagnostic("field: None, field_type: " + std::to_string(static_cast<int>(field.type)));
    }
}

void stream2list(py::list& l, solClient_opaqueContainer_pt stream) {
    // Takes no level for this stream itself; stream2dict does so before calling. If an element
    // raises, those appended before it stay in l.
    forEachElement(stream, [&l](const solClient_field_t& element) { field2list(l, element); });
}
