// property_args.cpp: see property_args.hpp.
#include "property_args.hpp"

#include <limits>

#include <pybind11/gil_safe_call_once.h>

#include "destination_type.hpp"

namespace py = pybind11;

namespace {

// Ends every refusal of a type with TypeError. Being noreturn, it lets a caller go on without an
// else: destinationArg dereferences its pointer right after the null check.
[[noreturn]] void refuse(const char* property, const char* accepted, const std::string& got) {
    throw py::type_error(std::string(property) + " must be " + accepted + ", not " + got);
}

std::string typeName(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

}  // namespace

// The reference points into the Python object, so the caller must keep v alive while using it.
const Destination& destinationArg(py::handle v, const char* property) {
    const Destination* d = destinationIn(v.ptr());
    if (d == nullptr) refuse(property, "a Destination", typeName(v));
    return *d;
}

// The value of a member of the enum E, or of a plain int in [low, high]:
// a received message carries codes without a member, and they must write
// back (the library may refuse them, as ValueError). An instance of E's
// Python class costs one type comparison. A bool or a member of another
// enum is a mistake, not a code: TypeError.
template <typename E>
E enumArg(py::handle v, const char* property, const char* accepted, E member, long long low, long long high) {
    // One static per instantiation, so each enum type E caches its own Python class. The stored
    // object is never destroyed, so no reference is dropped after the interpreter has shut down.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> enumClass;
    const py::handle cls = enumClass
                               .call_once_and_store_result([member] {
                                   // Borrowing adds a reference of our own: the member made by the
                                   // cast is a temporary and goes at the end of this expression.
                                   return py::reinterpret_borrow<py::object>(
                                       reinterpret_cast<PyObject*>(Py_TYPE(py::cast(member).ptr())));
                               })
                               .get_stored();
    PyObject* o = v.ptr();
    // An exact member or exact int skips the isinstance calls below. True does not: its type is
    // bool, not int.
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(cls.ptr()) && !PyLong_CheckExact(o)) {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> anyEnum;
        const py::handle enumBase =
            anyEnum.call_once_and_store_result([] { return py::module_::import("enum").attr("Enum"); }).get_stored();
        // Tested first because a member of a subclass of E's class is an Enum too and would fail
        // the last test. A plain int subclass passes all of them; another IntEnum's member is an
        // int but is refused as an Enum.
        const bool member = py::isinstance(v, cls);
        if (!member && (!PyLong_Check(o) || PyBool_Check(o) || py::isinstance(v, enumBase))) {
            refuse(property, accepted, typeName(v));
        }
    }
    int overflow = 0;
    // -1 is both a possible value and the error mark, so only a pending Python error tells them
    // apart.
    const long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    // Overflow needs its own test: 2**70 comes back as -1 with overflow set to 1, and -1 lies
    // within a destination type's range.
    if (overflow != 0 || value < low || value > high) {
        throw py::value_error(std::string(property) + " must be from " + std::to_string(low) + " to " +
                              std::to_string(high) + ", not " + py::str(v).cast<std::string>());
    }
    return static_cast<E>(value);
}

DeliveryMode deliveryModeArg(py::handle v, const char* property) {
    return enumArg<DeliveryMode>(v, property, "a DeliveryMode or an int", Direct, 0,
                                 std::numeric_limits<std::uint32_t>::max());
}

solClient_destinationType destinationTypeArg(py::handle v, const char* property) {
    return enumArg<solClient_destinationType>(v, property, "a DestinationType or an int", SOLCLIENT_TOPIC_DESTINATION,
                                              std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max());
}

std::uint32_t uint32Arg(py::handle v, const char* property) {
    constexpr const char* accepted = "an int from 0 to 4294967295";
    // A float subclass could define __index__, hence the separate float test. A bool passes, True
    // becoming 1.
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) refuse(property, accepted, typeName(v));
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    // Out of range is a TypeError here, unlike in enumArg, and it quotes the number: -1 ends the
    // text with "not -1".
    if (overflow != 0 || n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
        refuse(property, accepted, py::str(index).cast<std::string>());
    }
    return static_cast<std::uint32_t>(n);
}

bool boolArg(py::handle v, const char* property) {
    PyObject* o = v.ptr();
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    // Only the number protocol's truth slot counts, not length: a str or a list has none and is
    // refused, even when empty, while 2 gives true.
    PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) refuse(property, "a bool", typeName(v));
    const int truth = number->nb_bool(o);
    // A negative result means that the object's own __bool__ raised; that exception goes on to the
    // caller.
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

std::string textArg(py::handle v, const char* property) {
    PyObject* o = v.ptr();
    if (PyUnicode_Check(o)) {
        // The buffer belongs to the str, so it is copied before returning. The explicit size keeps
        // text after an embedded NUL.
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            throw py::value_error(std::string(property) + " must be text that UTF-8 can encode (a lone surrogate?)");
        }
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    if (!PyBytes_Check(o) && !PyByteArray_Check(o)) refuse(property, "str or bytes", typeName(v));
    std::string text = v.cast<std::string>();
    // Bytes are stored as given, and must read back as a str.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    // The decoded str serves only as the check; the bytes themselves are returned.
    if (decoded == nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(property) + " must be UTF-8 text, not bytes that are not UTF-8");
    }
    Py_DECREF(decoded);
    return text;
}

py::dict dictArg(py::handle v, const char* property) {
    if (!PyDict_Check(v.ptr())) refuse(property, "a dict", typeName(v));
    // The caller's own dict with one more reference, not a copy: later changes to it show through.
    return py::reinterpret_borrow<py::dict>(v);
}
