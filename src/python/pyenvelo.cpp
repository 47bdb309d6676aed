// pyenvelo.cpp: PyEnvelo's constructors and the members native code calls;
// each takes the message's lock and forwards to the held Envelo. The header
// properties are rows of header_properties.cpp.
#include "pyenvelo.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "library_calls.hpp"
#include "message_type.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

namespace {

void* requireHandle(void* messageHandle) {
    if (messageHandle == nullptr) throw py::value_error("a null message handle cannot be adopted");
    return messageHandle;
}

// The message handles that live messages own and that native code may
// hold: those adopted, and those handed out by PyEnvelo::ptr(). A handle
// adopted twice would be freed twice, and the second owner would read a
// message the allocator gave to another. (A handle once freed cannot be
// told from a new one: the library may hand out the same address again.)
// One set for every module built with this code (the companion test module
// too): kept in pybind11's data shared between modules, found once.
class OwnedHandles {
public:
    static OwnedHandles& process() {
        static OwnedHandles& owned = py::get_or_create_shared_data<OwnedHandles>("envelo.owned_message_handles");
        return owned;
    }
    // Enters handle; false when it is in the set already.
    bool claim(void* handle) {
        const std::lock_guard<std::mutex> guard(mutex);
        return handles.insert(handle).second;
    }
    void release(void* handle) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        handles.erase(handle);
    }

private:
    std::mutex mutex;
    std::unordered_set<void*> handles;
};

// A claim on a handle for an adoption: ValueError when a live message owns
// it; given back unless kept, should the adoption fail.
class Claim {
public:
    explicit Claim(void* handle) : handle(requireHandle(handle)) {
        if (!OwnedHandles::process().claim(handle)) {
            throw py::value_error("the message handle is owned by a live envelo.Envelo already: a handle can be "
                                  "adopted once");
        }
    }
    ~Claim() {
        if (handle != nullptr) OwnedHandles::process().release(handle);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    void* keep() noexcept { return std::exchange(handle, nullptr); }

private:
    void* handle;
};

}  // namespace

// MemoryError when the library cannot allocate one: Python gets no
// message-less object.
PyEnvelo::PyEnvelo() : envelo(Envelo::allocate()) {}

PyEnvelo::PyEnvelo(void* messageHandle) : envelo(nullptr) {
    Claim claim(messageHandle);
    envelo = Envelo(messageHandle);
    claimed = claim.keep() != nullptr;
}

PyEnvelo::PyEnvelo(std::string destination, const nlohmann::json& body, std::string contentType)
    : envelo(destination, body, contentType, false, Direct) {}
PyEnvelo::PyEnvelo(Envelo& other) : envelo(std::move(other)) {}

PyEnvelo::PyEnvelo(PyEnvelo&& other) noexcept
    : lock(std::move(other.lock)), exports(std::exchange(other.exports, 0)), claimed(std::exchange(other.claimed, false)), envelo(std::move(other.envelo)) {}

// The handle leaves the set before the message frees it.
PyEnvelo::~PyEnvelo() {
    if (claimed) OwnedHandles::process().release(envelo.ptr());
}

py::object PyEnvelo::adopt(void* messageHandle) {
    Claim claim(messageHandle);
    Envelo none(nullptr);
    py::object message = messageObject(PyEnvelo(none));
    PyEnvelo& adopted = heldMessage(message.ptr());
    // The message object exists: nothing below can fail.
    adopted.envelo = Envelo(messageHandle);
    adopted.claimed = claim.keep() != nullptr;
    return message;
}

void* PyEnvelo::ptr() {
    void* handle = envelo.ptr();
    if (handle != nullptr && !claimed) {
        OwnedHandles::process().claim(handle);
        claimed = true;
    }
    return handle;
}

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
    requireWritable();
    return envelo.setCorrlationId(id);
}

solClient_returnCode_t PyEnvelo::setDeliveryToOne(bool toOne) {
    MessageLock::Hold hold(lock);
    requireWritable();
    return envelo.setDeliveryToOne(toOne);
}

// As bytearray refuses a resize while exported: a client library may move
// the body's storage on any change to the message, headers included.
void PyEnvelo::requireWritable() const {
    if (exports != 0) {
        throw py::buffer_error("cannot modify an envelo.Envelo while its body is exported (release the "
                               "memoryview of it first)");
    }
}

PyEnvelo::BodyExport PyEnvelo::exportBody() {
    static const unsigned char none = 0;  // where an empty view points
    MessageLock::Hold hold(lock);
    const Bytes body = envelo.getBinaryAttachment();
    if (exports == std::numeric_limits<std::uint32_t>::max()) throw py::buffer_error("too many views of one body");
    ++exports;
    return BodyExport{body.data != nullptr ? body.data : &none, static_cast<Py_ssize_t>(body.size)};
}

void PyEnvelo::releaseBody() noexcept {
    if (exports > 0) --exports;
}
