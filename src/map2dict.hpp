// map2dict.hpp: structured-data containers to Python values and back.
//
// Container to Python: sol2map reads a map container into a name-ordered
// FieldMap (no Python calls, so it may run without the interpreter lock);
// map2dict, field2dict, stream2dict, field2list and stream2list build dicts
// and lists from field records. Python to container: dict2container adds a
// dict's entries as typed fields, nested dicts and sequences becoming nested
// maps and streams. Everything but sol2map needs the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "solclient.h"

// The conversions are part of the native interface of the modules that link them.
#define ENVELO_CONVERSION_API __attribute__((visibility("default")))

class FieldMap;
// Reads every named field of the container into map (existing entries are
// kept unless a field of the same name replaces them) and returns the number
// of entries. A null handle, the end of the container and a read failure all
// just end the reading.
ENVELO_CONVERSION_API int sol2map(FieldMap& map, solClient_opaqueContainer_pt container);

// The fields of one map container, ordered by name (unsigned bytes, a prefix
// before its extensions), one entry per name: of several fields with the same
// name the last one read wins. Names (NUL-terminated) and records point into
// the container they were read from and are valid while it is open and
// unchanged.
class ENVELO_CONVERSION_API FieldMap {
public:
    using Entry = std::pair<std::string_view, solClient_field_t>;
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void clear() { entries.clear(); }

private:
    friend int sol2map(FieldMap& map, solClient_opaqueContainer_pt container);
    std::vector<Entry> entries;
};

// Container to Python.

// (sol2map is declared above FieldMap.)
// Stores every entry of map into d, in map order. name is ignored.
ENVELO_CONVERSION_API void map2dict(pybind11::dict& d, const char* name, const FieldMap& map);
// Stores the field's value into d under name (a string field whose name
// begins with "bytes" as bytes), or prints a diagnostic line for a type
// that carries no convertible value.
ENVELO_CONVERSION_API void field2dict(pybind11::dict& d, const char* name, const solClient_field_t& field);
// Stores the stream's elements as a new list into d under name.
ENVELO_CONVERSION_API void stream2dict(pybind11::dict& d, const char* name, solClient_opaqueContainer_pt stream);
// Appends the field's value to l; a nested stream's elements are appended one by one.
ENVELO_CONVERSION_API void field2list(pybind11::list& l, const solClient_field_t& field);
// Appends every element of the stream to l.
ENVELO_CONVERSION_API void stream2list(pybind11::list& l, solClient_opaqueContainer_pt stream);
// Map field names that begin with this hold bytes, not text; the first such
// string field of a "bytes/json" body holds its JSON document.
inline constexpr std::string_view kBytesNamePrefix = "bytes";
// True when s begins with prefix, byte for byte; an empty prefix always matches.
ENVELO_CONVERSION_API bool startsWith(std::string s, std::string prefix);

// A map or stream container built in a zero-filled heap buffer that it owns;
// the handle is closed before the buffer is released, on every exit.
class ENVELO_CONVERSION_API ContainerBuffer {
public:
    // Throws std::runtime_error "<failure>: <library error text>" when the
    // library refuses to create the container.
    ContainerBuffer(bool isMap, std::size_t size, const std::string& failure);
    ~ContainerBuffer();
    ContainerBuffer(const ContainerBuffer&) = delete;
    ContainerBuffer& operator=(const ContainerBuffer&) = delete;

    solClient_opaqueContainer_pt get() const { return handle; }

private:
    std::unique_ptr<char[]> buffer;
    solClient_opaqueContainer_pt handle = nullptr;
};

// Python to container.
//
// A dict is read from Python once: keys as UTF-8, scalars, nested dicts and
// sequences (DictEntries); every container level is then written once, into
// a buffer sized from what was read. Nested levels get at least 65536 bytes
// (stream) or 8192 bytes (map) of zero-filled scratch memory, taken from a
// per-thread pool. A dict or list that changes size while it is read raises
// RuntimeError; a container that cannot fit in 4294967295 bytes raises
// before any buffer is allocated for it.

// Raised when an add into the container that the caller passed in is refused
// for lack of room. Fields added before the refusal stay in the container.
class ENVELO_CONVERSION_API ContainerFullError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The entries of one dict as read from Python, ready to be added to a map
// container without touching Python again. Holds references to the Python
// objects it points into: create and destroy it with the interpreter lock.
class ENVELO_CONVERSION_API DictEntries {
public:
    // Reads every entry of d (a dict), in insertion order. An entry that
    // cannot be converted ends the reading: the entries before it are kept
    // and its error is raised by addTo once they are added. Lines for values
    // of an unsupported kind are printed here, once.
    explicit DictEntries(pybind11::handle d);
    ~DictEntries();
    DictEntries(const DictEntries&) = delete;
    DictEntries& operator=(const DictEntries&) = delete;

    // A buffer size that lets a map container take every entry read.
    std::size_t mapSize() const;
    // Adds the entries read to c, then raises the error that ended the
    // reading, if any. Makes no Python calls; may be called again (after
    // ContainerFullError, with a larger container).
    void addTo(solClient_opaqueContainer_pt c) const;

    struct Content;  // the entries as read (defined with the conversions)

private:
    std::unique_ptr<Content> content;
};

// Adds every entry of d to c, in insertion order; keys become field names
// (str as UTF-8, bytes raw, any other key raises cast_error).
ENVELO_CONVERSION_API void dict2container(solClient_opaqueContainer_pt c, pybind11::dict d);
// Each value is offered to these three, in this order; at most one adds it.
// name is null for a stream element.
// A str, bool, int or float as a scalar field; a value of an unsupported
// kind prints a diagnostic line; sequences and dicts are left to the others.
ENVELO_CONVERSION_API void value2container(solClient_opaqueContainer_pt c, const char* name, pybind11::handle v);
// A sequence other than str as a nested stream.
ENVELO_CONVERSION_API void list2container(solClient_opaqueContainer_pt c, const char* name, pybind11::handle v);
// A dict as a nested map.
ENVELO_CONVERSION_API void subdict2container(solClient_opaqueContainer_pt c, const char* name, pybind11::handle v);

// The first entry of a dict whose key begins with "bytes".
struct ENVELO_CONVERSION_API BytesEntry {
    std::uint64_t size;  // value length + 128; 0 when no key matched
    std::string key;
    std::string value;
};

// Finds the first key (insertion order) that begins with "bytes"; its value
// must be str or bytes. Keys must be str or bytes.
ENVELO_CONVERSION_API BytesEntry getBytesString(pybind11::dict d);
