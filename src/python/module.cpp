// module.cpp: the module envelo. Registers, in this order, the docstring and
// version, the enums DestinationType and DeliveryMode (members exported into
// the module), the class Destination and the message class Envelo, then
// routes the core's log records to Python's logging.
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "property_args.hpp"
#include "pyenvelo.hpp"
#include "python_log_sink.hpp"

namespace py = pybind11;

namespace {

// "DestinationType.Topic", or "DestinationType(9)" for a code with no name:
// either reads back as the same value.
std::string destinationTypeRepr(solClient_destinationType type) {
    switch (type) {
        case SOLCLIENT_NULL_DESTINATION: return "DestinationType.Null";
        case SOLCLIENT_TOPIC_DESTINATION: return "DestinationType.Topic";
        case SOLCLIENT_QUEUE_DESTINATION: return "DestinationType.Queue";
        case SOLCLIENT_TOPIC_TEMP_DESTINATION: return "DestinationType.TopicTemp";
        case SOLCLIENT_QUEUE_TEMP_DESTINATION: return "DestinationType.QueueTemp";
    }
    return "DestinationType(" + std::to_string(static_cast<int>(type)) + ")";
}

// Destination('orders/new', DestinationType.Topic); a name that is not UTF-8
// shows as bytes.
std::string destinationRepr(const Destination& d) {
    py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(d.dest.data(), static_cast<Py_ssize_t>(d.dest.size()), "strict"));
    if (!name) {
        PyErr_Clear();
        name = py::bytes(d.dest);
    }
    return "Destination(" + py::repr(name).cast<std::string>() + ", " + destinationTypeRepr(d.dest_type) + ")";
}

}  // namespace

PYBIND11_MODULE(envelo, m) {
    m.doc() =
        "Message objects for a messaging client library: routing headers, and bodies as raw bytes, "
        "JSON (orjson) or MessagePack (msgpack).";
    m.attr("__version__") = ENVELO_VERSION;

    py::enum_<solClient_destinationType>(m, "DestinationType", "Envelo DestinationType", py::arithmetic())
        .value("Null", SOLCLIENT_NULL_DESTINATION, "Null")
        .value("Topic", SOLCLIENT_TOPIC_DESTINATION, "Topic")
        .value("Queue", SOLCLIENT_QUEUE_DESTINATION, "Queue")
        .value("TopicTemp", SOLCLIENT_TOPIC_TEMP_DESTINATION, "TopicTemp")
        .value("QueueTemp", SOLCLIENT_QUEUE_TEMP_DESTINATION, "QueueTemp")
        .export_values();

    py::enum_<DeliveryMode>(m, "DeliveryMode", "Envelo DeliveryMode", py::arithmetic())
        .value("Direct", Direct, "Direct")
        .value("Persistent", Persistent, "Persistent")
        .value("NonPersistent", NonPersistent, "NonPersistent")
        .export_values();

    py::class_<Destination>(m, "Destination", "A destination: a name and a DestinationType. Compares by value.")
        .def(py::init<const std::string&, solClient_destinationType>(), py::arg("dest"),
             py::arg("dest_type") = SOLCLIENT_TOPIC_DESTINATION,
             "A destination named dest (str or bytes) of type dest_type (a DestinationType, Topic by default); "
             "TypeError for other types.")
        .def_property(
            "dest_type", [](const Destination& d) { return d.dest_type; },
            [](Destination& d, py::handle v) { d.dest_type = destinationTypeArg(v, "dest_type"); },
            "The destination type, a DestinationType; TypeError for anything else.")
        .def_property(
            "dest", [](const Destination& d) { return d.dest; },
            [](Destination& d, py::handle v) { d.dest = textArg(v, "dest"); },
            "The destination name, a str (bytes accepted on writing); TypeError for anything else.")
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
            py::arg("other"), "Equal when both name and type are equal.");

    py::class_<PyEnvelo>(m, "Envelo",
                         "A client-library message: routing headers, and a body read and written as raw bytes, "
                         "JSON or MessagePack. One message may be shared between threads.")
        .def(py::init<>(), "A new, empty message; MemoryError when the client library cannot allocate one.")
        .def("__repr__", &PyEnvelo::dump, "The client library's readable dump of the message.")
        .def_property(
            "dest", &PyEnvelo::getDestination,
            [](PyEnvelo& e, py::handle v) { e.setDestination(destinationArg(v, "dest")); },
            "The destination, a copy as a Destination; ValueError when the library refuses one.")
        .def_property(
            "reply2", &PyEnvelo::getReplyToDestination,
            [](PyEnvelo& e, py::handle v) { e.setReplyToDestination(destinationArg(v, "reply2")); },
            "The reply-to destination, a copy as a Destination; ValueError when the library refuses one.")
        .def_property(
            "is_reply", &PyEnvelo::isReply, [](PyEnvelo& e, py::handle v) { e.setAsReply(boolArg(v, "is_reply")); },
            "Whether the message is a reply, a bool.")
        .def_property_readonly("is_request", &PyEnvelo::isRequest,
                               "Read-only: the message has a reply-to destination and is not a reply.")
        .def_property_readonly("is_p2p", &PyEnvelo::isP2P,
                               "Read-only: the destination name begins with \"#P2P\" (point to point).")
        .def_property(
            "delivery_mode", &PyEnvelo::getDeliveryMode,
            [](PyEnvelo& e, py::handle v) { e.setDeliveryMode(deliveryModeArg(v, "delivery_mode")); },
            "The delivery mode, a DeliveryMode; ValueError when the library refuses one.")
        .def_property(
            "content_type", &PyEnvelo::getContentType,
            [](PyEnvelo& e, py::handle v) { e.setContentType(textArg(v, "content_type")); },
            "The body's format, a str: the user property \"ct\", else the HTTP content type; "
            "ValueError for a NUL character.")
        .def_property(
            "elide", &PyEnvelo::isElidingEligible,
            [](PyEnvelo& e, py::handle v) { e.setElidingEligible(boolArg(v, "elide")); },
            "Whether the message is eligible for eliding, a bool.")
        .def_property(
            "cos", &PyEnvelo::getCOS, [](PyEnvelo& e, py::handle v) { e.setCOS(uint32Arg(v, "cos")); },
            "The class of service, an int counted from 1 (1 to 3); ValueError when the library refuses one.")
        .def_property(
            "json", &PyEnvelo::getJsonBody,
            [](PyEnvelo& e, py::handle v) { e.setJsonBody(dictArg(v, "json")); },
            "The body as a JSON document, a dict (orjson); writing sets content_type to \"json\"; "
            "the decoder's error when the body is not a JSON object.")
        .def_property(
            "msgpack", &PyEnvelo::getMsgpackBody,
            [](PyEnvelo& e, py::handle v) { e.setMsgpackBody(dictArg(v, "msgpack")); },
            "The body as a MessagePack document, a dict (msgpack; an array or string comes back under "
            "\"content\"); writing sets content_type to \"msgpack\".")
        .def_property("body", &PyEnvelo::getBinaryAttachment, &PyEnvelo::setBinaryAttachment,
                      "The raw body, bytes (any bytes-like object on writing, copied once); "
                      "OverflowError beyond 4294967295 bytes.");

    routeCoreLogToPython();
}
