// map2dict.cpp: structured-data containers to Python values and back.
#include "map2dict.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string_view>

#include <pthread.h>

namespace py = pybind11;

namespace {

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
    // string_view compares its bytes as unsigned char, a prefix first. Maps
    // written from sorted names are read in order already.
    const auto byName = [](const FieldMap::Entry& a, const FieldMap::Entry& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), byName)) {
        std::stable_sort(entries.begin(), entries.end(), byName);
    }
    // Of equal names keep the last, the one read latest.
    std::size_t kept = 0;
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
            store(d, name, textOf(field, std::string_view(name).starts_with(kBytesNamePrefix)));
            return;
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
// Lengths in the library's interface are 32-bit counts: no container is larger.
constexpr std::uint64_t maxContainerBytes = std::numeric_limits<std::uint32_t>::max();
// Room allowed per field and per container beyond the bytes of names, texts
// and numbers (type codes, lengths, terminators): enough for the library's
// encoding. A level that lacks room all the same is written again in a
// larger buffer, from what was read.
constexpr std::uint64_t fieldRoom = 16;
constexpr std::uint64_t containerRoom = 16;

// Which of the three offers a conversion makes (all three for a dict's entries).
enum class Offer : std::uint8_t { Scalar = 1, Sequence = 2, Dict = 4, All = 7 };

bool offers(Offer all, Offer one) { return (static_cast<unsigned>(all) & static_cast<unsigned>(one)) != 0; }

}  // namespace

// What DictEntries holds (named, not anonymous: DictEntries::Content has them).
namespace dict_reading {

enum class FieldKind : std::uint8_t { String, Boolean, Int64, Double, Map, Stream };

// A field's name for messages: the name, else the element index, else None.
std::string describeField(const char* name, std::int64_t index) {
    if (name != nullptr) {
        return "'" + std::string(name) + "'";
    }
    return index >= 0 ? "[" + std::to_string(index) + "]" : "None";
}

// One field as read. name is null in a stream; index is the element's place
// in its stream (-1 for a named field). text points into a Python object
// that the content holds.
struct ReadField {
    const char* name;
    std::int64_t index;
    union {
        const char* text;
        bool boolean;
        std::int64_t int64;
        double real;
        std::size_t level;  // a nested level, by its place in Content::levels
    };
    FieldKind kind;

    std::string describe() const { return describeField(name, index); }
};

// One container level as read: its fields are Content::fields[first, first + count).
struct ReadLevel {
    std::size_t first;
    std::size_t count;
    bool isMap;
    std::uint64_t bound;  // bytes its encoding may take
};

}  // namespace dict_reading

using namespace dict_reading;

struct DictEntries::Content {
    std::vector<ReadField> fields;   // every level's fields, each level's together
    std::vector<ReadLevel> levels;   // nested levels before the levels that hold them; the top level last
    std::vector<PyObject*> kept;     // references held for the names and texts that point into them
    std::deque<std::string> copies;  // names copied out of objects that may change
    std::exception_ptr error;        // what ended the reading, raised once the fields before it are added

    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    ~Content() {
        for (PyObject* o : kept) {
            Py_DECREF(o);
        }
    }

    const ReadLevel& top() const { return levels.back(); }
};

namespace {

using Content = DictEntries::Content;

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

// The unsupported-value line.
void reportUnsupported(const char* name) {
    std::cout << "Key: " << (name != nullptr ? name : "None") << " value type not support" << std::endl;
}

// Reads Python values into a Content, each value once. Every nested level is
// read into the pending level of its depth and moved into the content when
// complete, so that each level's fields end up together.
class Reader {
public:
    explicit Reader(Content& out) : out(out) {}

    // The entries of dict d (offer All) or the one value v under name (the
    // given offer), as the top level. An error ends the reading; it is kept
    // in out.error with the fields read before it.
    void readTop(py::handle d) {
        guarded([&] { readEntries(d.ptr(), 0); });
    }
    void readTopValue(const char* name, py::handle v, Offer offer) {
        guarded([&] { this->offer(0, name, -1, v, offer); });
    }

private:
    // What a level being read has gathered so far.
    struct Pending {
        std::vector<ReadField> fields;
        std::uint64_t bound = 0;
        std::uint64_t least = 0;  // bytes any encoding needs: a byte per field, names and texts
    };

    // One nested level on the way down. Bounded by our own count against the
    // recursion limit, by the interpreter's C recursion check and by the
    // thread's stack; a value met again inside itself is refused at once.
    class Descent {
    public:
        Descent(Reader& r, PyObject* value) : r(r) {
            if (r.path.size() >= static_cast<std::size_t>(Py_GetRecursionLimit()) ||
                reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stackFloor()) {
                raiseRecursionError("");
            }
            if (std::find(r.path.begin(), r.path.end(), value) != r.path.end()) {
                raiseRecursionError(" (the value contains itself)");
            }
            if (Py_EnterRecursiveCall(" while converting to a container") != 0) {
                throw py::error_already_set();
            }
            r.path.push_back(value);
        }
        ~Descent() {
            r.path.pop_back();
            Py_LeaveRecursiveCall();
        }
        Descent(const Descent&) = delete;
        Descent& operator=(const Descent&) = delete;

    private:
        Reader& r;
    };

    template <typename F>
    void guarded(F&& read) {
        Pending& top = pendingAt(0);
        top.fields.clear();
        top.bound = 0;
        top.least = 0;
        try {
            read();
        } catch (...) {
            out.error = std::current_exception();
        }
        finishLevel(0, true);
    }

    Pending& pendingAt(std::size_t depth) {
        while (pending.size() <= depth) {
            pending.emplace_back();
        }
        return pending[depth];
    }

    // Moves the level read at depth into the content; returns its place there.
    std::size_t finishLevel(std::size_t depth, bool isMap) {
        Pending& level = pending[depth];
        const std::size_t first = out.fields.size();
        out.fields.insert(out.fields.end(), level.fields.begin(), level.fields.end());
        out.levels.push_back(ReadLevel{first, level.fields.size(), isMap, containerRoom + level.bound});
        level.fields.clear();
        return out.levels.size() - 1;
    }

    // Adds a field to the level read at depth, with the bytes it takes: at
    // least `least`, at most `bound`. A level that can no longer fit in a
    // container ends the reading.
    void add(std::size_t depth, const ReadField& field, std::uint64_t least, std::uint64_t bound) {
        Pending& level = pending[depth];
        const std::uint64_t name = field.name != nullptr ? std::strlen(field.name) : 0;
        level.least += 1 + name + least;
        level.bound += fieldRoom + name + bound;
        level.fields.push_back(field);
        if (level.least > maxContainerBytes) {
            throw std::runtime_error(depth == 0 ? "no room for field " + field.describe() +
                                                      ": a container holds at most 4294967295 bytes"
                                                : "field " + nestedNames[depth] +
                                                      " is too large for a container (more than 4294967295 bytes)");
        }
    }

    // Holds a reference to o for as long as the content lives.
    void keep(PyObject* o) {
        out.kept.push_back(o);
        Py_INCREF(o);
    }

    // A key as a NUL-terminated name: str as UTF-8, bytes raw (pointing into
    // the key, which is kept), bytearray copied.
    const char* keyName(PyObject* key) {
        if (PyUnicode_Check(key)) {
            const char* utf8 = PyUnicode_AsUTF8AndSize(key, nullptr);
            if (utf8 != nullptr) {
                keep(key);
                return utf8;
            }
            PyErr_Clear();
        } else if (PyBytes_Check(key)) {
            keep(key);
            return PyBytes_AS_STRING(key);
        } else if (PyByteArray_Check(key)) {
            return out.copies.emplace_back(PyByteArray_AS_STRING(key), PyByteArray_GET_SIZE(key)).c_str();
        }
        throw py::cast_error(std::string("a dict key must be str (encodable as UTF-8) or bytes, not ") +
                             Py_TYPE(key)->tp_name);
    }

    void readEntries(PyObject* d, std::size_t depth) {
        const Py_ssize_t size = PyDict_GET_SIZE(d);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(d, &pos, &key, &value)) {
            // Both held while the value is read: reading it may run Python code.
            const py::object heldKey = py::reinterpret_borrow<py::object>(key);
            const py::object heldValue = py::reinterpret_borrow<py::object>(value);
            offer(depth, keyName(key), -1, heldValue, Offer::All);
            if (PyDict_GET_SIZE(d) != size) {
                throw std::runtime_error("dictionary changed size during iteration");
            }
        }
    }

    void readElements(PyObject* sequence, std::size_t depth) {
        // A list that iterates as a list is read in place.
        if (PyList_Check(sequence) && Py_TYPE(sequence)->tp_iter == PyList_Type.tp_iter) {
            const Py_ssize_t size = PyList_GET_SIZE(sequence);
            for (Py_ssize_t i = 0; i < size; ++i) {
                const py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sequence, i));
                offer(depth, nullptr, i, element, Offer::All);
                if (PyList_GET_SIZE(sequence) != size) {
                    throw std::runtime_error("list changed size during iteration");
                }
            }
            return;
        }
        if (PyTuple_CheckExact(sequence)) {
            const Py_ssize_t size = PyTuple_GET_SIZE(sequence);
            for (Py_ssize_t i = 0; i < size; ++i) {
                offer(depth, nullptr, i, PyTuple_GET_ITEM(sequence, i), Offer::All);
            }
            return;
        }
        const py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(sequence));
        if (!it) {
            throw py::error_already_set();
        }
        std::int64_t index = 0;
        while (PyObject* element = PyIter_Next(it.ptr())) {
            const py::object held = py::reinterpret_steal<py::object>(element);
            offer(depth, nullptr, index++, held, Offer::All);
        }
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
    }

    // Reads v as a nested map or stream of the level at depth.
    void readNested(std::size_t depth, const char* name, std::int64_t index, PyObject* v, bool isMap) {
        const Descent descent(*this, v);
        Pending& inner = pendingAt(depth + 1);
        inner.fields.clear();
        inner.bound = 0;
        inner.least = 0;
        if (nestedNames.size() <= depth + 1) {
            nestedNames.resize(depth + 2);
        }
        nestedNames[depth + 1] = describeField(name, index);
        if (isMap) {
            readEntries(v, depth + 1);
        } else {
            readElements(v, depth + 1);
        }
        const std::uint64_t least = inner.least;
        ReadField field{name, index, {}, isMap ? FieldKind::Map : FieldKind::Stream};
        field.level = finishLevel(depth + 1, isMap);
        add(depth, field, least, out.levels[field.level].bound);
    }

    // The value dispatch: a scalar, then a sequence, then a dict; at most one
    // of them for any value but an int or float that is also a sequence.
    void offer(std::size_t depth, const char* name, std::int64_t index, py::handle v, Offer which) {
        PyObject* o = v.ptr();
        if (o == nullptr) {
            if (offers(which, Offer::Scalar)) {
                reportUnsupported(name);
            }
            return;
        }
        if (PyUnicode_Check(o)) {
            if (offers(which, Offer::Scalar)) {
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(o, &size);
                if (text == nullptr) {
                    PyErr_Clear();
                    throw py::cast_error("the value of field " + describeField(name, index) +
                                         " must be str (encodable as UTF-8) or bytes, not " + Py_TYPE(o)->tp_name);
                }
                keep(o);
                ReadField field{name, index, {}, FieldKind::String};
                field.text = text;
                add(depth, field, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
            }
            return;  // a str is never a stream
        }
        if (offers(which, Offer::Scalar)) {
            ReadField field{name, index, {}, FieldKind::Boolean};
            if (Py_IS_TYPE(o, &PyBool_Type)) {
                field.boolean = o == Py_True;
                add(depth, field, 0, 8);
                return;
            }
            if (PyLong_Check(o)) {
                int overflow = 0;
                const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (overflow != 0) {
                    throw py::cast_error("int value of field " + describeField(name, index) +
                                         " does not fit in 64 bits");
                }
                if (n == -1 && PyErr_Occurred() != nullptr) {
                    throw py::error_already_set();
                }
                field.kind = FieldKind::Int64;
                field.int64 = n;
                add(depth, field, 0, 8);
                if (PyLong_CheckExact(o)) {
                    return;
                }
            } else if (PyFloat_Check(o)) {
                field.kind = FieldKind::Double;
                field.real = PyFloat_AS_DOUBLE(o);
                add(depth, field, 0, 8);
                if (PyFloat_CheckExact(o)) {
                    return;
                }
            } else if (PySequence_Check(o) == 0 && !PyDict_Check(o)) {
                reportUnsupported(name);
                return;
            }
        }
        if (offers(which, Offer::Sequence) && PySequence_Check(o) != 0) {
            readNested(depth, name, index, o, false);
        }
        if (offers(which, Offer::Dict) && PyDict_Check(o)) {
            readNested(depth, name, index, o, true);
        }
    }

    Content& out;
    std::deque<Pending> pending;            // the levels being read, by depth
    std::vector<std::string> nestedNames;   // their fields' names, for messages
    std::vector<PyObject*> path;            // the values being read, outermost first
};

// ---- writing what was read ----

// Thrown when an add into a scratch container lacks room: the level that owns
// that container writes itself again in a larger buffer.
struct NoRoom {};

// The container that fields go into, and whether it is the caller's own
// (then lack of room is the caller's to mend) or a scratch level of ours.
struct Target {
    solClient_opaqueContainer_pt container;
    bool callersOwn;
};

// Turns a refused add into the matching exception.
void checkAdd(solClient_returnCode_t rc, const Target& target, const ReadField& field) {
    if (rc == SOLCLIENT_OK) {
        return;
    }
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    const std::string text = info != nullptr ? info->errorStr : "unknown error";
    if (info != nullptr && info->subCode == SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE) {
        if (target.callersOwn) {
            throw ContainerFullError("no room to add field " + field.describe() + ": " + text);
        }
        throw NoRoom{};
    }
    throw std::runtime_error("could not add field " + field.describe() + ": " + text);
}

struct FreeBytes {
    void operator()(char* p) const noexcept { std::free(p); }
};
using ZeroedBytes = std::unique_ptr<char, FreeBytes>;

ZeroedBytes zeroedBytes(std::size_t size) {
    auto* p = static_cast<char*>(std::calloc(size, 1));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return ZeroedBytes(p);
}

// Zero-filled scratch buffers for nested levels, one per nesting depth, kept
// for the thread's next conversions. A level that is done zeroes again only
// the bytes it may have written.
class ScratchPool {
public:
    static constexpr std::size_t pooledSize = streamBufferSize;

    char* take(std::size_t depth) {
        while (slots.size() <= depth) {
            slots.emplace_back();
        }
        if (!slots[depth]) {
            slots[depth] = zeroedBytes(pooledSize);
        }
        return slots[depth].get();
    }

private:
    std::vector<ZeroedBytes> slots;
};

thread_local ScratchPool scratchPool;

// A nested container in a zero-filled buffer of at least size bytes: the
// pooled one of its depth when that is large enough, else one of its own.
// Closes the handle, then zeroes the pooled buffer again, on every exit.
class ScratchContainer {
public:
    ScratchContainer(std::size_t depth, bool isMap, std::size_t size, const ReadField& field)
        : size(size), dirty(size) {
        if (size <= ScratchPool::pooledSize) {
            bytes = scratchPool.take(depth);
            pooled = true;
        } else {
            own = zeroedBytes(size);
            bytes = own.get();
        }
        const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&handle, bytes, size)
                                                : solClient_container_createStream(&handle, bytes, size);
        if (rc != SOLCLIENT_OK) {
            handle = nullptr;
            const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
            throw std::runtime_error("could not create a container for field " + field.describe() + ": " +
                                     (info != nullptr ? info->errorStr : "unknown error"));
        }
    }
    ~ScratchContainer() {
        if (handle != nullptr) {
            solClient_container_closeMapStream(&handle);
        }
        if (pooled) {
            std::memset(bytes, 0, dirty);
        }
    }
    ScratchContainer(const ScratchContainer&) = delete;
    ScratchContainer& operator=(const ScratchContainer&) = delete;

    solClient_opaqueContainer_pt get() const { return handle; }
    // The library wrote no further than `bytes` (its encoding, bounded by
    // what was read): only those are zeroed again.
    void wroteAtMost(std::uint64_t written) { dirty = static_cast<std::size_t>(std::min<std::uint64_t>(written, size)); }

private:
    std::size_t size;
    std::size_t dirty;  // bytes to zero again
    bool pooled = false;
    ZeroedBytes own;
    char* bytes = nullptr;
    solClient_opaqueContainer_pt handle = nullptr;
};

// Writes read levels into containers, each level once (again only when the
// library refuses it for lack of room). Makes no Python calls.
class Writer {
public:
    explicit Writer(const Content& content) : content(content) {}

    void writeFields(const Target& target, const ReadLevel& level, std::size_t depth) const {
        for (std::size_t i = level.first; i < level.first + level.count; ++i) {
            writeField(target, content.fields[i], depth);
        }
    }

private:
    void writeField(const Target& target, const ReadField& field, std::size_t depth) const {
        solClient_opaqueContainer_pt c = target.container;
        solClient_returnCode_t rc = SOLCLIENT_OK;
        switch (field.kind) {
            case FieldKind::String: rc = solClient_container_addString(c, field.text, field.name); break;
            case FieldKind::Boolean: rc = solClient_container_addBoolean(c, field.boolean ? 1 : 0, field.name); break;
            case FieldKind::Int64: rc = solClient_container_addInt64(c, field.int64, field.name); break;
            case FieldKind::Double: rc = solClient_container_addDouble(c, field.real, field.name); break;
            case FieldKind::Map:
            case FieldKind::Stream: writeNested(target, field, depth + 1); return;
        }
        checkAdd(rc, target, field);
    }

    // Builds a nested level in a scratch container and adds it to the target.
    // The depth of this recursion was bounded while reading, with larger frames.
    void writeNested(const Target& target, const ReadField& field, std::size_t depth) const {
        const ReadLevel& level = content.levels[field.level];
        const std::uint64_t least = level.isMap ? mapBufferSize : streamBufferSize;
        std::uint64_t size = std::min(std::max(least, level.bound), maxContainerBytes);
        for (;;) {
            ScratchContainer nested(depth, level.isMap, static_cast<std::size_t>(size), field);
            try {
                writeFields(Target{nested.get(), false}, level, depth);
            } catch (const NoRoom&) {
                if (size >= maxContainerBytes) {
                    throw std::runtime_error("field " + field.describe() +
                                             " is too large for a container (more than 4294967295 bytes)");
                }
                size = std::min(size * 2, maxContainerBytes);
                continue;
            }
            nested.wroteAtMost(level.bound);
            checkAdd(solClient_container_addContainer(target.container, nested.get(), field.name), target, field);
            return;
        }
    }

    const Content& content;
};

// Reads one value under name with the given offer and adds what it makes to c.
void valueToContainer(solClient_opaqueContainer_pt c, const char* name, py::handle v, Offer which) {
    Content content;
    Reader(content).readTopValue(name, v, which);
    Writer(content).writeFields(Target{c, true}, content.top(), 0);
    if (content.error) {
        std::rethrow_exception(content.error);
    }
}

}  // namespace

DictEntries::DictEntries(py::handle d) : content(std::make_unique<Content>()) {
    if (!d || !PyDict_Check(d.ptr())) {
        throw py::type_error("DictEntries reads a dict");
    }
    Reader(*content).readTop(d);
}

DictEntries::~DictEntries() = default;

std::size_t DictEntries::mapSize() const {
    return static_cast<std::size_t>(std::min(content->top().bound, maxContainerBytes));
}

void DictEntries::addTo(solClient_opaqueContainer_pt c) const {
    Writer(*content).writeFields(Target{c, true}, content->top(), 0);
    if (content->error) {
        std::rethrow_exception(content->error);
    }
}

void dict2container(solClient_opaqueContainer_pt c, py::dict d) { DictEntries(d).addTo(c); }

void value2container(solClient_opaqueContainer_pt c, const char* name, py::handle v) {
    valueToContainer(c, name, v, Offer::Scalar);
}

void list2container(solClient_opaqueContainer_pt c, const char* name, py::handle v) {
    valueToContainer(c, name, v, Offer::Sequence);
}

void subdict2container(solClient_opaqueContainer_pt c, const char* name, py::handle v) {
    valueToContainer(c, name, v, Offer::Dict);
}

namespace {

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

}  // namespace

BytesEntry getBytesString(py::dict d) {
    for (auto item : d) {
        std::string key = keyName(item.first);
        if (std::string_view(key).starts_with(kBytesNamePrefix)) {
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
