// dict2container.cpp: Python values to structured-data containers. Each
// value is read from Python once (Reader); container_writer.cpp then writes
// what was read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "map2dict_internal.hpp"
#include "read_content.hpp"

namespace py = pybind11;

namespace {

// Which of the three offers a conversion makes (all three for a dict's entries).
enum class Offer : std::uint8_t { Scalar = 1, Sequence = 2, Dict = 4, All = 7 };

bool offers(Offer all, Offer one) { return (static_cast<unsigned>(all) & static_cast<unsigned>(one)) != 0; }

using Content = ReadContent;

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
        finishLevel(0, true, 0, nullptr, -1);
    }

    Pending& pendingAt(std::size_t depth) {
        while (pending.size() <= depth) {
            pending.emplace_back();
        }
        return pending[depth];
    }

    // Moves the level read at depth into the content; returns its place there.
    std::size_t finishLevel(std::size_t depth, bool isMap, std::size_t firstLevel, const char* name,
                            std::int64_t index) {
        Pending& level = pending[depth];
        const std::size_t first = out.fields.size();
        out.fields.insert(out.fields.end(), level.fields.begin(), level.fields.end());
        out.levels.push_back(
            ReadLevel{first, level.fields.size(), firstLevel, name, index, isMap, containerRoom + level.bound});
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
        const std::size_t firstLevel = out.levels.size();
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
        field.level = finishLevel(depth + 1, isMap, firstLevel, name, index);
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

// Adds what was read to c, then raises the error that ended the reading.
void addContent(solClient_opaqueContainer_pt c, const Content& content) {
    writeContent(c, content);
    if (content.error) {
        std::rethrow_exception(content.error);
    }
}

// Reads one value under name with the given offer and adds what it makes to c.
void valueToContainer(solClient_opaqueContainer_pt c, const char* name, py::handle v, Offer which) {
    Content content;
    Reader(content).readTopValue(name, v, which);
    addContent(c, content);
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

void DictEntries::addTo(solClient_opaqueContainer_pt c) const { addContent(c, *content); }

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
        if (isBytesName(key)) {
            std::string value = nativeString(item.second, [&key] { return "the value of '" + key + "'"; });
            const std::uint64_t size = value.size() + 128;
            return BytesEntry{size, std::move(key), std::move(value)};
        }
    }
    return BytesEntry{0, "", ""};
}
