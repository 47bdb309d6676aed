// module.cpp: the module envelo. Registers, in this order, the docstring and
// version, the exceptions DecodeError and EncodeError, the enums
// DestinationType and DeliveryMode (members exported into the module), the
// class Destination and the message class Envelo, then the
// C API for other extension modules (the capsule _C_API, get_include() and
// get_cmake_dir()), then routes the core's log records to Python's logging.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "body_formats.hpp"
#include "body_view.hpp"
#include "capi_capsule.hpp"
#include "codec_errors.hpp"
#include "header_properties.hpp"
#include "message_state.hpp"
#include "native_paths.hpp"
#include "property_args.hpp"
#include "pyenvelo.hpp"
#include "python_errors.hpp"
#include "python_log_sink.hpp"

namespace py = pybind11;

namespace {

// Text as a Python str; bytes that are not UTF-8 (a received message may
// carry them) shown escaped, so that a repr never raises.
py::str shownText(const std::string& text) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

std::string typeText(solClient_destinationType type) {
    if (isMember(type)) return py::str(py::cast(type).attr("name"));
    return std::to_string(static_cast<int>(type));
}

// Destination('orders/new', DestinationType.Topic)
std::string destinationRepr(const Destination& d) {
    const std::string type = isMember(d.dest_type) ? "DestinationType." + typeText(d.dest_type) : typeText(d.dest_type);
    return "Destination(" + py::repr(shownText(d.dest)).cast<std::string>() + ", " + type + ")";
}

// <envelo.Envelo dest=Topic:'orders/new' content_type='json' body=27 B>
// Never raises, for logging and tracebacks: a message that cannot be read
// (lost in a fork, refused by the library) shows why instead.
std::string envelopeRepr(PyEnvelo& e) {
    std::optional<PyEnvelo::Summary> read;
    try {
        read = e.summary();
    } catch (const py::error_already_set&) {
        throw;  // a signal handler's exception (Ctrl-C) during the wait
    } catch (const std::exception& error) {
        std::string_view why = error.what();
        if (why.starts_with("envelo.Envelo: ")) why.remove_prefix(std::string_view("envelo.Envelo: ").size());
        return "<envelo.Envelo unusable: " + std::string(why) + ">";
    }
    const PyEnvelo::Summary& s = *read;
    const std::string dest = s.dest.dest_type == SOLCLIENT_NULL_DESTINATION
                                 ? "None"
                                 : typeText(s.dest.dest_type) + ":" + py::repr(shownText(s.dest.dest)).cast<std::string>();
    return "<envelo.Envelo dest=" + dest + " content_type=" + py::repr(shownText(s.contentType)).cast<std::string>() +
           " body=" + std::to_string(s.bodySize) + " B>";
}

// Names each property of cls, so that its errors do ("property 'is_request'
// of 'Envelo' object has no setter"): pybind11 adds them after the class is
// made, when Python no longer names them itself.
void nameProperties(const py::handle cls) {
    const py::dict attributes = cls.attr("__dict__");
    for (const auto item : attributes) {
        if (PyObject_TypeCheck(item.second.ptr(), &PyProperty_Type)) {
            item.second.attr("__set_name__")(cls, item.first);
        }
    }
}

constexpr const char* copyDoc =
    "A new message with its own handle and every header the client library's interface reads and writes: "
    "dest, reply2, delivery_mode, cos, elide, is_reply, correlation_id, the user properties with their types, "
    "content_type (the user property \"ct\") and the body, raw bytes or a map with its field types. "
    "Deliver-to-one and the HTTP content type are not copied (the interface cannot read the one nor write the "
    "other). ValueError naming a user property or map field of a type the interface cannot add.";

}  // namespace

PYBIND11_MODULE(envelo, m) {
    // The message locks' holder records, the cached codec callables, the
    // set of owned handles and the log routing are the process's, made for
    // one interpreter's objects: a sub-interpreter (even one that shares the
    // interpreter lock) is refused rather than handed another's objects.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw py::import_error("envelo can be imported in the main interpreter only, not in a sub-interpreter");
    }
    translateThisModulesExceptions();
    m.doc() =
        "Message objects for a messaging client library: routing headers, and bodies as raw bytes, "
        "JSON (orjson) or MessagePack (msgpack).";
    m.attr("__version__") = ENVELO_VERSION;
    // The deepest a JSON or MessagePack body may nest, from the constant the
    // core's codec checks by (the README's figure is tested against it).
    m.attr("_MAX_BODY_NESTING") = maxBodyNesting;

    // The body codecs' errors: a receiver catches any undecodable body in
    // one clause (codec_errors.hpp).
    m.attr("DecodeError") = newCodecErrorClass(CodecErrorKind::Decode);
    m.attr("EncodeError") = newCodecErrorClass(CodecErrorKind::Encode);

    py::native_enum<solClient_destinationType>(m, "DestinationType", "enum.IntEnum", "A destination's type.")
        .value("Null", SOLCLIENT_NULL_DESTINATION, "No destination")
        .value("Topic", SOLCLIENT_TOPIC_DESTINATION, "A topic")
        .value("Queue", SOLCLIENT_QUEUE_DESTINATION, "A queue")
        .value("TopicTemp", SOLCLIENT_TOPIC_TEMP_DESTINATION, "A temporary topic")
        .value("QueueTemp", SOLCLIENT_QUEUE_TEMP_DESTINATION, "A temporary queue")
        .export_values()
        .finalize();

    py::native_enum<DeliveryMode>(m, "DeliveryMode", "enum.IntEnum", "A message's delivery mode.")
        .value("Direct", Direct, "Direct")
        .value("Persistent", Persistent, "Persistent")
        .value("NonPersistent", NonPersistent, "NonPersistent")
        .export_values()
        .finalize();

    py::class_<Destination>(m, "Destination", "A destination: a name and a DestinationType. Compares by value.")
        .def(py::init([](py::handle dest, py::handle destType) {
                 return Destination(textArg(dest, "dest"), destinationTypeArg(destType, "dest_type"));
             }),
             py::arg("dest"), py::arg("dest_type") = SOLCLIENT_TOPIC_DESTINATION,
             "A destination named dest (str, or bytes of UTF-8) of type dest_type (a DestinationType, or an int "
             "code of 32 bits; Topic by default); TypeError for other types.")
        .def_property(
            "dest_type", [](const Destination& d) { return enumOrInt(d.dest_type); },
            [](Destination& d, py::handle v) { d.dest_type = destinationTypeArg(v, "dest_type"); },
            "The destination type, a DestinationType (an int for a received code with no member); an int "
            "code of 32 bits is taken on writing (the client library may refuse it when the destination is "
            "set), TypeError for anything else.")
        .def_property(
            "dest", [](const Destination& d) { return d.dest; },
            [](Destination& d, py::handle v) { d.dest = textArg(v, "dest"); },
            "The destination name, a str (bytes of UTF-8 accepted on writing).")
        .def("__repr__", &destinationRepr)
        .def(
            "__eq__",
            [](const Destination& a, py::handle b) -> py::object {
                if (!py::isinstance<Destination>(b)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                const auto& other = b.cast<const Destination&>();
                return py::bool_(a.dest == other.dest && a.dest_type == other.dest_type);
            },
            py::arg("other"), "Equal when both name and type are equal.")
        .def("__copy__", [](const Destination& d) { return Destination(d); })
        .def(
            "__deepcopy__", [](const Destination& d, py::handle) { return Destination(d); }, py::arg("memo"))
        .def(py::pickle(
            [](const Destination& d) { return py::make_tuple(d.dest, enumOrInt(d.dest_type)); },
            [](const py::tuple& state) {
                if (state.size() != 2) throw py::value_error("a Destination's state is (dest, dest_type)");
                return Destination(textArg(state[0], "dest"), destinationTypeArg(state[1], "dest_type"));
            }));

    // The buffer protocol (memoryview(m)) is set up with the type, so that
    // CPython gives it __buffer__ and subclasses inherit it.
    py::class_<PyEnvelo> envelope(
        m, "Envelo",
        "A client-library message: routing headers, and a body read and written as raw bytes, JSON or "
        "MessagePack. One message may be shared between threads. memoryview(m) is a read-only view of the "
        "body without a copy; while any view lives, every write raises BufferError.",
        py::custom_type_setup(enableBodyViews));
    envelope
        // A message without headers skips the keyword dispatch: the common
        // case of a loop making messages.
        .def(py::init<>(), "Envelo(): a new message without headers.")
        .def(py::init(&newEnvelo), newEnveloDoc().c_str())
        .def("__repr__", &envelopeRepr, "One line: <envelo.Envelo dest=... content_type=... body=N B>.")
        .def("__str__", &PyEnvelo::dump, "The client library's readable dump of the message.");
    // The header properties, in the table's order.
    for (const HeaderProperty& p : headerProperties()) {
        if (p.set != nullptr) {
            envelope.def_property(p.name, p.get, p.set, p.doc);
        } else {
            envelope.def_property_readonly(p.name, p.get, p.doc);
        }
    }
    envelope
        .def("update_user_properties", &PyEnvelo::updateUserProperties, py::arg("mapping"),
             "Adds the names of a mapping (any collections.abc.Mapping) to the user properties or replaces "
             "their values: str, int, float and bool values (a bool reads back as an int), bytes only under "
             "names that begin with \"bytes\". TypeError for anything else; ValueError for any other value, a "
             "NUL, or the name \"ct\", before anything changes, and when the client library refuses a name "
             "(names new to the message written before it stay, and the error names them).")
        .def("to_dict", &PyEnvelo::to_dict, toDictDoc().c_str())
        .def(
            "from_dict",
            [](PyEnvelo& e, py::handle d, py::handle contentType) {
                e.from_dict(dictArg(d, "d"), textArg(contentType, "content_type"));
            },
            py::arg("d"), py::arg("content_type"), fromDictDoc().c_str());
    // Copies: the source is read under its lock at once, the copy built after.
    envelope
        .def(
            "__copy__", [](PyEnvelo& e) { return PyEnvelo::fromState(e.state()); }, copyDoc)
        .def(
            "__deepcopy__", [](PyEnvelo& e, py::handle) { return PyEnvelo::fromState(e.state()); },
            py::arg("memo"), "The same full copy as __copy__: a message holds no Python objects.")
        .def(
            "__reduce__",
            [](PyEnvelo& e) {
                py::tuple state = stateToPython(e.state());
                return py::make_tuple(py::module_::import("envelo").attr("_restore_message"),
                                      py::make_tuple(kMessageStateVersion, state));
            },
            "Pickles as envelo._restore_message(version, state): the format version and the headers, user "
            "properties and body as plain values, no message handle.");
    nameProperties(envelope);
    installKeywordConstructor(envelope);
    m.def(
        "_restore_message",
        [](py::handle version, py::handle state) {
            if (!PyLong_Check(version.ptr()) || PyBool_Check(version.ptr()) ||
                !py::int_(kMessageStateVersion).equal(version)) {
                throw py::value_error("an envelo.Envelo pickle of format version " + py::repr(version).cast<std::string>() +
                                      ": this release reads version " + std::to_string(kMessageStateVersion));
            }
            return PyEnvelo::fromState(stateFromPython(state));
        },
        py::arg("version"), py::arg("state"),
        "The message a pickle of envelo.Envelo holds (what __reduce__ gives): ValueError for a format version "
        "this release does not read, or a state that is not one.");

    // The content-type table, for the test that holds the README's to it.
    m.attr("_content_types") = contentTypesTable();

    m.attr("_C_API") = capiCapsule();
    addNativePaths(m);

    routeCoreLogToPython();
}
