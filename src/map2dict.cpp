// map2dict.cpp: structured-data containers to Python values and back.
#include "map2dict.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include <pthread.h>

namespace py = pybind11;

namespace {

// Names that begin with this hold bytes, not text (the bytes-key rule).
constexpr std::string_view kBytesPrefix = "bytes";

// ---- Container to Python ----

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
py::object newList() { return adopt(PyList_New(0), "Could not allocate list object!"); }

py::object decodeText(const char* text) {
    return adopt(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict"),
                 "Could not allocate string object!");
}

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

// One nested container level read into Python, bounded by the interpreter's
// recursion check.
class ReadingLevel {
public:
    ReadingLevel() {
        if (Py_EnterRecursiveCall(" while converting a container") != 0) {
            throw py::error_already_set();
        }
    }
    ~ReadingLevel() { Py_LeaveRecursiveCall(); }
    ReadingLevel(const ReadingLevel&) = delete;
    ReadingLevel& operator=(const ReadingLevel&) = delete;
};

// The Python number of a numeric field (codes 0 to 9, 12, 13), or null for
// any other code.
py::object numberOf(const solClient_field_t& field) {
    PyObject* o = nullptr;
    switch (static_cast<uint32_t>(field.type)) {
        case SOLCLIENT_BOOL:
        case SOLCLIENT_UINT8: o = PyLong_FromLong(field.value.uint8); break;
        case SOLCLIENT_INT8: o = PyLong_FromLong(field.value.int8); break;
        case SOLCLIENT_UINT16: o = PyLong_FromLong(field.value.uint16); break;
        case SOLCLIENT_INT16: o = PyLong_FromLong(field.value.int16); break;
        case SOLCLIENT_UINT32: o = PyLong_FromUnsignedLong(field.value.uint32); break;
        case SOLCLIENT_INT32:
        case SOLCLIENT_WCHAR: o = PyLong_FromLong(field.value.int32); break;
        case SOLCLIENT_UINT64: o = PyLong_FromUnsignedLongLong(field.value.uint64); break;
        case SOLCLIENT_INT64: o = PyLong_FromLongLong(field.value.int64); break;
        case SOLCLIENT_FLOAT: o = PyFloat_FromDouble(static_cast<double>(field.value.float32)); break;
        case SOLCLIENT_DOUBLE: o = PyFloat_FromDouble(field.value.float64); break;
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
    if (asBytes) {
        return adopt(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(std::strlen(text))),
                     "Could not allocate bytes object!");
    }
    return decodeText(text);
}

// A nested map as a new dict.
py::object dictOf(solClient_opaqueContainer_pt map) {
    ReadingLevel level;
    FieldMap fields;
    sol2map(fields, map);
    py::dict d = py::reinterpret_steal<py::dict>(newDict().release());
    map2dict(d, nullptr, fields);
    return d;
}

// Calls f with each field of a stream, from its first.
template <typename F>
void forEachElement(solClient_opaqueContainer_pt stream, F&& f) {
    solClient_container_rewind(stream);
    solClient_field_t field;
    while (solClient_container_getNextField(stream, &field, sizeof field, nullptr) == SOLCLIENT_OK) {
        f(field);
    }
}

}  // namespace

int sol2map(FieldMap& map, solClient_opaqueContainer_pt container) {
    auto& entries = map.entries;
    if (container != nullptr) {
        solClient_container_rewind(container);
        solClient_field_t field;
        const char* name = nullptr;
        while (solClient_container_getNextField(container, &field, sizeof field, &name) == SOLCLIENT_OK) {
            if (name != nullptr) {
                entries.emplace_back(name, field);
            }
            name = nullptr;
        }
    }
    // std::string compares its bytes as unsigned char, a prefix first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FieldMap::Entry& a, const FieldMap::Entry& b) { return a.first < b.first; });
    // Of equal names keep the last, the one read latest.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) {
            continue;
        }
        if (kept != i) {
            entries[kept] = std::move(entries[i]);
        }
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return static_cast<int>(entries.size());
}

void map2dict(py::dict& d, const char* /*name*/, const FieldMap& map) {
    for (const auto& [name, field] : map) {
        field2dict(d, name.c_str(), field);
    }
}

void field2dict(py::dict& d, const char* name, const solClient_field_t& field) {
    if (py::object number = numberOf(field)) {
        store(d, name, number);
        return;
    }
    switch (static_cast<uint32_t>(field.type)) {
        // Compared in place: no copy of the name per field.
        case SOLCLIENT_STRING: store(d, name, textOf(field, std::string_view(name).starts_with(kBytesPrefix))); return;
        case SOLCLIENT_MAP: store(d, name, dictOf(field.value.map)); return;
        case SOLCLIENT_STREAM: stream2dict(d, name, field.value.stream); return;
        default:
            printf("%s(%d): field: %s, field_type: %d\n", __FILE__, __LINE__, name, static_cast<int>(field.type));
            fflush(stdout);
    }
}

void stream2dict(py::dict& d, const char* name, solClient_opaqueContainer_pt stream) {
    ReadingLevel level;
    py::list l = py::reinterpret_steal<py::list>(newList().release());
    stream2list(l, stream);
    store(d, name, l);
}

void field2list(py::list& l, const solClient_field_t& field) {
    if (py::object number = numberOf(field)) {
        append(l, number);
        return;
    }
    switch (static_cast<uint32_t>(field.type)) {
        case SOLCLIENT_STRING: append(l, textOf(field, false)); return;
        case SOLCLIENT_MAP: append(l, dictOf(field.value.map)); return;
        case SOLCLIENT_STREAM: {
            ReadingLevel level;
            forEachElement(field.value.stream, [&l](const solClient_field_t& element) { field2list(l, element); });
            return;
        }
        default:
            printf("%s(%d): field: None, field_type: %d\n", __FILE__, __LINE__, static_cast<int>(field.type));
            fflush(stdout);
    }
}

void stream2list(py::list& l, solClient_opaqueContainer_pt stream) {
    forEachElement(stream, [&l](const solClient_field_t& element) { field2list(l, element); });
}

bool startsWith(std::string s, std::string prefix) { return std::string_view(s).starts_with(prefix); }

// ---- Python to container ----

namespace {

constexpr std::size_t streamBufferSize = 65536;
constexpr std::size_t mapBufferSize = 8192;

// Thrown when an add into a scratch container lacks room: the level that owns
// that container catches it and builds itself again in a larger buffer.
// nestedSize is the buffer size of the nested container refused (0 for a
// scalar): the level needs at least about that much more.
struct NoRoom {
    std::size_t nestedSize;
};

// The container that fields go into, and whether it is the caller's own
// (then lack of room is the caller's to mend) or a scratch level of ours.
struct Target {
    solClient_opaqueContainer_pt container;
    bool callersOwn;
};

// A field's name for messages: the name, else the element index, else None.
struct FieldName {
    const char* name;
    long index;

    std::string describe() const {
        if (name != nullptr) {
            return "'" + std::string(name) + "'";
        }
        return index >= 0 ? "[" + std::to_string(index) + "]" : "None";
    }
};

// Turns a refused add into the matching exception; nestedSize as for NoRoom.
void checkAdd(solClient_returnCode_t rc, const Target& target, const FieldName& field, std::size_t nestedSize = 0) {
    if (rc == SOLCLIENT_OK) {
        return;
    }
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    const std::string text = info != nullptr ? info->errorStr : "unknown error";
    if (info != nullptr && info->subCode == SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE) {
        if (target.callersOwn) {
            throw ContainerFullError("no room to add field " + field.describe() + ": " + text, nestedSize);
        }
        throw NoRoom{nestedSize};
    }
    throw std::runtime_error("could not add field " + field.describe() + ": " + text);
}

// The unsupported-value line, printed once per event of a conversion even
// when the level it belongs to is built again.
void reportUnsupported(ConversionState& state, const char* name) {
    if (++state.events <= state.printed) {
        return;
    }
    state.printed = state.events;
    std::cout << "Key: " << (name != nullptr ? name : "None") << " value type not support" << std::endl;
}

[[noreturn]] void raiseRecursionError(const char* detail) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while converting to a container%s", detail);
    throw py::error_already_set();
}

// The lowest stack address this thread may reach while converting, leaving
// room for the library and for Python code run on the way (0 if unknown).
std::uintptr_t stackFloor() {
    thread_local const std::uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) {
            return std::uintptr_t{0};
        }
        void* low = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
        pthread_attr_destroy(&attr);
        const std::size_t reserve = std::clamp<std::size_t>(size / 8, 64 * 1024, 1024 * 1024);
        return known ? reinterpret_cast<std::uintptr_t>(low) + reserve : std::uintptr_t{0};
    }();
    return floor;
}

// One nested level on the way into a container. Bounded by our own count
// against the recursion limit, by the interpreter's C recursion check and by
// the thread's stack (our frames are larger than that check assumes, more so
// under sanitizers); a value met again inside itself is refused at once.
class WritingLevel {
public:
    WritingLevel(ConversionState& state, PyObject* value) : state(state) {
        if (state.depth >= Py_GetRecursionLimit() ||
            reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stackFloor()) {
            raiseRecursionError("");
        }
        if (std::find(state.path.begin(), state.path.end(), value) != state.path.end()) {
            raiseRecursionError(" (the value contains itself)");
        }
        state.path.push_back(value);
        if (Py_EnterRecursiveCall(" while converting to a container") != 0) {
            state.path.pop_back();
            throw py::error_already_set();
        }
        ++state.depth;
    }
    ~WritingLevel() {
        --state.depth;
        Py_LeaveRecursiveCall();
        state.path.pop_back();
    }
    WritingLevel(const WritingLevel&) = delete;
    WritingLevel& operator=(const WritingLevel&) = delete;

private:
    ConversionState& state;
};


void offer(ConversionState& state, const Target& target, const FieldName& field, py::handle v);

// A str as UTF-8, bytes and bytearray raw; for any other object or a str
// that UTF-8 cannot encode, cast_error naming what (a callable, so that the
// text is made only on failure).
template <typename What>
std::string nativeString(py::handle v, What&& what) {
    try {
        return py::cast<std::string>(v);
    } catch (const py::cast_error&) {
        throw py::cast_error(what() + " must be str (encodable as UTF-8) or bytes, not " + Py_TYPE(v.ptr())->tp_name);
    }
}

std::string keyName(py::handle key) {
    return nativeString(key, [] { return std::string("a dict key"); });
}

void addEntries(ConversionState& state, const Target& target, py::handle d) {
    for (auto item : py::reinterpret_borrow<py::dict>(d)) {
        // Hold both while converting: converting a value may run Python code.
        const py::object key = py::reinterpret_borrow<py::object>(item.first);
        const py::object value = py::reinterpret_borrow<py::object>(item.second);
        const std::string name = keyName(key);
        offer(state, target, FieldName{name.c_str(), -1}, value);
    }
}

void addElements(ConversionState& state, const Target& target, py::handle sequence) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(sequence.ptr()));
    if (!it) {
        throw py::error_already_set();
    }
    long index = 0;
    while (PyObject* element = PyIter_Next(it.ptr())) {
        const py::object held = py::reinterpret_steal<py::object>(element);
        offer(state, target, FieldName{nullptr, index++}, held);
    }
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
}

// Builds v as a nested map or stream and adds it to the target. A level that
// runs out of room is built again in a buffer twice as large (its diagnostic
// lines are not printed again); lack of room in the target itself goes to
// the target's owner.
void addNested(ConversionState& state, const Target& target, const FieldName& field, py::handle v, bool isMap) {
    WritingLevel level(state, v.ptr());
    std::size_t size = isMap ? mapBufferSize : streamBufferSize;
    if (auto known = state.sizes.find(v.ptr()); known != state.sizes.end()) {
        size = std::max(size, known->second);
    }
    const std::uint64_t eventsAtStart = state.events;
    for (;;) {
        state.events = eventsAtStart;
        ContainerBuffer nested(isMap, size, "could not create a container for field " + field.describe());
        try {
            const Target inner{nested.get(), false};
            if (isMap) {
                addEntries(state, inner, v);
            } else {
                addElements(state, inner, v);
            }
        } catch (const NoRoom& full) {
            if (size > SIZE_MAX / 4 || full.nestedSize > SIZE_MAX / 4) {
                throw std::runtime_error("field " + field.describe() + " is too large for a container");
            }
            size = std::max(size * 2, size + full.nestedSize);
            continue;
        }
        // Remembered before the add: if the target has to be built again, this
        // level is then built at once in a buffer that fits.
        if (size > (isMap ? mapBufferSize : streamBufferSize)) {
            state.sizes[v.ptr()] = size;
        }
        checkAdd(solClient_container_addContainer(target.container, nested.get(), field.name), target, field, size);
        return;
    }
}

void addValue(ConversionState& state, const Target& target, const FieldName& field, py::handle v) {
    PyObject* o = v.ptr();
    solClient_returnCode_t rc;
    if (o == nullptr) {
        reportUnsupported(state, field.name);
        return;
    }
    if (PyUnicode_Check(o)) {
        const std::string text = nativeString(v, [&field] { return "the value of field " + field.describe(); });
        rc = solClient_container_addString(target.container, text.c_str(), field.name);
    } else if (Py_IS_TYPE(o, &PyBool_Type)) {
        rc = solClient_container_addBoolean(target.container, o == Py_True ? 1 : 0, field.name);
    } else if (PyLong_Check(o)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0) {
            throw py::cast_error("int value of field " + field.describe() + " does not fit in 64 bits");
        }
        if (n == -1 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        rc = solClient_container_addInt64(target.container, n, field.name);
    } else if (PyFloat_Check(o)) {
        rc = solClient_container_addDouble(target.container, PyFloat_AS_DOUBLE(o), field.name);
    } else {
        if (PySequence_Check(o) == 0 && !PyDict_Check(o)) {
            reportUnsupported(state, field.name);
        }
        return;
    }
    checkAdd(rc, target, field);
}

void addSequence(ConversionState& state, const Target& target, const FieldName& field, py::handle v) {
    if (v && PySequence_Check(v.ptr()) != 0 && !PyUnicode_Check(v.ptr())) {
        addNested(state, target, field, v, false);
    }
}

void addDict(ConversionState& state, const Target& target, const FieldName& field, py::handle v) {
    if (v && PyDict_Check(v.ptr())) {
        addNested(state, target, field, v, true);
    }
}

void offer(ConversionState& state, const Target& target, const FieldName& field, py::handle v) {
    addValue(state, target, field, v);
    addSequence(state, target, field, v);
    addDict(state, target, field, v);
}

}  // namespace

void dict2container(solClient_opaqueContainer_pt c, py::dict d, ConversionState& state) {
    // Numbering restarts: a rebuilt container meets the same events again.
    state.events = 0;
    addEntries(state, Target{c, true}, d);
}

void dict2container(solClient_opaqueContainer_pt c, py::dict d) {
    ConversionState state;
    dict2container(c, std::move(d), state);
}

void value2container(solClient_opaqueContainer_pt c, const char* name, py::handle v) {
    ConversionState state;
    addValue(state, Target{c, true}, FieldName{name, -1}, v);
}

void list2container(solClient_opaqueContainer_pt c, const char* name, py::handle v) {
    ConversionState state;
    addSequence(state, Target{c, true}, FieldName{name, -1}, v);
}

void subdict2container(solClient_opaqueContainer_pt c, const char* name, py::handle v) {
    ConversionState state;
    addDict(state, Target{c, true}, FieldName{name, -1}, v);
}

BytesEntry getBytesString(py::dict d) {
    for (auto item : d) {
        std::string key = keyName(item.first);
        if (startsWith(key, std::string(kBytesPrefix))) {
            std::string value = nativeString(item.second, [&key] { return "the value of '" + key + "'"; });
            const std::uint64_t size = value.size() + 128;
            return BytesEntry{size, std::move(key), std::move(value)};
        }
    }
    return BytesEntry{0, "", ""};
}

ContainerBuffer::ContainerBuffer(bool isMap, std::size_t size, const std::string& failure)
    : buffer(std::make_unique<char[]>(size)) {
    const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&handle, buffer.get(), size)
                                            : solClient_container_createStream(&handle, buffer.get(), size);
    if (rc != SOLCLIENT_OK) {
        const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
        throw std::runtime_error(failure + ": " + (info != nullptr ? info->errorStr : "unknown error"));
    }
}

ContainerBuffer::~ContainerBuffer() {
    if (handle != nullptr) {
        solClient_container_closeMapStream(&handle);
    }
}
