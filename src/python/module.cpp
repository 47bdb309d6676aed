// module.cpp: the module envelo. Registers, in this order, the docstring,
// the enums DestinationType and DeliveryMode (members exported into the
// module), the class Destination and the message class Envelo.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pyenvelo.hpp"

namespace py = pybind11;

PYBIND11_MODULE(envelo, m) {
    m.doc() = "\n\n  ";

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

    py::class_<Destination>(m, "Destination")
        .def(py::init<const std::string&, solClient_destinationType>(), py::arg("dest"),
             py::arg("dest_type") = SOLCLIENT_TOPIC_DESTINATION)
        .def_readwrite("dest_type", &Destination::dest_type)
        .def_readwrite("dest", &Destination::dest);

    py::class_<PyEnvelo>(m, "Envelo")
        .def(py::init<>())
        .def("__repr__", &PyEnvelo::dump)
        .def_property("dest", &PyEnvelo::getDestination, &PyEnvelo::setDestination)
        .def_property("reply2", &PyEnvelo::getReplyToDestination, &PyEnvelo::setReplyToDestination)
        .def_property("is_reply", &PyEnvelo::isReply, &PyEnvelo::setAsReply)
        .def_property_readonly("is_request", &PyEnvelo::isRequest)
        .def_property_readonly("is_p2p", &PyEnvelo::isP2P)
        .def_property("delivery_mode", &PyEnvelo::getDeliveryMode, &PyEnvelo::setDeliveryMode)
        .def_property("content_type", &PyEnvelo::getContentType, &PyEnvelo::setContentType)
        .def_property("elide", &PyEnvelo::isElidingEligible, &PyEnvelo::setElidingEligible)
        .def_property("cos", &PyEnvelo::getCOS, &PyEnvelo::setCOS)
        .def_property("json", &PyEnvelo::getJsonBody, &PyEnvelo::setJsonBody)
        .def_property("msgpack", &PyEnvelo::getMsgpackBody, &PyEnvelo::setMsgpackBody)
        .def_property("body", &PyEnvelo::getBinaryAttachment, &PyEnvelo::setBinaryAttachment);
}
