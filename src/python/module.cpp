// module.cpp: the module envelo. Registers, in this order, the docstring and
// version, the exceptions DecodeError and EncodeError, the enums
// DestinationType and DeliveryMode (members exported into the module), the
// class Destination and the message class Envelo, then the
// C API for other extension modules (the capsule _C_API, get_include() and
// get_cmake_dir()), then routes the core's log records to Python's logging.
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "body_formats.hpp"
#include "capi_capsule.hpp"
#include "codec_errors.hpp"
#include "destination_type.hpp"
#include "header_properties.hpp"
#include "message_state.hpp"
#include "message_type.hpp"
#include "native_paths.hpp"
#include "property_args.hpp"
#include "pyenvelo.hpp"
#include "python_errors.hpp"
#include "python_log_sink.hpp"

namespace py = pybind11;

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

    // The classes, types of the module's own (destination_type.hpp,
    // message_type.hpp).
    m.attr("Destination") = makeDestinationType();
    m.attr("Envelo") = makeMessageType();
    // The classes name their module by the module's own name object, as the
    // enums do: a pickle then writes the name once, as it always did.
    m.attr("Destination").attr("__module__") = m.attr("__name__");
    m.attr("Envelo").attr("__module__") = m.attr("__name__");
    m.def(
        "_restore_message",
        [](py::handle version, py::handle state) {
            if (!PyLong_Check(version.ptr()) || PyBool_Check(version.ptr()) ||
                !py::int_(kMessageStateVersion).equal(version)) {
                throw py::value_error("an envelo.Envelo pickle of format version " + py::repr(version).cast<std::string>() +
                                      ": this release reads version " + std::to_string(kMessageStateVersion));
            }
            return messageObject(PyEnvelo::fromState(stateFromPython(state)));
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
