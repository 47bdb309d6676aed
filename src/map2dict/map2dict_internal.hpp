// map2dict_internal.hpp: what the module's own code (dict_export.cpp) and
// the companion module _envelo_testing use of the conversions beyond
// map2dict.hpp: containers in buffers of their own, and a dict read once and
// added to containers of growing size. Not shipped, not exported.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "library_calls.hpp"
#include "map2dict.hpp"

// A map or stream container built in a zero-filled heap buffer that it owns;
// the handle is closed before the buffer is released, on every exit.
class ContainerBuffer {
public:
    // Throws LibraryFailure "<failure>: <library error text>" when the
    // library refuses to create the container.
    ContainerBuffer(bool isMap, std::size_t size, const std::string& failure);
    ContainerBuffer(const ContainerBuffer&) = delete;
    ContainerBuffer& operator=(const ContainerBuffer&) = delete;

    solClient_opaqueContainer_pt get() const { return handle.get(); }
    // The buffer's size: the container's encoding takes no more.
    std::size_t size() const { return bytes; }

private:
    std::unique_ptr<char, void (*)(void*)> buffer;
    std::size_t bytes;
    ContainerHandle handle;  // after the buffer: closed before it goes
};

// A container level that the library refused at every size tried: final,
// so that the levels around it do not try it again.
class ContainerRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReadContent;  // the entries as read (read_content.hpp)

// How a dict is read into a map. Lenient takes what the conversion can
// store, as dict2container does. Faithful also refuses, with MapRefusal,
// what would not read back as written (to_dict of the map): keys other than
// str, keys with a NUL or beginning with "bytes", a str value with a NUL,
// None, bytes, any other object but str, int, float, bool (read back as an
// int), dict, list and tuple, and a list or tuple in a list or tuple (read
// back flattened).
enum class MapMode : bool { Lenient, Faithful };

// A Faithful read's refusal: what the map cannot hold and where in the dict
// ("['a'][0]"). A ValueError in Python.
class MapRefusal : public std::invalid_argument {
public:
    MapRefusal(const std::string& why, const std::string& where)
        : std::invalid_argument("a structured-data map cannot hold " + why + " (at " + where + ")") {}
};

// The entries of one dict as read from Python, ready to be added to a map
// container without touching Python again. Holds references to the Python
// objects it points into: create and destroy it with the interpreter lock.
class DictEntries {
public:
    // Reads every entry of d (a dict), in insertion order. An entry that
    // cannot be converted ends the reading: the entries before it are kept
    // and its error is raised by addTo once they are added. Lines for values
    // of an unsupported kind are added here, once. Read Faithful, the first
    // error is raised here instead, before anything is written.
    explicit DictEntries(pybind11::handle d, MapMode mode = MapMode::Lenient);
    ~DictEntries();
    DictEntries(const DictEntries&) = delete;
    DictEntries& operator=(const DictEntries&) = delete;

    // A buffer size that lets a map container take every entry read.
    std::size_t mapSize() const;
    // Adds the entries read to c, then raises the error that ended the
    // reading, if any; LibraryFailure when the library refuses an add into c
    // (the fields before it stay in c). Makes no Python calls; may be called
    // again, with a larger container.
    void addTo(solClient_opaqueContainer_pt c) const;

private:
    std::unique_ptr<ReadContent> content;
};

// Adds the entries to a new map in map, in a buffer sized as they ask and
// grown while the library refuses it (growAndRetry); then raises the
// entries' own error, if any. On failure map holds the fields added to the
// last map created, or is null.
void entriesToMap(const DictEntries& entries, std::unique_ptr<ContainerBuffer>& map);

// Adds a line for logConversionDiagnostics (this thread keeps at most a
// few thousand; beyond them it counts how many were left out).
void addConversionDiagnostic(std::string line);

// Bytes of zero-filled scratch memory that this thread keeps for its next
// conversions (at most 1 MiB).
std::size_t pooledScratchBytes();
