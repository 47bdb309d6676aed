// module.cpp: the module envelo. Registers, in this order, the docstring and
// version, the enums DestinationType and DeliveryMode (members exported into
// the module), the class Destination and the message class Envelo, then the
// C API for other extension modules (the capsule _C_API, get_include() and
// get_cmake_dir()), then routes the core's log records to Python's logging.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "capi_capsule.hpp"
#include "native_paths.hpp"
#include "property_args.hpp"
#include "pyenvelo.hpp"
#include "python_log_sink.hpp"

namespace py = pybind11;

namespace {

// A code as its enum member, or a plain int for a code with no member (a
// received message may carry one).
bool isMember(solClient_destinationType type) {
    switch (type) {
        case SOLCLIENT_NULL_DESTINATION:
        case SOLCLIENT_TOPIC_DESTINATION:
        case SOLCLIENT_QUEUE_DESTINATION:
        case SOLCLIENT_TOPIC_TEMP_DESTINATION:
        case SOLCLIENT_QUEUE_TEMP_DESTINATION: return true;
    }
    return false;
}

bool isMember(DeliveryMode mode) { return mode == Direct || mode == Persistent || mode == NonPersistent; }

template <typename E>
py::object enumOrInt(E code) {
    if (isMember(code)) return py::cast(code);
    return py::int_(static_cast<long long>(code));
}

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

// The writable properties' setters, shared by the properties and the
// keyword constructor.
void setDest(PyEnvelo& e, py::handle v) { e.setDestination(destinationArg(v, "dest")); }
void setReply2(PyEnvelo& e, py::handle v) { e.setReplyToDestination(destinationArg(v, "reply2")); }
void setDeliveryMode(PyEnvelo& e, py::handle v) { e.setDeliveryMode(deliveryModeArg(v, "delivery_mode")); }
void setCos(PyEnvelo& e, py::handle v) { e.setCOS(cosArg(v, "cos")); }
void setElide(PyEnvelo& e, py::handle v) { e.setElidingEligible(boolArg(v, "elide")); }
void setIsReply(PyEnvelo& e, py::handle v) { e.setAsReply(boolArg(v, "is_reply")); }
void setCorrelationId(PyEnvelo& e, py::handle v) { e.setCorrelationId(textArg(v, "correlation_id")); }
void setContentType(PyEnvelo& e, py::handle v) { e.setContentType(textArg(v, "content_type")); }
void setJson(PyEnvelo& e, py::handle v) { e.setJsonBody(dictArg(v, "json")); }
void setMsgpack(PyEnvelo& e, py::handle v) { e.setMsgpackBody(dictArg(v, "msgpack")); }
void setBody(PyEnvelo& e, py::handle v) { e.setBinaryAttachment(v); }

struct Keyword {
    const char* name;
    void (*set)(PyEnvelo&, py::handle);
};

// Envelo(**headers) applies its keywords in this order; content_type comes
// last, so that it is not replaced by a json or msgpack body's.
constexpr Keyword kKeywords[] = {
    {"dest", setDest},         {"reply2", setReply2},       {"delivery_mode", setDeliveryMode},
    {"cos", setCos},           {"elide", setElide},         {"is_reply", setIsReply},
    {"correlation_id", setCorrelationId}, {"body", setBody}, {"json", setJson},
    {"msgpack", setMsgpack},   {"content_type", setContentType},
};

std::unique_ptr<PyEnvelo> newEnvelo(const py::args& args, const py::kwargs& headers) {
    if (!args.empty()) throw py::type_error("Envelo() takes keyword arguments only");
    int bodies = 0;
    for (const auto item : headers) {
        const std::string name = py::str(item.first);
        const auto known = std::find_if(std::begin(kKeywords), std::end(kKeywords),
                                        [&](const Keyword& k) { return name == k.name; });
        if (known == std::end(kKeywords)) {
            throw py::type_error("Envelo() got an unexpected keyword argument '" + name + "'");
        }
        bodies += name == "body" || name == "json" || name == "msgpack";
    }
    if (bodies > 1) throw py::type_error("Envelo() takes at most one of body, json and msgpack");
    auto e = std::make_unique<PyEnvelo>();
    for (const Keyword& k : kKeywords) {
        if (headers.contains(k.name)) k.set(*e, headers[k.name]);
    }
    return e;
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

}  // namespace

PYBIND11_MODULE(envelo, m) {
    m.doc() =
        "Message objects for a messaging client library: routing headers, and bodies as raw bytes, "
        "JSON (orjson) or MessagePack (msgpack).";
    m.attr("__version__") = ENVELO_VERSION;
    // The deepest a JSON or MessagePack body may nest, from the constant the
    // core's codec checks by (the README's figure is tested against it).
    m.attr("_MAX_BODY_NESTING") = maxBodyNesting;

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
             "A destination named dest (str, or bytes of UTF-8) of type dest_type (a DestinationType, Topic by "
             "default); TypeError for other types.")
        .def_property(
            "dest_type", [](const Destination& d) { return enumOrInt(d.dest_type); },
            [](Destination& d, py::handle v) { d.dest_type = destinationTypeArg(v, "dest_type"); },
            "The destination type, a DestinationType (an int for a received code with no member); TypeError "
            "for anything else on writing.")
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
                return Destination(textArg(state[0], "dest"), destinationCodeArg(state[1], "dest_type"));
            }));

    py::class_<PyEnvelo> envelope(
        m, "Envelo",
        "A client-library message: routing headers, and a body read and written as raw bytes, JSON or "
        "MessagePack. One message may be shared between threads.");
    envelope
        // A message without headers skips the keyword dispatch: the common
        // case of a loop making messages.
        .def(py::init<>(), "Envelo(): a new message without headers.")
        .def(py::init(&newEnvelo),
             "Envelo(**headers): a new message; each keyword sets the property of that name, in the order dest, "
             "reply2, delivery_mode, cos, elide, is_reply, correlation_id, body/json/msgpack (at most one), "
             "content_type, with that property's errors. MemoryError when the client library cannot allocate "
             "a message.")
        .def("__repr__", &envelopeRepr, "One line: <envelo.Envelo dest=... content_type=... body=N B>.")
        .def("__str__", &PyEnvelo::dump, "The client library's readable dump of the message.")
        .def_property("dest", &PyEnvelo::getDestination, &setDest,
                      "The destination, a copy as a Destination; ValueError when the library refuses one.")
        .def_property("reply2", &PyEnvelo::getReplyToDestination, &setReply2,
                      "The reply-to destination, a copy as a Destination; ValueError when the library refuses one.")
        .def_property("is_reply", &PyEnvelo::isReply, &setIsReply, "Whether the message is a reply, a bool. The library's operation returns the flag alone, so a "
                      "failure to read it cannot be detected: it reads as False.")
        .def_property_readonly("is_request", &PyEnvelo::isRequest,
                               "Read-only: the message has a reply-to destination and is not a reply.")
        .def_property_readonly("is_p2p", &PyEnvelo::isP2P,
                               "Read-only: the destination name begins with \"#P2P\" (point to point).")
        .def_property(
            "delivery_mode", [](PyEnvelo& e) { return enumOrInt(e.getDeliveryMode()); }, &setDeliveryMode,
            "The delivery mode, a DeliveryMode (an int for a received code with no member).")
        .def_property(
            "content_type", &PyEnvelo::getContentType, &setContentType,
            "The body's format, a str: the user property \"ct\", else the HTTP content type; TypeError unless "
            "str or bytes, ValueError for a NUL character or text that is not UTF-8.")
        .def_property(
            "correlation_id", &PyEnvelo::getCorrlationId, &setCorrelationId,
            "The correlation id that ties a reply to its request, a str (\"\" when the message has none); "
            "TypeError unless str or bytes, ValueError for a NUL character or text that is not UTF-8.")
        .def_property_readonly(
            "user_properties", &PyEnvelo::getUserProperties,
            "Read-only: the user properties as a new dict, without \"ct\" (content_type's); a field under a "
            "name that begins with \"bytes\" reads as bytes.")
        .def("update_user_properties", &PyEnvelo::updateUserProperties, py::arg("mapping"),
             "Adds the names of a mapping (any collections.abc.Mapping) to the user properties or replaces "
             "their values: str, int, float and bool values (a bool reads back as an int), bytes only under "
             "names that begin with \"bytes\". TypeError for anything else; ValueError for any other value, a "
             "NUL, or the name \"ct\", before anything changes, and when the client library refuses a name "
             "(names new to the message written before it stay, and the error names them).")
        .def_property("elide", &PyEnvelo::isElidingEligible, &setElide,
                      "Whether the message is eligible for eliding, a bool. The library's operation returns the flag "
                      "alone, so a failure to read it cannot be detected: it reads as False.")
        .def_property("cos", &PyEnvelo::getCOS, &setCos,
                      "The class of service, an int counted from 1 (1 to 3); ValueError outside 1 to 3.")
        .def_property("json", &PyEnvelo::getJsonBody, &setJson,
                      "The body as a JSON document, a dict (orjson; a document that is not an object is given to "
                      "dict()); writing sets content_type to \"json\".")
        .def_property("msgpack", &PyEnvelo::getMsgpackBody, &setMsgpack,
                      "The body as a MessagePack document, a dict (msgpack; an array or string comes back under "
                      "\"content\"); writing sets content_type to \"msgpack\"; ValueError for a key that is not "
                      "str or bytes, which could not be read back.")
        .def_property("body", &PyEnvelo::getBinaryAttachment, &setBody,
                      "The raw body, bytes (any bytes-like object on writing, copied once); "
                      "OverflowError beyond 4294967295 bytes.")
        .def("to_dict", &PyEnvelo::to_dict,
             "The whole body as one dict, by destination and content type: a destination that begins with "
             "\"#LOG\" gives {\"LOG\": body}; \"bytes/json\" parses the map's \"bytes\" field as JSON; \"\" and "
             "\"sdt\" read a structured-data map (a \"bytes\" field, if any, parsed as JSON); \"json\", "
             "\"application/json\" and \"msgpack\" decode the body; any other content type gives {}.")
        .def(
            "from_dict",
            [](PyEnvelo& e, py::handle d, py::handle contentType) {
                e.from_dict(dictArg(d, "d"), textArg(contentType, "content_type"));
            },
            py::arg("d"), py::arg("content_type"),
            "Encodes d as the body in the layout content_type names and records it: \"json\" and "
            "\"application/json\" as JSON text, \"msgpack\", \"bytes/json\" as a map of one field holding "
            "JSON text, \"\" and \"sdt\" as a structured-data map. ValueError for another content type or a "
            "value the layout cannot hold; a failure leaves the message as it was.");
    nameProperties(envelope);

    m.attr("_C_API") = capiCapsule();
    addNativePaths(m);

    routeCoreLogToPython();
}
