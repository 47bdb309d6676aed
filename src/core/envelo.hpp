// envelo.hpp: the message core. One Envelo owns one client-library message
// and gives typed access to its headers, its bodies and its metadata.
// No Python here: everything may run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "body_codec.hpp"
#include "library_calls.hpp"
#include "solclient.h"

class LibraryFailure;  // library_calls.hpp

// Delivery modes, with the client library's own codes.
enum DeliveryMode : uint32_t {
    Direct = SOLCLIENT_DELIVERY_MODE_DIRECT,
    Persistent = SOLCLIENT_DELIVERY_MODE_PERSISTENT,
    NonPersistent = SOLCLIENT_DELIVERY_MODE_NONPERSISTENT,
};

// The most bytes a body holds: the library counts lengths in 32 bits.
inline constexpr uint64_t maxBodyBytes = 4294967295U;
// Whether a body of length bytes fits; the body setters refuse one that does not.
constexpr bool bodyFits(uint64_t length) { return length <= maxBodyBytes; }

// A destination: name and type.
class Destination {
public:
    Destination(const std::string& dest, solClient_destinationType dest_type);
    explicit Destination(solClient_destination_t d);  // d.dest must be NUL-terminated

    // A library record pointing at this object's name: valid while it lives unchanged.
    solClient_destination_t to_solClient_destination_t() const;

    std::string dest;
    solClient_destinationType dest_type;
};

// A non-owning view of a message's attachment: valid until the next change
// to the message (any setter, a content type or user property included).
class Bytes {
public:
    Bytes() = default;
    Bytes(const uint8_t* d, uint32_t n) : data(d), size(n) {}

    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// One message. Not thread-safe, and it keeps no lock: native code must not
// use one Envelo (nor the raw handle from ptr()) from two threads at once
// without a guard of its own. The Python wrapper PyEnvelo has one.
class Envelo {
public:
    // The size a user-property map is created with, by the core and the
    // module alike: a library may take it as a capacity.
    static constexpr uint32_t userPropertyMapSize = 64;

    // Allocates a new message; on failure logs one error record and holds none.
    Envelo();
    // Allocates a new message; on failure logs one error record and throws
    // LibraryAllocationFailure with the library's text, read before the log record
    // (whose handlers may make library calls of their own).
    static Envelo allocate();
    // Adopts a message handle: this Envelo frees it, the caller must not.
    explicit Envelo(void* messageHandle);
    // A complete outgoing message: body by content type (the name the JSON or
    // MessagePack setter records, content_types.hpp), topic destination,
    // delivery mode and eliding flag. The message is freed if encoding the
    // body throws.
    Envelo(const std::string& destination, const nlohmann::json& body, const std::string& contentType,
           bool elide, DeliveryMode mode);
    Envelo(Envelo&& other) noexcept;
    // Frees what this Envelo held (as its destructor does), then takes over
    // other's handles; other is left owning nothing.
    Envelo& operator=(Envelo&& other) noexcept;
    Envelo(const Envelo&) = delete;
    Envelo& operator=(const Envelo&) = delete;
    // Closes the attachment map first, then frees the message.
    ~Envelo();

    // The message handle, still owned by this Envelo.
    void* ptr();
    // The library's text description of the message; LibraryFailure when
    // the library fails to give one.
    std::string dump();

    // Headers. Setters return the library's return code unchanged; getters
    // yield empty values when the library reports no such item, and throw
    // LibraryFailure (library_calls.hpp) with its text on any other failure,
    // as do the content-type and body getters and dump(). isReply and
    // isElidingEligible cannot tell a failure: their operations return the
    // flag alone (false for a handle the library refuses).
    solClient_returnCode_t setDestination(const Destination& d);
    solClient_returnCode_t setDestination(solClient_destination_t d);
    Destination getDestination() const;
    solClient_returnCode_t setReplyToDestination(const Destination& d);
    Destination getReplyToDestination();
    solClient_returnCode_t setDeliveryMode(DeliveryMode mode);
    DeliveryMode getDeliveryMode();
    solClient_returnCode_t setElidingEligible(bool elide);
    bool isElidingEligible();
    solClient_returnCode_t setDeliveryToOne(bool toOne);
    // Class of service counted from 1 (the library counts from 0).
    solClient_returnCode_t setCOS(uint32_t cos);
    uint32_t getCOS();
    solClient_returnCode_t setCorrlationId(const std::string& id);
    std::string getCorrlationId();
    solClient_returnCode_t setAsReply(bool reply);
    bool isReply();
    // Carries a reply-to destination and is not itself a reply.
    bool isRequest();
    // The destination name begins with "#P2P".
    bool isP2P();

    // Content type: the user property "ct", else the HTTP content type. The
    // setter adds nothing when "ct" already reads contentType, and returns
    // SOLCLIENT_FAIL when after its add the library still answers another
    // value (a library that appends and reads the first of two fields).
    solClient_returnCode_t setContentType(const std::string& contentType);
    std::string getContentType();
    // String metadata in the user-property map.
    solClient_returnCode_t addMetaData(const std::string& name, const std::string& value);
    std::string getMetaData(const std::string& name);

    // JSON text body ("ct" names BodyLayout::JsonText, content_types.hpp);
    // the getter decodes when the content type names that layout and returns
    // null otherwise. The body is read and written by the codec of
    // body_codec.hpp: the getter throws its parse errors. The setter refuses a
    // value nested deeper than maxBodyNesting with its out_of_range error
    // before the message changes, and returns setContentType's refusal with
    // the attachment as it was; a string that is not UTF-8 throws its
    // type_error after "ct" is set, the attachment as it was.
    solClient_returnCode_t setJsonBody(const nlohmann::json& body);
    nlohmann::json getJsonBody();
    // MessagePack body ("ct" names BodyLayout::Msgpack); null unless the
    // content type names that layout. Read and written by the same codec,
    // with the same errors.
    solClient_returnCode_t setMsgpackBody(const nlohmann::json& body);
    nlohmann::json getMsgpackBody();

    // Raw attachment. The setters leave the content type alone. A length
    // that bodyFits refuses stores nothing and returns SOLCLIENT_FAIL without
    // asking the library (its last-error text does not describe it).
    solClient_returnCode_t setBinaryAttachment(const std::string& data);
    solClient_returnCode_t setBinaryAttachment(const void* data, uint64_t length);
    Bytes getBinaryAttachment();
    std::string getBinaryAttachmentString();
    std::vector<uint8_t> getBinaryAttachmentVector();

    // Structured-data map body. The map is built in the caller's buffer,
    // which must stay valid until this Envelo is destroyed.
    solClient_returnCode_t createContainerMap(char* buffer, uint64_t size);
    solClient_returnCode_t addContainerString(char* buffer, uint64_t size, const std::string& name,
                                              const std::string& value);
    // Makes the map the message's attachment (the library copies it).
    solClient_returnCode_t attachmentContainerMap();
    // Opens the message's map attachment; this Envelo keeps and closes it. A
    // handle it returned may be read until the next change to the message,
    // and is closed by the next call.
    // Null when the message has no map body (any more): the next read sees
    // the message as it is now. A map still being built with
    // createContainerMap/addContainerString is returned as it is instead.
    solClient_opaqueContainer_pt getBinaryAttachmentMap();
    // The same, LibraryFailure when the library refuses to open the body as
    // a map (not a map, or no handle to give): never read as "no map".
    solClient_opaqueContainer_pt readBinaryAttachmentMap();
    // Replaces the body with a fresh map holding one string field, built in
    // memory this Envelo owns: sized for the value, and grown while the
    // library refuses the map (growAndRetry of library_calls.hpp), after
    // which the code of its last refusal is returned. Any map held before is
    // closed first.
    // The value is a C string: it ends at its first NUL.
    solClient_returnCode_t setStringMapBody(const std::string& name, const char* value);
    solClient_returnCode_t setStringMapBody(const std::string& name, const std::string& value);
    // The same, a refusal thrown as LibraryFailure with the library's text
    // as it was right after the failing call.
    void writeStringMapBody(const std::string& name, const char* value);

private:
    solClient_opaqueContainer_pt openBinaryAttachmentMap(std::optional<LibraryFailure>* refused);

    solClient_opaqueMsg_pt messageHandle = nullptr;
    ContainerHandle attachmentMap;
    // attachmentMap was made by createContainerMap and not attached yet.
    bool attachmentMapBuilding = false;
    // Memory of a map built by setStringMapBody: released after the map is
    // closed, or used again by the next one that fits in it.
    struct MapMemory {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    MapMemory ownedMapMemory;
};

// The "ct" property on a bare message handle. getMetaContentType points
// contentType into the message (no copy, no HTTP fallback), valid until the
// next change to the message.
solClient_returnCode_t setMetaContentType(solClient_opaqueMsg_pt msg, const char* contentType);
solClient_returnCode_t getMetaContentType(solClient_opaqueMsg_pt msg, const char** contentType);
