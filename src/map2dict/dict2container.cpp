// dict2container.cpp: Python values to structured-data containers. Each
// value is read from Python once (Reader); container_writer.cpp then writes
// what was read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "map2dict_internal.hpp"
#include "map_nesting.hpp"
#include "read_content.hpp"
#include "value_kind.hpp"

namespace py = pybind11;

namespace {

// Which of the three offers a conversion makes (all three for a dict's entries).
enum class Offer : std::uint8_t { Scalar = 1, Sequence = 2, Dict = 4, All = 7 };

bool offers(Offer all, Offer one) { return (static_cast<unsigned>(all) & static_cast<unsigned>(one)) != 0; }

using Content = ReadContent;

// The unsupported-value line.
void reportUnsupported(const char* name) {
    addConversionDiagnostic("Key: " + std::string(name != nullptr ? name : "None") + " value type not support");
}

// Reads Python values into a Content, each value once, without recursion:
// the levels being read are a stack of their own, so that the only bound on
// nesting is the map's (map_nesting.hpp; a value that contains itself
// reaches it too), whatever the thread's stack. The fields of the open
// levels are kept in one list, innermost last; a level that is complete
// moves its fields into the content, so that each level's fields end up
// together.
class Reader {
public:
    explicit Reader(Content& out, MapMode mode = MapMode::Lenient) : out(out), faithful(mode == MapMode::Faithful) {}

    // The entries of dict d (offer All) or the one value v under name (the
    // given offer), as the top level. An error ends the reading; it is kept
    // in out.error with the fields of the top level read before it.
    void readTop(py::handle d) {
        Level& top = push(nullptr, -1, true);
        top.source = Source::Dict;
        top.container = d.ptr();
        top.size = PyDict_GET_SIZE(d.ptr());
        readKeepingError([] {});
    }
    void readTopValue(const char* name, py::handle v, Offer which) {
        push(nullptr, -1, true);
        readKeepingError([&] { offer(name, -1, v, which); });
    }

private:
    enum class Source : std::uint8_t { None, Dict, List, Tuple, Iterator };

    // A level being read: where its entries come from, the entry being read
    // (held: reading it may run Python code) and what the level has gathered.
    struct Level {
        Source source = Source::None;
        PyObject* container = nullptr;  // the dict or sequence, held by the level above
        py::object iterator;            // Iterator
        Py_ssize_t pos = 0;             // Dict: PyDict_Next's position; List, Tuple: the next index
        Py_ssize_t size = 0;            // Dict, List: the size it must keep; Tuple: its size
        py::object key;
        py::object value;
        std::size_t firstField = 0;  // its fields so far are open[firstField, end)
        std::size_t firstLevel = 0;  // levels completed inside it begin here in out.levels
        std::uint64_t bound = 0;     // bytes its encoding may take
        std::uint64_t least = 0;     // bytes any encoding needs: a byte per field, names and texts
        const char* name = nullptr;  // the field it becomes in the level above
        std::int64_t index = -1;
        bool isMap = true;
    };

    // Runs start, then reads the open levels to the end; an error ends the
    // reading and is kept in out.error (raised at once by a faithful read).
    template <typename F>
    void readKeepingError(F&& start) {
        try {
            start();
            readOpenLevels();
        } catch (...) {
            if (faithful) {
                throw;
            }
            out.error = std::current_exception();
        }
        // Only the top level's fields are kept: drop those of levels left open.
        if (stack.size() > 1) {
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(stack[1].firstField), open.end());
        }
        finish(stack.front());
    }

    // Reads entries until the top level has none left, opening a level for
    // each nested value and closing it when its entries are done.
    void readOpenLevels() {
        for (;;) {
            Level& level = stack.back();
            const char* name = nullptr;
            std::int64_t index = -1;
            if (next(level, name, index)) {
                offer(name, index, level.value, Offer::All);
            } else if (stack.size() > 1) {
                close();
            } else {
                return;
            }
        }
    }

    // Moves to the level's next entry: false when there is none. A dict or
    // list that changed size since the level began raises.
    bool next(Level& level, const char*& name, std::int64_t& index) {
        switch (level.source) {
            case Source::None: return false;
            case Source::Dict: {
                if (PyDict_GET_SIZE(level.container) != level.size) {
                    throw std::runtime_error("dictionary changed size during iteration");
                }
                PyObject* key = nullptr;
                PyObject* value = nullptr;
                if (!PyDict_Next(level.container, &level.pos, &key, &value)) {
                    return false;
                }
                level.key = py::reinterpret_borrow<py::object>(key);
                level.value = py::reinterpret_borrow<py::object>(value);
                name = faithful ? faithfulKeyName(key) : keyName(key);
                return true;
            }
            case Source::List:
                if (PyList_GET_SIZE(level.container) != level.size) {
                    throw std::runtime_error("list changed size during iteration");
                }
                if (level.pos >= level.size) {
                    return false;
                }
                level.value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(level.container, level.pos));
                index = level.pos++;
                return true;
            case Source::Tuple:
                if (level.pos >= level.size) {
                    return false;
                }
                level.value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(level.container, level.pos));
                index = level.pos++;
                return true;
            case Source::Iterator: {
                PyObject* element = PyIter_Next(level.iterator.ptr());
                if (element == nullptr) {
                    if (PyErr_Occurred() != nullptr) {
                        throw py::error_already_set();
                    }
                    return false;
                }
                level.value = py::reinterpret_steal<py::object>(element);
                index = level.pos++;
                return true;
            }
        }
        return false;
    }

    Level& push(const char* name, std::int64_t index, bool isMap) {
        Level& level = stack.emplace_back();
        level.name = name;
        level.index = index;
        level.isMap = isMap;
        level.firstField = open.size();
        level.firstLevel = out.levels.size();
        return level;
    }

    // Opens v as a nested map or stream of the innermost level, within the
    // map's nesting bound (map_nesting.hpp).
    void openNested(const char* name, std::int64_t index, PyObject* v, bool isMap) {
        requireMapWriteLevels(stack.size());
        Level& level = push(name, index, isMap);
        level.container = v;
        if (isMap) {
            level.source = Source::Dict;
            level.size = PyDict_GET_SIZE(v);
        } else if (PyList_Check(v) && Py_TYPE(v)->tp_iter == PyList_Type.tp_iter) {
            // A list that iterates as a list is read in place.
            level.source = Source::List;
            level.size = PyList_GET_SIZE(v);
        } else if (PyTuple_CheckExact(v)) {
            level.source = Source::Tuple;
            level.size = PyTuple_GET_SIZE(v);
        } else {
            level.source = Source::Iterator;
            level.iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
            if (!level.iterator) {
                throw py::error_already_set();
            }
        }
    }

    // The innermost level is complete: into the content with it, and add it
    // as a field to the level around it.
    void close() {
        const Level& level = stack.back();
        ReadField field{level.name, level.index, {}, level.isMap ? FieldKind::Map : FieldKind::Stream};
        field.level = finish(level);
        const std::uint64_t least = level.least;
        stack.pop_back();
        add(field, least, out.levels[field.level].bound);
    }

    // Moves the fields of the innermost open level into the content; returns
    // the level's place there.
    std::size_t finish(const Level& level) {
        const std::size_t first = out.fields.size();
        const auto begin = open.begin() + static_cast<std::ptrdiff_t>(level.firstField);
        out.fields.insert(out.fields.end(), begin, open.end());
        out.levels.push_back(ReadLevel{first, open.size() - level.firstField, level.firstLevel, level.name,
                                       level.index, level.isMap, containerRoom + level.bound});
        open.erase(begin, open.end());
        return out.levels.size() - 1;
    }

    // Adds a field to the innermost level, with the bytes it takes: at least
    // `least`, at most `bound`. A level that can no longer fit in a container
    // ends the reading.
    void add(const ReadField& field, std::uint64_t least, std::uint64_t bound) {
        Level& level = stack.back();
        const std::uint64_t name = field.name != nullptr ? std::strlen(field.name) : 0;
        level.least += 1 + name + least;
        level.bound += fieldRoom + name + bound;
        open.push_back(field);
        if (level.least > maxContainerBytes) {
            throw std::runtime_error(stack.size() == 1 ? "no room for field " + field.describe() +
                                                             ": a container holds at most 4294967295 bytes"
                                                       : "field " + describeField(level.name, level.index) +
                                                             " is too large for a container (more than 4294967295 bytes)");
        }
    }

    [[noreturn, gnu::noinline, gnu::cold]] static void refuseNulInKey(PyObject* key) {
        throw py::cast_error("a dict key holds a NUL character (it would read back cut): " +
                             shortenedText(py::repr(key).cast<std::string>()));
    }
    static void requireNoNulInKey(PyObject* key, const char* name, Py_ssize_t size) {
        if (holdsNul(name, static_cast<std::size_t>(size))) [[unlikely]]
            refuseNulInKey(key);
    }

    // Holds a reference to o for as long as the content lives.
    void keep(PyObject* o) {
        out.kept.push_back(o);
        Py_INCREF(o);
    }

    // A key as a NUL-terminated name: str as UTF-8, bytes raw (pointing into
    // the key, which is kept), bytearray copied. A NUL inside it is refused:
    // the name would read back cut, and two keys could become one.
    const char* keyName(PyObject* key) {
        if (PyUnicode_Check(key)) {
            // An ASCII str is its own UTF-8.
            Py_ssize_t size = 0;
            const char* utf8 = nullptr;
            if (PyUnicode_IS_COMPACT_ASCII(key)) {
                utf8 = static_cast<const char*>(PyUnicode_DATA(key));
                size = PyUnicode_GET_LENGTH(key);
            } else {
                utf8 = PyUnicode_AsUTF8AndSize(key, &size);
            }
            if (utf8 != nullptr) {
                requireNoNulInKey(key, utf8, size);
                keep(key);
                return utf8;
            }
            PyErr_Clear();
        } else if (PyBytes_Check(key)) {
            requireNoNulInKey(key, PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
            keep(key);
            return PyBytes_AS_STRING(key);
        } else if (PyByteArray_Check(key)) {
            requireNoNulInKey(key, PyByteArray_AS_STRING(key), PyByteArray_GET_SIZE(key));
            return out.copies.emplace_back(PyByteArray_AS_STRING(key), PyByteArray_GET_SIZE(key)).c_str();
        }
        throw py::cast_error(std::string("a dict key must be str (encodable as UTF-8) or bytes, not ") +
                             Py_TYPE(key)->tp_name);
    }

    // The value dispatch, by the value's kind: a scalar, then a sequence, then
    // a dict; at most one of them for any value but an int or float subclass
    // that is also a sequence. A sequence or dict is opened as a level, read
    // by readOpenLevels.
    void offer(const char* name, std::int64_t index, py::handle v, Offer which) {
        PyObject* o = v.ptr();
        if (o == nullptr) {
            if (offers(which, Offer::Scalar)) {
                reportUnsupported(name);
            }
            return;
        }
        const ValueKind kind = valueKind(o);
        if (faithful) {
            requireFaithful(kind, o, index >= 0);
        }
        switch (kind) {
            case ValueKind::Str:
                if (offers(which, Offer::Scalar)) {
                    addString(name, index, o);
                }
                return;  // a str is never a stream
            case ValueKind::Bool:
                if (offers(which, Offer::Scalar)) {
                    ReadField field{name, index, {}, FieldKind::Boolean};
                    field.boolean = o == Py_True;
                    add(field, 0, 8);
                }
                return;
            case ValueKind::Int:
                if (offers(which, Offer::Scalar)) {
                    int overflow = 0;
                    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
                    if (overflow != 0) {
                        if (faithful) {
                            refuse("an int outside the signed 64-bit range");
                        }
                        throw py::cast_error("int value of field " + describeField(name, index) +
                                             " does not fit in 64 bits");
                    }
                    if (n == -1 && PyErr_Occurred() != nullptr) {
                        throw py::error_already_set();
                    }
                    ReadField field{name, index, {}, FieldKind::Int64};
                    field.int64 = n;
                    add(field, 0, 8);
                    if (PyLong_CheckExact(o)) {
                        return;
                    }
                }
                break;
            case ValueKind::Float:
                if (offers(which, Offer::Scalar)) {
                    ReadField field{name, index, {}, FieldKind::Double};
                    field.real = PyFloat_AS_DOUBLE(o);
                    add(field, 0, 8);
                    if (PyFloat_CheckExact(o)) {
                        return;
                    }
                }
                break;
            case ValueKind::Dict:
            case ValueKind::ListOrTuple: break;
            case ValueKind::Bytes:
            case ValueKind::None:
            case ValueKind::Other:
                if (offers(which, Offer::Scalar) && PySequence_Check(o) == 0) {
                    reportUnsupported(name);
                    return;
                }
                break;
        }
        // No sequence is a dict: at most one of these opens a level.
        if (kind == ValueKind::Dict) {
            if (offers(which, Offer::Dict)) {
                openNested(name, index, o, true);
            }
        } else if (offers(which, Offer::Sequence) && (kind == ValueKind::ListOrTuple || PySequence_Check(o) != 0)) {
            openNested(name, index, o, false);
        }
    }

    // A str as a string field, its UTF-8 kept with it.
    void addString(const char* name, std::int64_t index, PyObject* o) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &size);
        if (text == nullptr) {
            if (faithful) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            throw py::cast_error("the value of field " + describeField(name, index) +
                                 " must be str (encodable as UTF-8) or bytes, not " + Py_TYPE(o)->tp_name);
        }
        if (faithful && std::memchr(text, 0, static_cast<std::size_t>(size)) != nullptr) {
            refuse("a str with a NUL character (it would read back cut)");
        }
        keep(o);
        ReadField field{name, index, {}, FieldKind::String};
        field.text = text;
        add(field, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
    }

    // A faithful read's check of a value of the innermost level (a list's
    // element when inSequence) before it is read; a str's NUL is checked as
    // it is read.
    void requireFaithful(ValueKind kind, PyObject* o, bool inSequence) const {
        switch (kind) {
            case ValueKind::Str:
            case ValueKind::Int:
            case ValueKind::Float:
            case ValueKind::Bool:
            case ValueKind::Dict: return;
            case ValueKind::ListOrTuple:
                if (inSequence) {
                    refuse("a list in a list (it would read back flattened)");
                }
                return;
            case ValueKind::Bytes:
            case ValueKind::None:
            case ValueKind::Other: refuse(std::string("a value of type ") + Py_TYPE(o)->tp_name);
        }
    }

    // A faithful read's key: a str, as UTF-8 without NUL, that does not begin
    // with "bytes" (to_dict would read its value as bytes or a document).
    const char* faithfulKeyName(PyObject* key) {
        if (!PyUnicode_Check(key)) {
            refuse(std::string("a key of type ") + Py_TYPE(key)->tp_name);
        }
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(key, &size);
        if (name == nullptr) {
            throw py::error_already_set();
        }
        if (std::memchr(name, 0, static_cast<std::size_t>(size)) != nullptr) {
            refuse("a key with a NUL character (it would read back cut)");
        }
        if (isBytesName(std::string_view(name, static_cast<std::size_t>(size)))) {
            refuse("a key that begins with \"bytes\" (to_dict reads its value as a document)");
        }
        keep(key);
        return name;
    }

    // Refuses what the innermost level's current entry holds, naming where it
    // is: each open level's current key or index. Makes strings only here.
    [[noreturn]] void refuse(const std::string& why) const {
        std::string where;
        for (const Level& level : stack) {
            switch (level.source) {
                case Source::None: break;
                case Source::Dict:
                    if (level.key) {
                        where.append("[").append(shortenedText(py::repr(level.key).cast<std::string>())).append("]");
                    }
                    break;
                case Source::List:
                case Source::Tuple:
                case Source::Iterator: where.append("[").append(std::to_string(level.pos - 1)).append("]"); break;
            }
        }
        throw MapRefusal(why, where);
    }

    Content& out;
    const bool faithful;
    std::vector<Level> stack;      // the levels being read, the top level first
    std::vector<ReadField> open;   // their fields, each level's together, the innermost last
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

DictEntries::DictEntries(py::handle d, MapMode mode) : content(std::make_unique<Content>()) {
    if (!d || !PyDict_Check(d.ptr())) {
        throw py::type_error("DictEntries reads a dict");
    }
    Reader(*content, mode).readTop(d);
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

}  // namespace

BytesEntry getBytesString(py::dict d) {
    for (auto item : d) {
        std::string key = nativeString(item.first, [] { return std::string("a dict key"); });
        if (isBytesName(key)) {
            std::string value = nativeString(item.second, [&key] { return "the value of " + quotedValue(key); });
            const std::uint64_t size = value.size() + 128;
            return BytesEntry{size, std::move(key), std::move(value)};
        }
    }
    return BytesEntry{0, "", ""};
}
