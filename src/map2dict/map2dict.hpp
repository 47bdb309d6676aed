// map2dict.hpp: structured-data containers to Python values and back, the
// part that the module's own code calls.
//
// Container to Python (map2dict.cpp): sol2map reads a map container into a
// name-ordered FieldMap (no Python calls, so it may run without the
// interpreter lock); map2dict, field2dict, stream2dict, field2list and
// stream2list build dicts and lists from field records. Python to container
// (dict2container.cpp): dict2container adds a dict's entries as typed fields,
// nested dicts and sequences becoming nested maps and streams. Everything but
// sol2map needs the interpreter lock.
//
// The module exports only PyInit_envelo. ENVELO_CONVERSION_API keeps these
// declarations visible between the objects of the module's build (the
// companion module links them too); everything else of the conversions
// stays hidden.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "solclient.h"

// Visible outside the conversions' objects. Needed also because a function
// whose signature holds a pybind11 type is otherwise hidden.
#define ENVELO_CONVERSION_API __attribute__((visibility("default")))

class FieldMap;
// Reads every named field of the container into map (existing entries are
// kept unless a field of the same name replaces them) and returns the number
// of entries. A null handle, the end of the container and a read failure all
// just end the reading.
ENVELO_CONVERSION_API int sol2map(FieldMap& map, solClient_opaqueContainer_pt container);

// Diagnostic lines (a value of a kind the conversions cannot store, a field
// type that carries no value) are not printed: each thread collects its own,
// and logConversionDiagnostics sends them to the Python logger "envelo" at
// WARNING, then forgets them. Logging runs Python code, so call it with the
// interpreter lock and no message lock held; a LoggedDiagnostics does at the
// end of its scope (declare it before the message's lock is taken).
ENVELO_CONVERSION_API void logConversionDiagnostics();
class ENVELO_CONVERSION_API LoggedDiagnostics {
public:
    LoggedDiagnostics() = default;
    // Keeps any pending Python error; a failure to log is dropped.
    ~LoggedDiagnostics();
    LoggedDiagnostics(const LoggedDiagnostics&) = delete;
    LoggedDiagnostics& operator=(const LoggedDiagnostics&) = delete;
};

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
// Stores the field's value into d under name (a string field with a bytes
// name as bytes), or adds a diagnostic line for a type that carries no
// convertible value.
ENVELO_CONVERSION_API void field2dict(pybind11::dict& d, const char* name, const solClient_field_t& field);
// Stores the stream's elements as a new list into d under name.
ENVELO_CONVERSION_API void stream2dict(pybind11::dict& d, const char* name, solClient_opaqueContainer_pt stream);
// Appends the field's value to l; a nested stream's elements are appended one by one.
ENVELO_CONVERSION_API void field2list(pybind11::list& l, const solClient_field_t& field);
// Appends every element of the stream to l.
ENVELO_CONVERSION_API void stream2list(pybind11::list& l, solClient_opaqueContainer_pt stream);

// True when s begins with prefix, byte for byte; an empty prefix always matches.
inline bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// A map field or dict key whose name begins with "bytes" holds bytes, not
// text; the first such string field of a "bytes/json" body holds its JSON
// document.
inline bool isBytesName(std::string_view name) { return startsWith(name, "bytes"); }

// The first entry of map with a bytes name, or map.end(). The names are
// sorted, so that is the first name not below "bytes": most maps need no
// look at their names.
inline FieldMap::const_iterator firstBytesField(const FieldMap& map) {
    const auto first = std::lower_bound(map.begin(), map.end(), std::string_view("bytes"),
                                        [](const FieldMap::Entry& e, std::string_view p) { return e.first < p; });
    return first != map.end() && isBytesName(first->first) ? first : map.end();
}

// Python to container.
//
// A dict is read from Python once: keys as UTF-8, scalars, nested dicts and
// sequences; every nested container level is then written once, innermost
// first, into zero-filled scratch memory sized from what was read, and added
// to the level around it. A thread keeps at most 1 MiB of that memory for
// its next conversions. Nesting deeper than the interpreter's recursion
// limit, a value that contains itself included, raises RecursionError;
// neither pass recurses, so no limit overflows the thread's stack. A dict or
// list that changes size while it is read raises RuntimeError; a container
// that cannot fit in 4294967295 bytes raises before any buffer is allocated
// for it. A nested level that the library refuses is written again in a
// larger buffer, a bounded number of times, then raises std::runtime_error
// with the library's text. When the library refuses an add into the
// container passed in, a std::runtime_error with its text is raised and the
// fields added before stay in it.

// Adds every entry of d to c, in insertion order; keys become field names
// (str as UTF-8, bytes raw, any other key raises cast_error).
ENVELO_CONVERSION_API void dict2container(solClient_opaqueContainer_pt c, pybind11::dict d);
// Each value is offered to these three, in this order; at most one adds it.
// name is null for a stream element.
// A str, bool, int or float as a scalar field; a value of an unsupported
// kind adds a diagnostic line; sequences and dicts are left to the others.
ENVELO_CONVERSION_API void value2container(solClient_opaqueContainer_pt c, const char* name, pybind11::handle v);
// A sequence other than str as a nested stream.
ENVELO_CONVERSION_API void list2container(solClient_opaqueContainer_pt c, const char* name, pybind11::handle v);
// A dict as a nested map.
ENVELO_CONVERSION_API void subdict2container(solClient_opaqueContainer_pt c, const char* name, pybind11::handle v);

// The first entry of a dict with a bytes name.
struct ENVELO_CONVERSION_API BytesEntry {
    std::uint64_t size;  // value length + 128; 0 when no key matched
    std::string key;
    std::string value;
};

// Finds the first key (insertion order) with a bytes name; its value must
// be str or bytes. Keys must be str or bytes.
ENVELO_CONVERSION_API BytesEntry getBytesString(pybind11::dict d);
