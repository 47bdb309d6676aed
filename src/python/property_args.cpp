// property_args.cpp: see property_args.hpp.
#include "property_args.hpp"

#include <limits>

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

DeliveryMode deliveryModeArg(py::handle v, const char* property) {
    if (!py::isinstance<DeliveryMode>(v)) refuse(property, "a DeliveryMode", typeName(v));
    return v.cast<DeliveryMode>();
}

solClient_destinationType destinationTypeArg(py::handle v, const char* property) {
    if (!py::isinstance<solClient_destinationType>(v)) refuse(property, "a DestinationType", typeName(v));
    return v.cast<solClient_destinationType>();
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
    if (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && !PyByteArray_Check(v.ptr())) {
        refuse(property, "str or bytes", typeName(v));
    }
    try {
        return v.cast<std::string>();
    } catch (const py::cast_error&) {
        refuse(property, "str or bytes", "a str that UTF-8 cannot encode");
    }
}

py::dict dictArg(py::handle v, const char* property) {
    if (!PyDict_Check(v.ptr())) refuse(property, "a dict", typeName(v));
    return py::reinterpret_borrow<py::dict>(v);
}
