// pyenvelo.hpp: PyEnvelo, the class behind the Python message class
// "Envelo". It holds one core Envelo and forwards to it; the body members
// convert between Python objects and bytes with orjson and msgpack.
//
// Native code that holds a PyEnvelo (the companion module _envelo_testing is
// a worked example; message_type.hpp finds the one an envelo.Envelo holds,
// and wraps a new one) may also use the members that are not bound to Python:
// the constructors from a raw handle or an Envelo, ptr(), the correlation id,
// deliver-to-one, to_dict() and from_dict().
//
// It is the interface for code compiled into the module's own build (the
// module, the companion); other extension modules use the C API of
// include/envelo/capi.h instead, which the module serves with these members.
//
// Threads: call every member, the constructors included, with the interpreter
// lock held. Every member but ptr() and messageLock() takes the message's own
// lock (the rules are in message_lock.hpp), so Python threads may share one
// message; a member that finds the message busy waits with the interpreter
// lock given up. ptr() hands out the raw handle unguarded: whoever uses it
// holds messageLock() meanwhile.
//
// Errors: a header or content-type value that the client library refuses
// raises ValueError with the library's text (the message keeps its previous
// value); a name holding a NUL character raises ValueError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "content_types.hpp"
#include "envelo.hpp"
#include "message_lock.hpp"

class ContainerBuffer;  // a map built in memory of the module's own (map2dict_internal.hpp)
struct MessageState;    // what a copy carries (message_state.hpp)

class PyEnvelo {
public:
    // A new client-library message; MemoryError when the library cannot
    // allocate one.
    PyEnvelo();
    // Adopts a raw message handle: this wrapper frees it. ValueError for a
    // null handle, or one that a live message owns already (two owners
    // would each free it).
    explicit PyEnvelo(void* messageHandle);
    // A new envelo.Envelo that adopts the handle. Everything that can fail
    // (ValueError as above, MemoryError) happens before it takes the handle,
    // which then stays the caller's.
    static pybind11::object adopt(void* messageHandle);
    // A complete outgoing message (eliding off, delivery mode Direct).
    PyEnvelo(std::string destination, const nlohmann::json& body, std::string contentType);
    // Takes over the given message's handles; it is left owning nothing.
    explicit PyEnvelo(Envelo& other);
    // Moves the message; the source must not be in use by another thread.
    PyEnvelo(PyEnvelo&& other) noexcept;
    PyEnvelo(const PyEnvelo&) = delete;
    PyEnvelo& operator=(const PyEnvelo&) = delete;
    PyEnvelo& operator=(PyEnvelo&&) = delete;
    ~PyEnvelo();

    // The headers that identify a message, read at once (for its repr).
    struct Summary {
        Destination dest;
        std::string contentType;
        std::uint32_t bodySize;
    };
    Summary summary();

    // What a copy carries (message_state.hpp), read under the lock at once;
    // ValueError naming a user property or map field of a type the
    // interface cannot add, RuntimeError when a read fails.
    MessageState state();
    // A new message holding state; ValueError with the library's text when
    // it refuses a value (nothing is left of the new message then).
    static PyEnvelo fromState(const MessageState& state);

    // The raw handle, still owned by this wrapper (and known as owned from
    // then on, so that it cannot be adopted a second time).
    void* ptr();
    // The message's lock, the one every member takes: native code that works
    // on ptr() holds it (MessageLock::Hold) to keep Python threads off the
    // message, and calls no member of this message meanwhile.
    MessageLock& messageLock() { return lock; }
    std::string dump();

    // Runs f(message) under the message's lock and returns its result: the
    // header properties (header_properties.hpp) reach the core through it.
    // f runs no Python code that could touch this message.
    template <typename F>
    decltype(auto) withMessage(F&& f) {
        MessageLock::Hold hold(lock);
        return std::forward<F>(f)(envelo);
    }
    // The same for a change: BufferError, before f runs, while the body is
    // exported.
    template <typename F>
    decltype(auto) changeMessage(F&& f) {
        MessageLock::Hold hold(lock);
        requireWritable();
        return std::forward<F>(f)(envelo);
    }

    // The body exported by the buffer protocol (body_view.cpp): where the
    // library keeps it and its length, valid until the message changes,
    // which it cannot while exported. Each export is counted until
    // releaseBody; meanwhile every member that changes the message raises
    // BufferError. Both are called with the interpreter lock held, which
    // guards the count; exportBody also under the message's lock, so a
    // writer that waited for the lock sees the export.
    struct BodyExport {
        const void* data;
        Py_ssize_t size;
    };
    BodyExport exportBody();
    void releaseBody() noexcept;

    std::string getCorrlationId();
    solClient_returnCode_t setCorrlationId(std::string id);
    solClient_returnCode_t setDeliveryToOne(bool toOne);

    // The user properties as a new dict, without "ct" (content_type's).
    pybind11::dict getUserProperties();
    // Adds the mapping's names or replaces their values: str, int (64 bits),
    // float and bool values, bytes only under names that begin with "bytes".
    // ValueError for anything else, a NUL, or the name "ct", before anything
    // changes; TypeError for an argument that is not a mapping. A value the
    // message holds already is not written again; each one written is read
    // back, and ValueError names the first that the library refuses or does
    // not answer back (those written before it stay).
    void updateUserProperties(pybind11::handle mapping);

    // Body properties.
    std::string getContentType();
    void setContentType(std::string value);
    pybind11::bytes getBinaryAttachment();
    // Any bytes-like object (bytes, bytearray, a contiguous memoryview),
    // copied once into the message; TypeError for anything else.
    void setBinaryAttachment(pybind11::handle value);
    pybind11::dict getJsonBody();
    void setJsonBody(pybind11::dict value);
    pybind11::dict getMsgpackBody();
    void setMsgpackBody(pybind11::dict value);

    // The whole body as one dict, decoded by content type and destination;
    // DecodeError (codec_errors.hpp) for a body it cannot decode. Call with the interpreter lock held; it is released around large library work.
    pybind11::dict to_dict();
    // Encodes d as the body in the layout ct names (content_types.hpp) and
    // records ct; EncodeError (codec_errors.hpp) for a content type it
    // cannot encode or a value the layout cannot hold. The serialiser runs
    // first, without the message's lock; then the body, then the content
    // type: any failure leaves content type and body as they were, but for a
    // content type refused after the body (the new body stays, the error
    // says so). Returns null always: the message owns any memory it builds.
    char* from_dict(pybind11::dict d, std::string ct);

private:
    // BufferError while the body is exported; the caller holds the
    // message's lock, and calls it before changing anything.
    void requireWritable() const;
    // The body as a new bytes object; the caller holds the message's lock.
    pybind11::bytes bodyBytes();
    // Stores a copy of size bytes as the body, ValueError when the library
    // refuses it; the caller holds the message's lock.
    void writeBody(const void* data, uint64_t size);
    // Encodes value in layout (body_formats.hpp) and stores it as the body
    // under the layout's content type; takes the message's lock.
    void setEncodedBody(BodyLayout layout, pybind11::dict value);
    // Records the content type of the body just written (the caller holds
    // the message's lock): ValueError when it is refused, saying that the new
    // body stays, the content type as ContentTypeWrite leaves it.
    void writeContentTypeAfterBody(std::string_view contentType);

    // Writes the content type, under the message's lock: nothing when the
    // message already has it; ValueError when the library refuses it, fails
    // a read of it, or still answers another value after the write (the
    // previous one put back first: "" when the message had none, a name once
    // added cannot be removed). Unless keep() is called, the previous one is
    // put back.
    class ContentTypeWrite {
    public:
        ContentTypeWrite(Envelo& envelo, std::string_view contentType);
        ~ContentTypeWrite();
        ContentTypeWrite(const ContentTypeWrite&) = delete;
        ContentTypeWrite& operator=(const ContentTypeWrite&) = delete;
        void keep() { kept = true; }

    private:
        std::string restore() noexcept;

        Envelo& envelo;
        std::optional<std::string> previous;  // the "ct" property before, if any
        bool changed = false;
        bool kept = false;
    };
    // Fills result from the message's map body, or sets document to the text
    // of its "bytes" field (which the caller parses as JSON after letting the
    // lock go): always, or only when there is one. The caller holds the
    // message's lock.
    void exportMap(pybind11::dict& result, pybind11::object& document, bool alwaysParse);
    // Writes the body from_dict encoded (the map when there is one, else the
    // serialiser's bytes); ValueError when the library refuses it. The
    // caller holds the message's lock.
    void writeBodyOf(BodyLayout layout, const pybind11::dict& d, ContainerBuffer* map,
                     const pybind11::bytes& encoded);

    MessageLock lock;
    // Views of the body alive (exportBody); changed and read with the
    // interpreter lock held.
    std::uint32_t exports = 0;
    // Whether the message's handle is in the process's set of owned handles
    // (adopted, or handed out by ptr()); taken out when the wrapper goes.
    // Beside the lock, in the padding before the message.
    bool claimed = false;
    Envelo envelo;
};

// The run-time packages' callables that encode and decode bodies (msgpack's
// Packer class builds the encoder).
enum class CodecCallable { JsonLoads, JsonDumps, MsgpackLoads, MsgpackPacker };
// The callable, imported on first use and cached for the process. The
// returned handle is borrowed.
pybind11::handle codecCallable(CodecCallable which);
