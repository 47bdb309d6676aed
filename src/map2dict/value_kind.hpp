// value_kind.hpp: the one classification of a Python value that every walker
// of values (the container conversion, the user-property update, the body
// key check) starts from; each keeps only what it does with each kind.
#pragma once

#include <cstdint>

#include <Python.h>

// What a value is. A subclass counts as its base type (a str subclass is
// Str); bool, which cannot be subclassed, is Bool and never Int. A type has
// at most one of these bases, so the kinds do not overlap.
enum class ValueKind : std::uint8_t { Dict, ListOrTuple, Str, Bytes, Int, Float, Bool, None, Other };

// The kind of o (not null). Exact types first, one comparison each, so that
// the common values cost no look at the type's flags; subclasses after.
inline ValueKind valueKind(PyObject* o) {
    PyTypeObject* const type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return ValueKind::Str;
    if (type == &PyLong_Type) return ValueKind::Int;
    if (type == &PyFloat_Type) return ValueKind::Float;
    if (type == &PyBool_Type) return ValueKind::Bool;
    if (type == &PyDict_Type) return ValueKind::Dict;
    if (type == &PyList_Type || type == &PyTuple_Type) return ValueKind::ListOrTuple;
    if (o == Py_None) return ValueKind::None;
    if (type == &PyBytes_Type) return ValueKind::Bytes;
    const unsigned long flags = type->tp_flags;
    if ((flags & Py_TPFLAGS_UNICODE_SUBCLASS) != 0) return ValueKind::Str;
    if ((flags & Py_TPFLAGS_LONG_SUBCLASS) != 0) return ValueKind::Int;
    if ((flags & Py_TPFLAGS_DICT_SUBCLASS) != 0) return ValueKind::Dict;
    if ((flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) != 0) return ValueKind::ListOrTuple;
    if ((flags & Py_TPFLAGS_BYTES_SUBCLASS) != 0) return ValueKind::Bytes;
    if (PyFloat_Check(o)) return ValueKind::Float;
    return ValueKind::Other;
}

// Two of valueKind's answers from the type's flags alone, for a walker that
// looks at every value: one test each, where valueKind compares in turn.
// Whether o holds other values (Dict or ListOrTuple).
inline bool holdsValues(PyObject* o) {
    return (Py_TYPE(o)->tp_flags & (Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) != 0;
}
// Whether o is Str or Bytes.
inline bool isStrOrBytes(PyObject* o) {
    return (Py_TYPE(o)->tp_flags & (Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS)) != 0;
}
