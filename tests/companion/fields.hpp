// fields.hpp: field tuples to containers and back, without conversion rules.
//
// A field is a tuple (name, code, value): name as bytes in a map, None in a
// stream (str accepted on input); value an int for codes 0 to 9, bytes for
// 10 and 11 (str accepted for 10; None is a null text pointer), a float for
// 12 and 13, a list of fields for 14 and 15, None for codes without a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "map2dict_internal.hpp"

// A field record as getNextField would deliver it, with the storage its
// pointers point into (so it must not be moved once filled).
struct FieldRecord {
    FieldRecord(int32_t code, pybind11::handle value);
    FieldRecord(const FieldRecord&) = delete;
    FieldRecord& operator=(const FieldRecord&) = delete;

    // Bytes our library's encoding of the record takes at most, name aside.
    std::size_t encodedBound() const;

    solClient_field_t field;
    std::string text;                         // string, byte array or destination name
    std::unique_ptr<ContainerBuffer> nested;  // a nested map or stream
};

// The parts of a field tuple (name, code, value); a null name for None.
struct FieldTuple {
    explicit FieldTuple(pybind11::handle item);
    const char* namePtr() const { return named ? name.c_str() : nullptr; }
    pybind11::handle value() const { return tuple[2]; }

    pybind11::tuple tuple;
    std::string name;
    bool named = false;
    int32_t code = 0;
};

// A map (isMap) or stream holding the fields, in a buffer sized for them
// and grown while the library refuses it (growAndRetry).
std::unique_ptr<ContainerBuffer> buildFields(bool isMap, const pybind11::list& fields);

// The fields of a container as tuples, in container order; RuntimeError with
// the library's text when a read fails.
pybind11::list readFields(solClient_opaqueContainer_pt container);
