// read_content.hpp: Python values as read for a container, shared by the
// reader (dict2container.cpp) and the writer (container_writer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "library_calls.hpp"
#include "solclient.h"

// Lengths in the library's interface are 32-bit counts: no container is larger.
inline constexpr std::uint64_t maxContainerBytes = maxLibraryLength;
// Room allowed per field and per container beyond the bytes of names, texts
// and numbers (type codes, lengths, terminators): enough for our library's
// encoding. A level that another library refuses all the same is written
// again in a larger buffer, from what was read.
inline constexpr std::uint64_t fieldRoom = 16;
inline constexpr std::uint64_t containerRoom = 16;

enum class FieldKind : std::uint8_t { String, Boolean, Int64, Double, Map, Stream };

// A field's name for messages: the name, else the element index, else None.
inline std::string describeField(const char* name, std::int64_t index) {
    if (name != nullptr) {
        return quotedValue(name);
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
        std::size_t level;  // a nested level, by its place in ReadContent::levels
    };
    FieldKind kind;

    std::string describe() const { return describeField(name, index); }
};

// One container level as read: its fields are ReadContent::fields[first,
// first + count), the levels inside it ReadContent::levels[firstLevel, its
// own place). name and index are those of the field it is in the level above.
struct ReadLevel {
    std::size_t first;
    std::size_t count;
    std::size_t firstLevel;
    const char* name;
    std::int64_t index;
    bool isMap;
    std::uint64_t bound;  // bytes its encoding may take

    std::string describe() const { return describeField(name, index); }
};

struct ReadContent {
    std::vector<ReadField> fields;   // every level's fields, each level's together
    std::vector<ReadLevel> levels;   // each level after the levels inside it; the top level last
    std::vector<PyObject*> kept;     // references held for the names and texts that point into them
    std::deque<std::string> copies;  // names copied out of objects that may change
    std::exception_ptr error;        // what ended the reading, raised once the fields before it are added

    ReadContent() = default;
    ReadContent(const ReadContent&) = delete;
    ReadContent& operator=(const ReadContent&) = delete;
    ~ReadContent() {
        for (PyObject* o : kept) {
            Py_DECREF(o);
        }
    }

    const ReadLevel& top() const { return levels.back(); }
};

// Adds the fields of the content's top level to c, the caller's container
// (LibraryFailure when the library refuses an add into it), each nested
// field's levels built in scratch memory first (a level refused at every
// size raises runtime_error). Makes no Python calls.
void writeContent(solClient_opaqueContainer_pt c, const ReadContent& content);
