// pyenvelo.cpp: PyEnvelo's constructors and the members native code calls;
// each takes the message's lock and forwards to the held Envelo. The header
// properties are rows of header_properties.cpp.
#include "pyenvelo.hpp"

#include <memory>
#include <utility>

#include "library_calls.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

namespace {

void* requireHandle(void* messageHandle) {
    if (messageHandle == nullptr) throw py::value_error("a null message handle cannot be adopted");
    return messageHandle;
}

}  // namespace

// MemoryError when the library cannot allocate one: Python gets no
// message-less object.
PyEnvelo::PyEnvelo() : envelo(Envelo::allocate()) {}
PyEnvelo::PyEnvelo(void* messageHandle) : envelo(requireHandle(messageHandle)) {}

PyEnvelo::PyEnvelo(std::string destination, const nlohmann::json& body, std::string contentType)
    : envelo(destination, body, contentType, false, Direct) {}
PyEnvelo::PyEnvelo(Envelo& other) : envelo(std::move(other)) {}

py::object PyEnvelo::adopt(void* messageHandle) {
    requireHandle(messageHandle);
    Envelo none(nullptr);
    auto wrapper = std::make_unique<PyEnvelo>(none);
    PyEnvelo& adopted = *wrapper;
    py::object message = py::cast(std::move(wrapper));
    // The message object exists: nothing below can fail.
    adopted.envelo = Envelo(messageHandle);
    return message;
}

void* PyEnvelo::ptr() { return envelo.ptr(); }

PyEnvelo::Summary PyEnvelo::summary() {
    MessageLock::Hold hold(lock);
    return Summary{envelo.getDestination(), envelo.getContentType(), envelo.getBinaryAttachment().size};
}

std::string PyEnvelo::dump() {
    MessageLock::Hold hold(lock);
    return envelo.dump();
}

std::string PyEnvelo::getCorrlationId() {
    MessageLock::Hold hold(lock);
    return envelo.getCorrlationId();
}

solClient_returnCode_t PyEnvelo::setCorrlationId(std::string id) {
    MessageLock::Hold hold(lock);
    return envelo.setCorrlationId(id);
}

solClient_returnCode_t PyEnvelo::setDeliveryToOne(bool toOne) {
    MessageLock::Hold hold(lock);
    return envelo.setDeliveryToOne(toOne);
}
