// property_args.cpp: see property_args.hpp.
#include "property_args.hpp"

#include <limits>

#include <pybind11/gil_safe_call_once.h>

namespace py = pybind11;

namespace {

[[noreturn]] void refuse(const char* property, const char* accepted, const std::string& got) {
    throw py::type_error(std::string(property) + " must be " + accepted + ", not " + got);
}

std::string typeName(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

}  // namespace

const Destination& destinationArg(py::handle v, const char* property) {
    if (!py::isinstance<Destination>(v)) refuse(property, "a Destination", typeName(v));
    return v.cast<const Destination&>();
}

// A member of the enum E: an instance of its Python class, read as an int.
// The class is found once, from a known member, and kept for the process;
// a value of exactly that class costs one type comparison.
template <typename E>
E enumArg(py::handle v, const char* property, const char* accepted, E member) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> enumClass;
    const py::handle cls = enumClass
                               .call_once_and_store_result([member] {
                                   return py::reinterpret_borrow<py::object>(
                                       reinterpret_cast<PyObject*>(Py_TYPE(py::cast(member).ptr())));
                               })
                               .get_stored();
    if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr()) && !py::isinstance(v, cls)) {
        refuse(property, accepted, typeName(v));
    }
    const long value = PyLong_AsLong(v.ptr());
    if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return static_cast<E>(value);
}

DeliveryMode deliveryModeArg(py::handle v, const char* property) {
    return enumArg<DeliveryMode>(v, property, "a DeliveryMode", Direct);
}

solClient_destinationType destinationTypeArg(py::handle v, const char* property) {
    return enumArg<solClient_destinationType>(v, property, "a DestinationType", SOLCLIENT_TOPIC_DESTINATION);
}

solClient_destinationType destinationCodeArg(py::handle v, const char* property) {
    if (!PyLong_Check(v.ptr())) refuse(property, "an int", typeName(v));
    int overflow = 0;
    const long long code = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (code == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow != 0 || code < std::numeric_limits<std::int32_t>::min() ||
        code > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(std::string(property) + " must be a 32-bit int, not " + py::str(v).cast<std::string>());
    }
    return static_cast<solClient_destinationType>(code);
}

std::uint32_t uint32Arg(py::handle v, const char* property) {
    constexpr const char* accepted = "an int from 0 to 4294967295";
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) refuse(property, accepted, typeName(v));
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow != 0 || n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
        refuse(property, accepted, py::str(index).cast<std::string>());
    }
    return static_cast<std::uint32_t>(n);
}

bool boolArg(py::handle v, const char* property) {
    PyObject* o = v.ptr();
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) refuse(property, "a bool", typeName(v));
    const int truth = number->nb_bool(o);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

std::string textArg(py::handle v, const char* property) {
    PyObject* o = v.ptr();
    if (PyUnicode_Check(o)) {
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
    if (decoded == nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(property) + " must be UTF-8 text, not bytes that are not UTF-8");
    }
    Py_DECREF(decoded);
    return text;
}

py::dict dictArg(py::handle v, const char* property) {
    if (!PyDict_Check(v.ptr())) refuse(property, "a dict", typeName(v));
    return py::reinterpret_borrow<py::dict>(v);
}
