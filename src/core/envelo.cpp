// envelo.cpp: the message core over the client library (see envelo.hpp).
#include "envelo.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "content_types.hpp"
#include "library_calls.hpp"

static_assert(maxBodyBytes == maxLibraryLength, "a body's length is one the library counts");

namespace {

// The one condition the core logs: a message the library could not allocate.
// Shared by both allocating constructors so the record looks the same.
void logAllocFailure() {
    spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, "Envelo"}, spdlog::level::err,
                                      "Envelo alloc failed, error: {}", lastErrorText());
}

// The user-property map is asked for on every call and never kept or closed:
// the message owns it.
constexpr const char* contentTypeKey = "ct";

// Adds one string to the message's user-property map: the first failing
// return code, else that of the add. The existing map is asked for first
// and one created only when the library says there is none: a library may
// create a new, empty map in place of the one a message has, or refuse a
// second, so a failed read is a failure, never "no map".
solClient_returnCode_t addUserProperty(solClient_opaqueMsg_pt msg, const char* name, const char* value) {
    solClient_opaqueContainer_pt map = nullptr;
    solClient_returnCode_t rc = solClient_msg_getUserPropertyMap(msg, &map);
    if (rc == SOLCLIENT_NOT_FOUND || (rc == SOLCLIENT_OK && map == nullptr)) {
        rc = solClient_msg_createUserPropertyMap(msg, &map, Envelo::userPropertyMapSize);
    }
    if (rc != SOLCLIENT_OK) {
        return rc;
    }
    return solClient_container_addString(map, value, name);
}

// Looks one string up in the message's user-property map; on 0 *value points
// into the message.
solClient_returnCode_t getUserProperty(solClient_opaqueMsg_pt msg, const char* name, const char** value) {
    solClient_opaqueContainer_pt map = nullptr;
    const solClient_returnCode_t rc = solClient_msg_getUserPropertyMap(msg, &map);
    if (rc != SOLCLIENT_OK) {
        return rc;
    }
    return solClient_container_getStringPtr(map, value, name);
}

// A read's code: success and "no such item" pass (the caller keeps its
// default for the latter); any other code is a failure, thrown as
// LibraryFailure with the library's text.
void requireRead(solClient_returnCode_t rc, const char* what) {
    if (rc != SOLCLIENT_OK && rc != SOLCLIENT_NOT_FOUND) {
        throw LibraryFailure(std::string("could not read ") + what, rc);
    }
}

// A record for the library to fill: an empty name and "no destination" when
// it reports nothing.
solClient_destination_t emptyDestinationRecord() {
    return solClient_destination_t{SOLCLIENT_NULL_DESTINATION, ""};
}

}  // namespace

// ---- Destination ----

Destination::Destination(const std::string& dest, solClient_destinationType dest_type)
    : dest(dest), dest_type(dest_type) {}

Destination::Destination(solClient_destination_t d)
    : dest(d.dest != nullptr ? d.dest : ""), dest_type(d.destType) {}

solClient_destination_t Destination::to_solClient_destination_t() const {
    return solClient_destination_t{dest_type, dest.c_str()};
}

// ---- lifecycle ----

Envelo::Envelo() {
    if (solClient_msg_alloc(&messageHandle) != SOLCLIENT_OK) {
        messageHandle = nullptr;
        logAllocFailure();
    }
}

Envelo::Envelo(void* handle) : messageHandle(handle) {}

Envelo Envelo::allocate() {
    Envelo message(nullptr);
    if (solClient_msg_alloc(&message.messageHandle) != SOLCLIENT_OK) {
        message.messageHandle = nullptr;
        LibraryAllocationFailure failure("could not allocate a message");
        logAllocFailure();
        throw failure;
    }
    return message;
}

// Delegates the allocation so that, should encoding the body throw, the
// destructor of the already constructed object frees the message.
Envelo::Envelo(const std::string& destination, const nlohmann::json& body, const std::string& contentType,
               bool elide, DeliveryMode mode)
    : Envelo() {
    if (messageHandle == nullptr) {
        return;
    }
    // Only the name each body's setter records selects it.
    if (contentType == contentTypeOf(BodyLayout::Msgpack)) {
        setMsgpackBody(body);
    } else if (contentType == contentTypeOf(BodyLayout::JsonText)) {
        setJsonBody(body);
    }
    setDestination(solClient_destination_t{SOLCLIENT_TOPIC_DESTINATION, destination.c_str()});
    setDeliveryMode(mode);
    setElidingEligible(elide);
}

Envelo::Envelo(Envelo&& other) noexcept
    : messageHandle(std::exchange(other.messageHandle, nullptr)),
      attachmentMap(std::move(other.attachmentMap)),
      attachmentMapBuilding(std::exchange(other.attachmentMapBuilding, false)),
      ownedMapMemory(std::move(other.ownedMapMemory)) {}

Envelo& Envelo::operator=(Envelo&& other) noexcept {
    if (this != &other) {
        Envelo previous(std::move(*this));  // freed at the end of this scope
        messageHandle = std::exchange(other.messageHandle, nullptr);
        attachmentMap = std::move(other.attachmentMap);
        attachmentMapBuilding = std::exchange(other.attachmentMapBuilding, false);
        ownedMapMemory = std::move(other.ownedMapMemory);
    }
    return *this;
}

Envelo::~Envelo() {
    // The map may live in memory of the message or of this object: close it first.
    attachmentMap.reset();
    if (messageHandle != nullptr) {
        solClient_msg_free(&messageHandle);
        messageHandle = nullptr;
    }
}

void* Envelo::ptr() { return messageHandle; }

std::string Envelo::dump() {
    std::array<char, 4096> buffer{};
    throwOnFailure(solClient_msg_dump(messageHandle, buffer.data(), buffer.size()),
                   [] { return "could not dump the message"; });
    // Only a NUL-terminated text is promised: what is not UTF-8 is shown escaped.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return shownLibraryText(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())));
}

// ---- headers ----

solClient_returnCode_t Envelo::setDestination(const Destination& d) {
    return setDestination(d.to_solClient_destination_t());
}

solClient_returnCode_t Envelo::setDestination(solClient_destination_t d) {
    return solClient_msg_setDestination(messageHandle, &d, sizeof d);
}

Destination Envelo::getDestination() const {
    solClient_destination_t d = emptyDestinationRecord();
    requireRead(solClient_msg_getDestination(messageHandle, &d, sizeof d), "the destination");
    return Destination(d);
}

solClient_returnCode_t Envelo::setReplyToDestination(const Destination& d) {
    const solClient_destination_t record = d.to_solClient_destination_t();
    return solClient_msg_setReplyTo(messageHandle, &record, sizeof record);
}

Destination Envelo::getReplyToDestination() {
    solClient_destination_t d = emptyDestinationRecord();
    requireRead(solClient_msg_getReplyTo(messageHandle, &d, sizeof d), "the reply-to destination");
    return Destination(d);
}

solClient_returnCode_t Envelo::setDeliveryMode(DeliveryMode mode) {
    return solClient_msg_setDeliveryMode(messageHandle, mode);
}

DeliveryMode Envelo::getDeliveryMode() {
    uint32_t mode = Direct;
    requireRead(solClient_msg_getDeliveryMode(messageHandle, &mode), "the delivery mode");
    return static_cast<DeliveryMode>(mode);
}

solClient_returnCode_t Envelo::setElidingEligible(bool elide) {
    return solClient_msg_setElidingEligible(messageHandle, elide);
}

bool Envelo::isElidingEligible() { return solClient_msg_isElidingEligible(messageHandle) != 0; }

solClient_returnCode_t Envelo::setDeliveryToOne(bool toOne) {
    return solClient_msg_setDeliverToOne(messageHandle, toOne);
}

// Unsigned on purpose: setCOS(0) wraps to a value the library refuses.
solClient_returnCode_t Envelo::setCOS(uint32_t cos) {
    return solClient_msg_setClassOfService(messageHandle, cos - 1U);
}

uint32_t Envelo::getCOS() {
    uint32_t cos = 0;
    requireRead(solClient_msg_getClassOfService(messageHandle, &cos), "the class of service");
    return cos + 1U;
}

solClient_returnCode_t Envelo::setCorrlationId(const std::string& id) {
    return solClient_msg_setCorrelationId(messageHandle, id.c_str());
}

std::string Envelo::getCorrlationId() {
    const char* id = nullptr;
    requireRead(solClient_msg_getCorrelationId(messageHandle, &id), "the correlation id");
    return id != nullptr ? std::string(id) : std::string();
}

solClient_returnCode_t Envelo::setAsReply(bool reply) { return solClient_msg_setAsReplyMsg(messageHandle, reply); }

bool Envelo::isReply() { return solClient_msg_isReplyMsg(messageHandle) != 0; }

bool Envelo::isRequest() {
    solClient_destination_t scratch = emptyDestinationRecord();
    const solClient_returnCode_t rc = solClient_msg_getReplyTo(messageHandle, &scratch, sizeof scratch);
    requireRead(rc, "the reply-to destination");
    return rc == SOLCLIENT_OK && solClient_msg_isReplyMsg(messageHandle) == 0;
}

// The same prefix test as the conversions' startsWith, which the core may not include.
bool Envelo::isP2P() { return std::string_view(getDestination().dest).starts_with("#P2P"); }

// ---- content type and metadata ----

solClient_returnCode_t setMetaContentType(solClient_opaqueMsg_pt msg, const char* contentType) {
    return addUserProperty(msg, contentTypeKey, contentType);
}

solClient_returnCode_t getMetaContentType(solClient_opaqueMsg_pt msg, const char** contentType) {
    return getUserProperty(msg, contentTypeKey, contentType);
}

// A library may append a second "ct" where ours replaces the field, and then
// read either: the map is asked first, and the value read back after an add.
solClient_returnCode_t Envelo::setContentType(const std::string& contentType) {
    const char* stored = nullptr;
    if (getMetaContentType(messageHandle, &stored) == SOLCLIENT_OK && stored != nullptr && stored == contentType) {
        return SOLCLIENT_OK;
    }
    const solClient_returnCode_t rc = setMetaContentType(messageHandle, contentType.c_str());
    if (rc != SOLCLIENT_OK) {
        return rc;
    }
    stored = nullptr;
    const bool readsBack =
        getMetaContentType(messageHandle, &stored) == SOLCLIENT_OK && stored != nullptr && stored == contentType;
    return readsBack ? SOLCLIENT_OK : SOLCLIENT_FAIL;
}

// "ct" when present; the HTTP content type only when the library says there
// is no such property (no map, or no "ct" in it); other failures throw.
std::string Envelo::getContentType() {
    std::string result;
    const char* ct = nullptr;
    const solClient_returnCode_t rc = getMetaContentType(messageHandle, &ct);
    requireRead(rc, "the content type");
    if (rc == SOLCLIENT_NOT_FOUND) {
        const char* http = nullptr;
        const solClient_returnCode_t httpRc = solClient_msg_getHttpContentType(messageHandle, &http);
        requireRead(httpRc, "the HTTP content type");
        if (httpRc == SOLCLIENT_OK && http != nullptr) {
            result = http;
        }
    } else if (ct != nullptr) {
        result = ct;
    }
    return result;
}

solClient_returnCode_t Envelo::addMetaData(const std::string& name, const std::string& value) {
    return addUserProperty(messageHandle, name.c_str(), value.c_str());
}

std::string Envelo::getMetaData(const std::string& name) {
    const char* value = nullptr;
    if (getUserProperty(messageHandle, name.c_str(), &value) != SOLCLIENT_OK || value == nullptr) {
        return {};
    }
    return value;
}

// ---- bodies ----

// The nesting is checked before anything changes. The content type is then
// recorded before encoding, so an encoding error (a string that is not
// UTF-8) leaves "ct" set and the attachment as it was.
solClient_returnCode_t Envelo::setJsonBody(const nlohmann::json& body) {
    checkBodyNesting(body);
    if (const solClient_returnCode_t rc = setContentType(std::string(contentTypeOf(BodyLayout::JsonText)));
        rc != SOLCLIENT_OK) {
        return rc;
    }
    const std::string text = encodeJsonBody(body);
    return setBinaryAttachment(text.data(), text.size());
}

nlohmann::json Envelo::getJsonBody() {
    if (layoutOf(getContentType()) != BodyLayout::JsonText) {
        return nullptr;
    }
    const Bytes body = getBinaryAttachment();
    return decodeJsonBody({body.data, body.size});
}

solClient_returnCode_t Envelo::setMsgpackBody(const nlohmann::json& body) {
    checkBodyNesting(body);
    if (const solClient_returnCode_t rc = setContentType(std::string(contentTypeOf(BodyLayout::Msgpack)));
        rc != SOLCLIENT_OK) {
        return rc;
    }
    const std::vector<uint8_t> bytes = encodeMsgpackBody(body);
    return setBinaryAttachment(bytes.data(), bytes.size());
}

nlohmann::json Envelo::getMsgpackBody() {
    if (layoutOf(getContentType()) != BodyLayout::Msgpack) {
        return nullptr;
    }
    const Bytes body = getBinaryAttachment();
    return decodeMsgpackBody({body.data, body.size});
}

solClient_returnCode_t Envelo::setBinaryAttachment(const std::string& data) {
    return setBinaryAttachment(data.data(), data.size());
}

// A longer body is refused rather than cut.
solClient_returnCode_t Envelo::setBinaryAttachment(const void* data, uint64_t length) {
    if (!bodyFits(length)) {
        return SOLCLIENT_FAIL;
    }
    return solClient_msg_setBinaryAttachment(messageHandle, data, static_cast<uint32_t>(length));
}

Bytes Envelo::getBinaryAttachment() {
    void* data = nullptr;
    uint32_t size = 0;
    requireRead(solClient_msg_getBinaryAttachmentPtr(messageHandle, &data, &size), "the body");
    if (data == nullptr) {
        return {};
    }
    return Bytes(static_cast<const uint8_t*>(data), size);
}

std::string Envelo::getBinaryAttachmentString() {
    const Bytes b = getBinaryAttachment();
    if (b.data == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(b.data), b.size);
}

std::vector<uint8_t> Envelo::getBinaryAttachmentVector() {
    const Bytes b = getBinaryAttachment();
    if (b.data == nullptr) {
        return {};
    }
    return std::vector<uint8_t>(b.data, b.data + b.size);
}

// ---- structured-data map body ----

solClient_returnCode_t Envelo::createContainerMap(char* buffer, uint64_t size) {
    if (attachmentMap) {
        return SOLCLIENT_OK;
    }
    const solClient_returnCode_t rc = attachmentMap.open(
        [&](solClient_opaqueContainer_pt* map) { return solClient_container_createMap(map, buffer, size); });
    attachmentMapBuilding = rc == SOLCLIENT_OK;
    return rc;
}

solClient_returnCode_t Envelo::addContainerString(char* buffer, uint64_t size, const std::string& name,
                                                  const std::string& value) {
    if (!attachmentMap) {
        createContainerMap(buffer, size);
    }
    return solClient_container_addString(attachmentMap.get(), value.c_str(), name.c_str());
}

solClient_returnCode_t Envelo::attachmentContainerMap() {
    const solClient_returnCode_t rc = solClient_msg_setBinaryAttachmentContainer(messageHandle, attachmentMap.get());
    if (rc == SOLCLIENT_OK) {
        attachmentMapBuilding = false;
    }
    return rc;
}

// Each call opens the map anew: the handle held before is closed so that
// repeated reads do not leak, and so that a body replaced since is never
// read through a map of the old one.
solClient_opaqueContainer_pt Envelo::getBinaryAttachmentMap() { return openBinaryAttachmentMap(nullptr); }

solClient_opaqueContainer_pt Envelo::readBinaryAttachmentMap() {
    std::optional<LibraryFailure> refused;
    solClient_opaqueContainer_pt map = openBinaryAttachmentMap(&refused);
    if (refused) throw *refused;
    return map;
}

// A refusal (any code but OK and not-found) is made into *refused, when
// asked for, right after the call, before a close could replace its text.
solClient_opaqueContainer_pt Envelo::openBinaryAttachmentMap(std::optional<LibraryFailure>* refused) {
    solClient_opaqueContainer_pt fresh = nullptr;
    const solClient_returnCode_t rc = solClient_msg_getBinaryAttachmentMap(messageHandle, &fresh);
    if (rc != SOLCLIENT_OK || fresh == nullptr) {
        if (attachmentMapBuilding) {
            return attachmentMap.get();
        }
        if (refused != nullptr && rc != SOLCLIENT_OK && rc != SOLCLIENT_NOT_FOUND) {
            refused->emplace("could not open the body as a structured-data map", rc);
        }
        fresh = nullptr;
    }
    if (fresh != attachmentMap.get()) {
        attachmentMap = ContainerHandle(fresh);  // the one held before is closed
        attachmentMapBuilding = false;
    }
    return attachmentMap.get();
}

solClient_returnCode_t Envelo::setStringMapBody(const std::string& name, const std::string& value) {
    return setStringMapBody(name, value.c_str());
}

solClient_returnCode_t Envelo::setStringMapBody(const std::string& name, const char* value) {
    try {
        writeStringMapBody(name, value);
        return SOLCLIENT_OK;
    } catch (const LibraryFailure& refused) {
        return refused.code();
    }
}

void Envelo::writeStringMapBody(const std::string& name, const char* value) {
    if (attachmentMap) {
        attachmentMap.reset();
        attachmentMapBuilding = false;
    }
    // The memory of the map closed above, for a new map it fits without
    // leaving more than half unused: a body rewritten with documents of
    // about one size allocates nothing.
    MapMemory spare = std::move(ownedMapMemory);
    // Room for the two strings plus the container's own framing, grown while
    // the library refuses the map (growAndRetry). Each refusal's text is read
    // before the map is closed (the close may overwrite it).
    struct Built {
        MapMemory memory;
        ContainerHandle map;  // closed before its memory goes
    };
    Built built = growAndRetry(std::strlen(value) + name.size() + 128, [&](std::size_t size) {
        MapMemory memory;
        if (spare.bytes && spare.size >= size && spare.size / 2 <= size) {
            memory = std::move(spare);
        } else {
            memory = MapMemory{std::make_unique_for_overwrite<char[]>(size), size};
        }
        ContainerHandle map;
        const solClient_returnCode_t created = map.open([&](solClient_opaqueContainer_pt* opened) {
            return solClient_container_createMap(opened, memory.bytes.get(), memory.size);
        });
        throwOnFailure(created, [] { return "could not create the map"; });
        const solClient_returnCode_t rc = solClient_container_addString(map.get(), value, name.c_str());
        if (rc != SOLCLIENT_OK) {
            throw LibraryFailure("could not add the field", rc);  // its text read before map closes
        }
        return Built{std::move(memory), std::move(map)};
    });
    // Kept before attaching, so that the destructor closes the map before
    // its memory goes, attached or not.
    attachmentMap = std::move(built.map);
    attachmentMapBuilding = false;
    ownedMapMemory = std::move(built.memory);
    throwOnFailure(solClient_msg_setBinaryAttachmentContainer(messageHandle, attachmentMap.get()),
                   [] { return "could not attach the map"; });
}
