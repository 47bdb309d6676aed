// fields.cpp: field tuples to containers and back (see fields.hpp).
#include "fields.hpp"

#include <cstring>
#include <vector>

#include "library_calls.hpp"
#include "solclient_testing.h"

namespace py = pybind11;

namespace {

// Bytes or str into out; false (out untouched) for None.
bool textArgument(py::handle v, std::string& out) {
    if (v.is_none()) {
        return false;
    }
    // Bytes are copied as they are and str as UTF-8; another type makes the cast throw, before out
    // is assigned.
    out = py::cast<std::string>(v);
    return true;
}

py::object valueOf(const solClient_field_t& field) {
    switch (field.type) {
        case SOLCLIENT_BOOL: return py::int_(field.value.boolean);
        case SOLCLIENT_UINT8: return py::int_(field.value.uint8);
        case SOLCLIENT_INT8: return py::int_(field.value.int8);
        case SOLCLIENT_UINT16: return py::int_(field.value.uint16);
        case SOLCLIENT_INT16: return py::int_(field.value.int16);
        case SOLCLIENT_UINT32: return py::int_(field.value.uint32);
        // Both codes share the int32 member, matching how FieldRecord stores them.
        case SOLCLIENT_INT32:
        case SOLCLIENT_WCHAR: return py::int_(field.value.int32);
        case SOLCLIENT_UINT64: return py::int_(field.value.uint64);
        case SOLCLIENT_INT64: return py::int_(field.value.int64);
        case SOLCLIENT_STRING:
            // A null pointer is kept apart from an empty string: the first reads back as None, the
            // second as b"".
            if (field.value.string == nullptr) {
                return py::none();
            }
            return py::bytes(field.value.string);
        case SOLCLIENT_BYTEARRAY:
            // Built from the length, so zero bytes inside the array survive; the string case above
            // ends at the first one.
            return py::bytes(reinterpret_cast<const char*>(field.value.bytearray), field.length);
        // Widening is exact but does not undo the rounding to 32 bits: 0.1 stored as a float reads
        // back as 0.10000000149011612.
        case SOLCLIENT_FLOAT: return py::float_(static_cast<double>(field.value.float32));
        case SOLCLIENT_DOUBLE: return py::float_(field.value.float64);
        // Recurses, so a nested container becomes a list of field tuples in its parent's value
        // slot.
        case SOLCLIENT_MAP: return readFields(field.value.map);
        case SOLCLIENT_STREAM: return readFields(field.value.stream);
        case SOLCLIENT_DESTINATION:
            return py::make_tuple(static_cast<int>(field.value.dest.destType),
                                  field.value.dest.dest != nullptr ? py::object(py::bytes(field.value.dest.dest))
                                                                   : py::object(py::none()));
        default: return py::none();
    }
}

}  // namespace

FieldRecord::FieldRecord(int32_t code, py::handle value) {
    // The zeroes are what later branches rely on: a None string keeps its null pointer and length
    // 0, and a code with no branch keeps an empty value.
    std::memset(&field, 0, sizeof field);
    field.type = code;
    if (code >= SOLCLIENT_BOOL && code <= SOLCLIENT_WCHAR) {
        // Taken modulo 2**64 and cut to the member's width, so -1 is "all bits".
        const uint64_t bits = PyLong_AsUnsignedLongLongMask(value.ptr());
        // The conversion reports an error with all bits set, which -1 also gives, so only the
        // pending exception tells them apart.
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        switch (code) {
            case SOLCLIENT_BOOL: field.value.boolean = static_cast<uint8_t>(bits); break;
            // The cut is silent: 300 is stored as 44 and -1 as 255.
            case SOLCLIENT_UINT8: field.value.uint8 = static_cast<uint8_t>(bits); break;
            case SOLCLIENT_INT8: field.value.int8 = static_cast<int8_t>(bits); break;
            case SOLCLIENT_UINT16: field.value.uint16 = static_cast<uint16_t>(bits); break;
            case SOLCLIENT_INT16: field.value.int16 = static_cast<int16_t>(bits); break;
            case SOLCLIENT_UINT32: field.value.uint32 = static_cast<uint32_t>(bits); break;
            case SOLCLIENT_INT32:
            case SOLCLIENT_WCHAR: field.value.int32 = static_cast<int32_t>(bits); break;
            case SOLCLIENT_UINT64: field.value.uint64 = bits; break;
            // Only SOLCLIENT_INT64 is left for the default within the range tested above.
            default: field.value.int64 = static_cast<int64_t>(bits); break;
        }
    } else if (code == SOLCLIENT_STRING) {
        if (textArgument(value, text)) {
            field.value.string = text.c_str();
            // The length counts the terminator and stops at the first zero byte: "ab" gives 3,
            // "a\0b" gives 2.
            field.length = static_cast<uint32_t>(std::strlen(text.c_str()) + 1);
        }
    } else if (code == SOLCLIENT_BYTEARRAY) {
        text = py::cast<std::string>(value);
        // Points into this record's own text, which must stay unchanged as long as the field is
        // used.
        field.value.bytearray = reinterpret_cast<const uint8_t*>(text.data());
        field.length = static_cast<uint32_t>(text.size());
    } else if (code == SOLCLIENT_FLOAT) {
        field.value.float32 = static_cast<float>(py::cast<double>(value));
    } else if (code == SOLCLIENT_DOUBLE) {
        field.value.float64 = py::cast<double>(value);
    } else if (code == SOLCLIENT_MAP || code == SOLCLIENT_STREAM) {
        // Builds the inner container completely first; nested owns it, and the field only borrows
        // its handle.
        nested = buildFields(code == SOLCLIENT_MAP, py::cast<py::list>(value));
        field.value.map = nested->get();
    } else if (code == SOLCLIENT_DESTINATION) {
        const auto dest = py::cast<py::tuple>(value);
        field.value.dest.destType = static_cast<solClient_destinationType>(py::cast<int>(dest[0]));
        text = py::cast<std::string>(dest[1]);
        field.value.dest.dest = text.c_str();
    }
}

// Type code, lengths and a value of 8 bytes fit in 16; then the text and any
// nested container (no larger than its buffer).
std::size_t FieldRecord::encodedBound() const { return 16 + text.size() + (nested ? nested->size() : 0); }

FieldTuple::FieldTuple(py::handle item) : tuple(py::cast<py::tuple>(item)) {
    // Checked before the elements are read by index here and in value().
    if (tuple.size() != 3) {
        throw py::value_error("a field is a tuple (name, code, value)");
    }
    // Keeps None distinct from an empty name: the first gives a null name pointer, the second a
    // pointer to "".
    named = textArgument(tuple[0], name);
    code = py::cast<int32_t>(tuple[1]);
}

// Each record (and so each nested container) is made once; only this
// level's adds are repeated when it grows.
std::unique_ptr<ContainerBuffer> buildFields(bool isMap, const py::list& fields) {
    std::vector<std::unique_ptr<FieldTuple>> tuples;
    // Held by pointer so that a growing vector never moves a record, whose field may point into
    // its own text.
    std::vector<std::unique_ptr<FieldRecord>> records;
    std::size_t size = 64;
    for (py::handle item : fields) {
        tuples.push_back(std::make_unique<FieldTuple>(item));
        records.push_back(std::make_unique<FieldRecord>(tuples.back()->code, tuples.back()->value()));
        // An estimate: a string field named "a" with text "xy" adds 4 + 1 + (16 + 2) = 23 to the
        // initial 64.
        size += 4 + tuples.back()->name.size() + records.back()->encodedBound();
    }
    return growAndRetry(size, [&](std::size_t attemptSize) {
        // Every attempt starts with a new container, so fields added in a failed one are not added
        // twice.
        auto container = std::make_unique<ContainerBuffer>(isMap, attemptSize, "could not create a container");
        for (std::size_t i = 0; i < records.size(); ++i) {
            throwOnFailure(
                solClientTest_container_addField(container->get(), &records[i]->field, tuples[i]->namePtr()),
                [&] { return "could not add field (code " + std::to_string(tuples[i]->code) + ")"; });
        }
        return container;
    });
}

py::list readFields(solClient_opaqueContainer_pt container) {
    py::list out;
    // Starts from the first field wherever an earlier read stopped, so a container can be read
    // repeatedly.
    throwOnFailure(solClient_container_rewind(container), [] { return std::string("could not rewind a container"); });
    for (;;) {
        solClient_field_t field;
        const char* name = nullptr;
        // The interface promises only a code other than 0 at the end (and
        // the same on a malformed encoding): any such code ends the fields.
        if (solClient_container_getNextField(container, &field, sizeof field, &name) != SOLCLIENT_OK) {
            return out;
        }
        py::object pyName = name != nullptr ? py::object(py::bytes(name)) : py::object(py::none());
        // The tuple holds Python copies of name and value, so it does not depend on the
        // container's memory afterwards.
        out.append(py::make_tuple(pyName, field.type, valueOf(field)));
    }
}

