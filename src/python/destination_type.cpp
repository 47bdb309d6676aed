// destination_type.cpp: see destination_type.hpp.
#include "destination_type.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "call_args.hpp"
#include "header_properties.hpp"
#include "property_args.hpp"
#include "python_errors.hpp"

namespace py = pybind11;

namespace {

// The instance layout. CPython allocates it as raw zeroed memory and runs no C++ constructor, so
// the Destination is built in storage by hand and live records that it exists.
struct DestinationObject {
    PyObject_HEAD
    bool live;
    alignas(Destination) std::byte storage[sizeof(Destination)];
};

// The object must be of this type or a subclass and already hold a Destination. The launder is
// needed because the Destination was created by placement new in a byte array.
Destination& heldDestination(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<Destination*>(reinterpret_cast<DestinationObject*>(self)->storage));
}

// The type this module made; kept for the process, as the module keeps it.
PyTypeObject*& knownType() {
    // Null until makeDestinationType has run; destinationIn relies on that to answer null for
    // every object before then.
    static PyTypeObject* type = nullptr;
    return type;
}


// A new object of type holding d (moved in).
PyObject* newHolding(PyTypeObject* type, Destination&& d) noexcept {
    // The allocation is zeroed, so live starts false and turns true only once the Destination has
    // been constructed. On failure the Python error is left set for the caller.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (reinterpret_cast<DestinationObject*>(self)->storage) Destination(std::move(d));
    reinterpret_cast<DestinationObject*>(self)->live = true;
    return self;
}

// Destination.__new__ alone gives an empty topic name, for a pickle's
// __setstate__ to fill.
PyObject* newDestination(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
    return served<PyObject*>(nullptr, [&] { return newHolding(type, Destination("", SOLCLIENT_TOPIC_DESTINATION)); });
}

// Undoes newHolding. The type is read first because the object's memory is gone after tp_free, and
// its reference is dropped last because each instance of a heap type owns one.
void deallocDestination(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (reinterpret_cast<DestinationObject*>(self)->live) heldDestination(self).~Destination();
    type->tp_free(self);
    Py_DECREF(type);
}

// Destination(dest, dest_type=DestinationType.Topic), from bound arguments
// (the second may be null: not given).
Destination destinationFrom(PyObject* dest, PyObject* destType) {
    return Destination(textArg(dest, "dest"),
                       destType == nullptr ? SOLCLIENT_TOPIC_DESTINATION : destinationTypeArg(destType, "dest_type"));
}

constexpr std::array<const char*, 2> kParameters = {"dest", "dest_type"};

// The arguments of Destination(...): dest required, dest_type optional.
std::array<PyObject*, 2> destinationArguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Starts with both entries null, so an omitted dest_type is still null in destinationFrom,
    // which then picks Topic. The pointers are borrowed from the caller's arguments.
    std::array<PyObject*, 2> bound{};
    bindArguments("Destination", kParameters, args, nargs, kwnames, bound, 1);
    return bound;
}

// The fast path for calling the type itself: it binds the arguments straight from the vectorcall
// array and builds the object in one step, without an argument tuple and without going through
// newDestination and initDestination.
PyObject* callDestinationType(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    // nargsf may carry a flag bit beside the count, so it must not be used as a count directly.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return served<PyObject*>(nullptr, [&]() -> PyObject* {
        // A subclass is made the generic way, so that its own __new__ and
        // __init__ run.
        if (cls != knownType()) return callGenerically(type, args, nargs, kwnames);
        const auto [dest, destType] = destinationArguments(args, nargs, kwnames);
        PyObject* self = newHolding(cls, destinationFrom(dest, destType));
        // newHolding reports failure the C way; throwing carries the error it set out through
        // served.
        if (self == nullptr) throw py::error_already_set();
        return self;
    });
}

int initDestination(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return served(-1, [&] {
        // The generic call's arguments, in vectorcall form.
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        // Holds borrowed pointers, which the args tuple and the kwargs dict keep alive during the
        // call.
        std::vector<PyObject*> flat(static_cast<std::size_t>(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
        py::tuple names;
        if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
            // Keyword values are appended after the positional ones, in the order of their names.
            // Destination("a", dest_type=1) gives flat = {"a", 1}, nargs = 1 and names =
            // ("dest_type",).
            names = py::tuple(PyDict_GET_SIZE(kwargs));
            Py_ssize_t pos = 0;
            Py_ssize_t i = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                names[i++] = py::handle(key);
                flat.push_back(value);
            }
        }
        const auto [dest, destType] =
            destinationArguments(flat.data(), nargs, names ? names.ptr() : nullptr);
        // Both arguments are converted into a temporary before the assignment, so a refused
        // argument leaves the object's earlier value whole. Calling __init__ again simply replaces
        // the value.
        heldDestination(self) = destinationFrom(dest, destType);
        return 0;
    });
}

// The same initialiser as a named method, for explicit calls such as a subclass's
// super().__init__(...). METH_COEXIST makes this entry stand in place of the wrapper CPython would
// generate from tp_init.
PyObject* initMethod(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    if (initDestination(self, args, kwargs) != 0) return nullptr;
    Py_RETURN_NONE;
}

// Destination('orders/new', DestinationType.Topic)
PyObject* reprDestination(PyObject* self) noexcept {
    return served<PyObject*>(nullptr, [&] {
        const Destination& d = heldDestination(self);
        const std::string type = isMember(d.dest_type) ? "DestinationType." + destinationTypeText(d.dest_type)
                                                       : destinationTypeText(d.dest_type);
        return py::str("Destination(" + py::repr(shownText(d.dest)).cast<std::string>() + ", " + type + ")")
            .release()
            .ptr();
    });
}

// Equal when both name and type are equal; unordered.
PyObject* compareDestinations(PyObject* self, PyObject* other, int op) noexcept {
    // NotImplemented, rather than False or an error, lets Python try the other operand's
    // comparison; for the ordering operators it ends in a TypeError.
    const Destination* b = destinationIn(other);
    if (b == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    const Destination& a = heldDestination(self);
    const bool equal = a.dest == b->dest && a.dest_type == b->dest_type;
    // Serves both operators: for equal values Py_EQ compares true with true and gives True, while
    // Py_NE compares true with false and gives False.
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

PyObject* getDestName(PyObject* self, void* /*closure*/) noexcept {
    const std::string& dest = heldDestination(self).dest;
    return PyUnicode_DecodeUTF8(dest.data(), static_cast<Py_ssize_t>(dest.size()), "strict");
}

int setDestName(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
    // CPython calls a setter with a null value for del, so this must be handled before the value
    // is converted.
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "property 'dest' of 'Destination' object has no deleter");
        return -1;
    }
    return served(-1, [&] {
        // The conversion finishes before the assignment, so a refused value leaves the old name in
        // place.
        heldDestination(self).dest = textArg(value, "dest");
        return 0;
    });
}

PyObject* getDestType(PyObject* self, void* /*closure*/) noexcept {
    return served<PyObject*>(nullptr, [&] { return enumOrInt(heldDestination(self).dest_type).release().ptr(); });
}

int setDestType(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "property 'dest_type' of 'Destination' object has no deleter");
        return -1;
    }
    return served(-1, [&] {
        heldDestination(self).dest_type = destinationTypeArg(value, "dest_type");
        return 0;
    });
}

// destinationObject takes its argument by move, so an explicit copy is made first and the original
// stays untouched. The result is a plain Destination, also when self is of a subclass.
PyObject* copyDestination(PyObject* self, PyObject* /*unused*/) noexcept {
    return served<PyObject*>(nullptr, [&] { return destinationObject(Destination(heldDestination(self))).release().ptr(); });
}

PyObject* deepcopyDestination(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return served<PyObject*>(nullptr, [&] {
        // Binds memo only to check the call; a name and a type code contain no Python objects that
        // a deep copy would have to track.
        boundArguments<1>("__deepcopy__", {"memo"}, args, nargs, kwnames);
        return destinationObject(Destination(heldDestination(self))).release().ptr();
    });
}

// The pickle's state: (dest, dest_type), a code without a member as an int.
PyObject* getState(PyObject* self, PyObject* /*unused*/) noexcept {
    return served<PyObject*>(nullptr, [&] {
        const Destination& d = heldDestination(self);
        return py::make_tuple(d.dest, enumOrInt(d.dest_type)).release().ptr();
    });
}

// Takes exactly the pair getState gives and passes it through the constructor's checks. The object
// is changed only after both items are accepted.
PyObject* setState(PyObject* self, PyObject* state) noexcept {
    return served<PyObject*>(nullptr, [&] {
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2) {
            throw py::value_error("a Destination's state is (dest, dest_type)");
        }
        heldDestination(self) = destinationFrom(PyTuple_GET_ITEM(state, 0), PyTuple_GET_ITEM(state, 1));
        return Py_NewRef(Py_None);
    });
}

// Each cast goes through a generic function pointer because these signatures differ from
// PyCFunction; the flags tell CPython which arguments to pass, so they must match the function.
// The table is static because the type keeps pointing into it.
PyMethodDef kMethods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(initMethod)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "Destination(dest, dest_type=DestinationType.Topic): a destination named dest (str, or bytes of UTF-8) of "
     "type dest_type (a DestinationType, or an int code of 32 bits; Topic by default); TypeError for other "
     "types."},
    {"__copy__", copyDestination, METH_NOARGS, "__copy__($self, /)\n--\n\nA new Destination equal to this one."},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deepcopyDestination)),
     METH_FASTCALL | METH_KEYWORDS, "__deepcopy__($self, /, memo)\n--\n\nA new Destination equal to this one."},
    {"__getstate__", getState, METH_NOARGS, "__getstate__($self, /)\n--\n\nThe pickle's state: (dest, dest_type)."},
    {"__setstate__", setState, METH_O,
     "__setstate__($self, state, /)\n--\n\nSets dest and dest_type from a pickle's state (dest, dest_type), "
     "each checked as on writing."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSets[] = {
    {"dest_type", getDestType, setDestType,
     "The destination type, a DestinationType (an int for a received code with no member); an int "
     "code of 32 bits is taken on writing (the client library may refuse it when the destination is "
     "set), TypeError for anything else.",
     nullptr},
    {"dest", getDestName, setDestName, "The destination name, a str (bytes of UTF-8 accepted on writing).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::object makeDestinationType() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A destination: a name and a DestinationType. Compares by value.")},
        {Py_tp_new, reinterpret_cast<void*>(newDestination)},
        {Py_tp_init, reinterpret_cast<void*>(initDestination)},
        {Py_tp_dealloc, reinterpret_cast<void*>(deallocDestination)},
        {Py_tp_repr, reinterpret_cast<void*>(reprDestination)},
        {Py_tp_richcompare, reinterpret_cast<void*>(compareDestinations)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSets},
        {0, nullptr},
    };
    // No garbage collection flag is needed here, since the instance's own fields hold no Python
    // references.
    PyType_Spec spec = {"envelo.Destination", static_cast<int>(sizeof(DestinationObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
    if (!type) throw py::error_already_set();
    auto* cls = reinterpret_cast<PyTypeObject*>(type.ptr());
    cls->tp_vectorcall = callDestinationType;
    // Keeps an extra reference that is never released, so the pointer stays valid even if the
    // module drops its attribute.
    knownType() = reinterpret_cast<PyTypeObject*>(py::object(type).release().ptr());
    return type;
}

Destination* destinationIn(PyObject* object) noexcept {
    PyTypeObject* type = knownType();
    if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
    return &heldDestination(object);
}

// Call only after makeDestinationType, since the type is used without a null check.
py::object destinationObject(Destination&& d) {
    PyObject* self = newHolding(knownType(), std::move(d));
    if (self == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(self);
}
