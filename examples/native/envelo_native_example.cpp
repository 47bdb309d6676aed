// envelo_native_example.cpp: native code that holds envelo's classes from a
// module of its own. It makes messages with PyEnvelo, fills and reads their
// bodies with from_dict and to_dict, and hands them to Python as envelo.Envelo.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "pyenvelo.hpp"

namespace py = pybind11;

PYBIND11_MODULE(envelo_native_example, m) {
    m.doc() = "Native code built against the installed envelo package.";
    // envelo registers the Python class of PyEnvelo: import it before any is returned.
    py::module_::import("envelo");

    m.def(
        "make_message",
        [](py::dict body, std::string contentType, std::string topic) {
            auto message = std::make_unique<PyEnvelo>();
            message->setDestination(Destination(topic, SOLCLIENT_TOPIC_DESTINATION));
            message->from_dict(body, contentType);
            return message;  // Python owns it from here, as an envelo.Envelo
        },
        py::arg("body"), py::arg("content_type"), py::arg("topic") = "orders/new",
        "A new envelo.Envelo on a topic, its body encoded from body as content_type says.");

    m.def(
        "export_message", [](PyEnvelo& message) { return message.to_dict(); }, py::arg("message"),
        "The whole body of an envelo.Envelo as one dict.");
}
