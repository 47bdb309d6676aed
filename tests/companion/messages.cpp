// messages.cpp: messages with map bodies built from field tuples or from an
// encoding, their fields read back, and PyEnvelo's native members called as
// native code calls them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "attachment_map.hpp"
#include "companion.hpp"
#include "fields.hpp"
#include "library_calls.hpp"
#include "pyenvelo.hpp"
#include "solclient_testing.h"

namespace py = pybind11;

namespace {

py::object mapMessage(const py::list& fields, const std::string& dest, const py::object& ct) {
    solClient_opaqueMsg_pt raw = nullptr;
    if (solClient_msg_alloc(&raw) != SOLCLIENT_OK) throw LibraryAllocationFailure("could not allocate a message");
    // The message is ours until PyEnvelo adopts it.
    auto freeMessage = [](solClient_opaqueMsg_pt m) { solClient_msg_free(&m); };
    std::unique_ptr<void, decltype(freeMessage)> msg(raw, freeMessage);

    if (!dest.empty()) {
        solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, dest.c_str()};
        throwOnFailure(solClient_msg_setDestination(msg.get(), &d, sizeof d),
                       [] { return std::string("could not set the destination"); });
    }
    if (!ct.is_none()) {
        const auto contentType = py::cast<std::string>(ct);
        throwOnFailure(setMetaContentType(msg.get(), contentType.c_str()),
                       [] { return std::string("could not set the content type"); });
    }
    const auto map = buildFields(true, fields);
    throwOnFailure(solClient_msg_setBinaryAttachmentContainer(msg.get(), map->get()),
                   [] { return std::string("could not attach the map"); });
    py::object wrapper = messageObject(PyEnvelo(msg.get()));  // adopts the handle
    msg.release();
    return wrapper;
}

py::list mapFields(py::handle message) {
    const AttachmentMap map(messageArg(message, "map_fields"));
    throwOnFailure(map.code(), [] { return std::string("the message has no map attachment"); });
    return readFields(map.get());
}

// The fields of the message's user-property map, every one of them (none
// when it has no map).
py::list userPropertyFields(py::handle message) {
    PyEnvelo& msg = messageArg(message, "user_property_fields");
    solClient_opaqueContainer_pt map = nullptr;
    if (solClient_msg_getUserPropertyMap(msg.ptr(), &map) != SOLCLIENT_OK || map == nullptr) {
        return py::list();
    }
    return readFields(map);
}

// The encoded bytes of the message's user-property map (empty when it has none).
py::bytes userPropertyEncoding(py::handle message) {
    PyEnvelo& msg = messageArg(message, "user_property_encoding");
    solClient_opaqueContainer_pt map = nullptr;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (solClient_msg_getUserPropertyMap(msg.ptr(), &map) != SOLCLIENT_OK || map == nullptr ||
        solClientTest_container_getEncoding(map, &bytes, &length) != SOLCLIENT_OK) {
        return py::bytes();
    }
    return py::bytes(reinterpret_cast<const char*>(bytes), length);
}

// Adds a user property of any field type, as a received message may carry
// one that no typed add of the interface writes.
void addUserPropertyField(py::handle message, const std::string& name, int32_t code, py::handle value) {
    PyEnvelo& msg = messageArg(message, "add_user_property_field");
    const FieldRecord record(code, value);
    solClient_opaqueContainer_pt map = nullptr;
    if (solClient_msg_getUserPropertyMap(msg.ptr(), &map) != SOLCLIENT_OK || map == nullptr) {
        throwOnFailure(solClient_msg_createUserPropertyMap(msg.ptr(), &map, Envelo::userPropertyMapSize),
                       [] { return std::string("could not create the user-property map"); });
    }
    throwOnFailure(solClientTest_container_addField(map, &record.field, name.c_str()),
                   [] { return std::string("could not add the user property"); });
}

// Where the library keeps the message's body (0 when it has none).
std::uintptr_t bodyAddress(py::handle message) {
    PyEnvelo& msg = messageArg(message, "body_address");
    void* data = nullptr;
    uint32_t size = 0;
    if (solClient_msg_getBinaryAttachmentPtr(msg.ptr(), &data, &size) != SOLCLIENT_OK) return 0;
    return reinterpret_cast<std::uintptr_t>(data);
}

// The address of the bytes an object's buffer protocol exports.
std::uintptr_t bufferAddress(py::handle object) {
    Py_buffer view;
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const auto address = reinterpret_cast<std::uintptr_t>(view.buf);
    PyBuffer_Release(&view);
    return address;
}

// A new envelo.Envelo whose map body is the given encoding, as if received.
py::object encodedMapMessage(const py::bytes& encoding) {
    py::object wrapper = messageObject(PyEnvelo());
    const std::string_view bytes = encoding;
    throwOnFailure(solClientTest_msg_setReceivedMapAttachment(heldMessage(wrapper.ptr()).ptr(), bytes.data(),
                                                              static_cast<uint32_t>(bytes.size())),
                   [] { return std::string("could not attach the map"); });
    return wrapper;
}

// Zeroed memory that no library takes for a message: every call on it
// fails. A block of its own for each message made on it, since a handle
// can be owned by one live message only; kept for the process.
void* notAMessage() {
    struct alignas(std::max_align_t) Block {
        unsigned char bytes[64] = {};
    };
    static std::deque<Block> blocks;
    return blocks.emplace_back().bytes;
}

}  // namespace

void registerMessages(py::module_& m) {
    m.def("refused_message", [] { return PyEnvelo::adopt(notAMessage()); },
          "A new envelo.Envelo over a handle that the library refuses: every operation on it fails.");
    m.def("map_message", &mapMessage, py::arg("fields"), py::arg("dest") = "", py::arg("ct") = py::none(),
          "A new envelo.Envelo whose body is a map of the given field tuples.");
    m.def("map_fields", &mapFields, py::arg("msg"),
          "The field tuples of a message's map body, in container order.");
    m.def("user_property_fields", &userPropertyFields, py::arg("msg"),
          "The raw fields of the message's user-property map, in map order, as tuples.");
    m.def("user_property_encoding", &userPropertyEncoding, py::arg("msg"),
          "The encoded bytes of the message's user-property map.");
    m.def("add_user_property_field", &addUserPropertyField, py::arg("msg"), py::arg("name"), py::arg("code"),
          py::arg("value"), "Adds a user property of any field type code (value as for a field tuple).");
    m.def("body_address", &bodyAddress, py::arg("msg"),
          "Where the client library keeps the message's body, as an int (0 for none).");
    m.def("buffer_address", &bufferAddress, py::arg("object"),
          "The address of the bytes that an object's buffer protocol exports.");
    m.def(
        "set_deliver_to_one", [](py::handle msg, bool toOne) { return messageArg(msg, "set_deliver_to_one").setDeliveryToOne(toOne); },
        py::arg("msg"), py::arg("to_one"), "PyEnvelo::setDeliveryToOne, as native code calls it.");
    m.def("encoded_map_message", &encodedMapMessage, py::arg("encoding"),
          "A new envelo.Envelo whose map body is the given encoded map (as received, unchecked).");
    m.def("to_dict", [](py::handle msg) { return messageArg(msg, "to_dict").to_dict(); }, py::arg("msg"));
    m.def(
        "from_dict",
        [](py::handle msg, const py::dict& d, const std::string& ct) { messageArg(msg, "from_dict").from_dict(d, ct); },
        py::arg("msg"), py::arg("d"), py::arg("ct"));
}
