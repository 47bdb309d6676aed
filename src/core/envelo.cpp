// envelo.cpp: the message core over the client library (see envelo.hpp).
#include "envelo.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

namespace {

// The one condition the core logs: a message the library could not allocate.
// Shared by both allocating constructors so the record looks the same.
void logAllocFailure() {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    const char* text = info != nullptr ? info->errorStr : "";
    spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, "Envelo"}, spdlog::level::err,
                                      "Envelo alloc failed, error: {}", text);
}

// The user-property map is asked for on every call and never kept or closed:
// the message owns it.
constexpr uint32_t userPropertyMapSize = 64;
constexpr const char* contentTypeKey = "ct";

// Adds one string to the message's user-property map: the first failing
// return code, else that of the add.
solClient_returnCode_t addUserProperty(solClient_opaqueMsg_pt msg, const char* name, const char* value) {
    solClient_opaqueContainer_pt map = nullptr;
    const solClient_returnCode_t rc = solClient_msg_createUserPropertyMap(msg, &map, userPropertyMapSize);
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

// Delegates the allocation so that, should encoding the body throw, the
// destructor of the already constructed object frees the message.
Envelo::Envelo(const std::string& destination, const nlohmann::json& body, const std::string& contentType,
               bool elide, DeliveryMode mode)
    : Envelo() {
    if (messageHandle == nullptr) {
        return;
    }
    if (contentType == "msgpack") {
        setMsgpackBody(body);
    } else if (contentType == "json") {
        setJsonBody(body);
    }
    setDestination(solClient_destination_t{SOLCLIENT_TOPIC_DESTINATION, destination.c_str()});
    setDeliveryMode(mode);
    setElidingEligible(elide);
}

Envelo::Envelo(Envelo&& other) noexcept
    : messageHandle(std::exchange(other.messageHandle, nullptr)),
      attachmentMap(std::exchange(other.attachmentMap, nullptr)),
      attachmentMapBuilding(std::exchange(other.attachmentMapBuilding, false)),
      ownedMapMemory(std::move(other.ownedMapMemory)) {}

Envelo::~Envelo() {
    // The map may live in memory of the message or of this object: close it first.
    if (attachmentMap != nullptr) {
        solClient_container_closeMapStream(&attachmentMap);
        attachmentMap = nullptr;
    }
    if (messageHandle != nullptr) {
        solClient_msg_free(&messageHandle);
        messageHandle = nullptr;
    }
}

void* Envelo::ptr() { return messageHandle; }

std::string Envelo::dump() {
    std::array<char, 4096> buffer{};
    solClient_msg_dump(messageHandle, buffer.data(), buffer.size());
    return std::string(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0'));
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
    solClient_msg_getDestination(messageHandle, &d, sizeof d);
    return Destination(d);
}

solClient_returnCode_t Envelo::setReplyToDestination(const Destination& d) {
    const solClient_destination_t record = d.to_solClient_destination_t();
    return solClient_msg_setReplyTo(messageHandle, &record, sizeof record);
}

Destination Envelo::getReplyToDestination() {
    solClient_destination_t d = emptyDestinationRecord();
    solClient_msg_getReplyTo(messageHandle, &d, sizeof d);
    return Destination(d);
}

solClient_returnCode_t Envelo::setDeliveryMode(DeliveryMode mode) {
    return solClient_msg_setDeliveryMode(messageHandle, mode);
}

DeliveryMode Envelo::getDeliveryMode() {
    uint32_t mode = Direct;
    solClient_msg_getDeliveryMode(messageHandle, &mode);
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
    solClient_msg_getClassOfService(messageHandle, &cos);
    return cos + 1U;
}

solClient_returnCode_t Envelo::setCorrlationId(const std::string& id) {
    return solClient_msg_setCorrelationId(messageHandle, id.c_str());
}

std::string Envelo::getCorrlationId() {
    const char* id = nullptr;
    solClient_msg_getCorrelationId(messageHandle, &id);
    return id != nullptr ? std::string(id) : std::string();
}

solClient_returnCode_t Envelo::setAsReply(bool reply) { return solClient_msg_setAsReplyMsg(messageHandle, reply); }

bool Envelo::isReply() { return solClient_msg_isReplyMsg(messageHandle) != 0; }

bool Envelo::isRequest() {
    solClient_destination_t scratch = emptyDestinationRecord();
    const solClient_returnCode_t rc = solClient_msg_getReplyTo(messageHandle, &scratch, sizeof scratch);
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

solClient_returnCode_t Envelo::setContentType(const std::string& contentType) {
    return setMetaContentType(messageHandle, contentType.c_str());
}

// "ct" when present; the HTTP content type only when the library says there
// is no such property (no map, or no "ct" in it), not on other failures.
std::string Envelo::getContentType() {
    std::string result;
    const char* ct = nullptr;
    const solClient_returnCode_t rc = getMetaContentType(messageHandle, &ct);
    if (rc == SOLCLIENT_NOT_FOUND) {
        const char* http = nullptr;
        if (solClient_msg_getHttpContentType(messageHandle, &http) == SOLCLIENT_OK && http != nullptr) {
            result = http;
        }
    } else if (rc == SOLCLIENT_OK && ct != nullptr) {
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

namespace {

using nlohmann::json;

std::string nestingLimitText() {
    return "nested deeper than " + std::to_string(maxBodyNesting) + " levels";
}

// Strict UTF-8 as RFC 3629 defines it: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint8_t low = 0x80;  // bounds of the first continuation byte
        uint8_t high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        const auto first = static_cast<uint8_t>(text[i + 1]);
        if (first < low || first > high) {
            return false;
        }
        for (size_t k = 2; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if (next < 0x80 || next > 0xbf) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

uint64_t bigEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    uint64_t value = 0;
    for (size_t k = 0; k < count; ++k) {
        value = (value << 8) | bytes[offset + k];
    }
    return value;
}

// Whether a MessagePack extension value is one the Python side reads too:
// types 0..127, or a well-formed timestamp (type -1). The JSON library keeps
// the type byte as an unsigned subtype, so -1 is 255.
bool isAcceptedExtension(const json::binary_t& ext) {
    constexpr uint64_t timestampType = 0xff;
    constexpr uint64_t maxNanoseconds = 999999999;
    if (ext.subtype() < 0x80) {
        return true;
    }
    if (ext.subtype() != timestampType) {
        return false;
    }
    switch (ext.size()) {
        case 4:  // seconds: u32
            return true;
        case 8:  // nanoseconds: 30 bits, seconds: 34 bits
            return (bigEndian(ext, 0, 8) >> 34) <= maxNanoseconds;
        case 12:  // nanoseconds: u32, seconds: i64
            return bigEndian(ext, 0, 4) <= maxNanoseconds;
        default:
            return false;
    }
}

// Builds a body's value from the JSON library's parse events, as its own
// DOM builder does (which it wraps), and refuses what the Python side
// refuses: nesting past maxBodyNesting, stopped at the first container too
// many, and, for MessagePack, strings that are not UTF-8 and extension types
// Python does not read. Every refusal is a parse error.
class BoundedBodyBuilder {
public:
    enum class Format { Json, Msgpack };

    BoundedBodyBuilder(json& result, Format format) : dom_(result, true), format_(format) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(json::string_t& value) {
        checkText(value);
        return dom_.string(value);
    }
    bool binary(json::binary_t& value) {
        if (format_ == Format::Msgpack && value.has_subtype() && !isAcceptedExtension(value)) {
            refuse("MessagePack extension type " + std::to_string(static_cast<int8_t>(value.subtype())) +
                   " of " + std::to_string(value.size()) + " bytes is not accepted");
        }
        return dom_.binary(value);
    }
    bool start_object(std::size_t count) {
        enter();
        return dom_.start_object(count);
    }
    bool key(json::string_t& name) {
        checkText(name);
        return dom_.key(name);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t count) {
        enter();
        return dom_.start_array(count);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    // Errors of the readers arrive here. The JSON reader reports a number
    // beyond a double's range as out_of_range: it is malformed input all the
    // same, so it leaves as a parse error too.
    template <class Error>
    bool parse_error(std::size_t position, const std::string& /*token*/, const Error& error) {
        if constexpr (std::is_same_v<Error, json::parse_error>) {
            throw error;
        } else {
            throw json::parse_error::create(101, position, error.what(), nullptr);
        }
    }

private:
    void enter() {
        if (depth_ == maxBodyNesting) {
            refuse(nestingLimitText());
        }
        ++depth_;
    }
    void checkText(const json::string_t& text) const {
        // The JSON reader checks UTF-8 itself; MessagePack carries raw bytes.
        if (format_ == Format::Msgpack && !isValidUtf8(text)) {
            refuse("MessagePack string is not valid UTF-8");
        }
    }
    [[noreturn]] static void refuse(const std::string& why) {
        throw json::parse_error::create(101, std::size_t{0}, why, nullptr);
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    Format format_;
    std::size_t depth_ = 0;
};

json readBody(const std::vector<uint8_t>& bytes, BoundedBodyBuilder::Format format) {
    json result;
    BoundedBodyBuilder builder(result, format);
    const auto inputFormat =
        format == BoundedBodyBuilder::Format::Json ? json::input_format_t::json : json::input_format_t::msgpack;
    // strict: the whole input is one value; comments are not JSON.
    json::sax_parse(bytes.begin(), bytes.end(), &builder, inputFormat, true, false);
    return result;
}

// Refuses a value nested deeper than maxBodyNesting before anything is
// written. Walks with a stack of its own, one entry per open container, so a
// value of any depth is measured in bounded memory and without recursion.
void checkBodyNesting(const json& value) {
    if (!value.is_structured()) {
        return;
    }
    std::vector<std::pair<json::const_iterator, json::const_iterator>> open;
    open.emplace_back(value.cbegin(), value.cend());
    while (!open.empty()) {
        auto& [next, end] = open.back();
        if (next == end) {
            open.pop_back();
            continue;
        }
        const json& child = *next;
        ++next;
        if (child.is_structured()) {
            if (open.size() == maxBodyNesting) {
                throw json::out_of_range::create(408, "body " + nestingLimitText(), nullptr);
            }
            open.emplace_back(child.cbegin(), child.cend());
        }
    }
}

constexpr std::array<uint8_t, 3> utf8ByteOrderMark{0xef, 0xbb, 0xbf};

}  // namespace

// The nesting is checked before anything changes. The content type is then
// recorded before encoding, so an encoding error (a string that is not
// UTF-8) leaves "ct" set and the attachment as it was.
solClient_returnCode_t Envelo::setJsonBody(const nlohmann::json& body) {
    checkBodyNesting(body);
    setMetaContentType(messageHandle, "json");
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return setBinaryAttachment(text.data(), text.size());
}

nlohmann::json Envelo::getJsonBody() {
    const std::string ct = getContentType();
    if (ct != "json" && ct != "application/json") {
        return nullptr;
    }
    std::vector<uint8_t> bytes = getBinaryAttachmentVector();
    // The JSON library skips a byte-order mark; JSON text must not begin with
    // one (RFC 8259), and the Python side refuses it.
    if (bytes.size() >= utf8ByteOrderMark.size() &&
        std::equal(utf8ByteOrderMark.begin(), utf8ByteOrderMark.end(), bytes.begin())) {
        throw nlohmann::json::parse_error::create(101, std::size_t{1}, "JSON text begins with a byte-order mark",
                                                  nullptr);
    }
    // The parser takes a NUL byte for the end of input, so text after one
    // would pass unread. JSON text never holds a raw NUL: turn it into a
    // control character, which the parser refuses where it stands.
    std::replace(bytes.begin(), bytes.end(), uint8_t{0}, uint8_t{0x1f});
    return readBody(bytes, BoundedBodyBuilder::Format::Json);
}

solClient_returnCode_t Envelo::setMsgpackBody(const nlohmann::json& body) {
    checkBodyNesting(body);
    setMetaContentType(messageHandle, "msgpack");
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(body);
    return setBinaryAttachment(bytes.data(), bytes.size());
}

nlohmann::json Envelo::getMsgpackBody() {
    if (getContentType() != "msgpack") {
        return nullptr;
    }
    return readBody(getBinaryAttachmentVector(), BoundedBodyBuilder::Format::Msgpack);
}

solClient_returnCode_t Envelo::setBinaryAttachment(const std::string& data) {
    return setBinaryAttachment(data.data(), data.size());
}

// The library counts in 32 bits: a longer body is refused rather than cut.
solClient_returnCode_t Envelo::setBinaryAttachment(const void* data, uint64_t length) {
    if (length > std::numeric_limits<uint32_t>::max()) {
        return SOLCLIENT_FAIL;
    }
    return solClient_msg_setBinaryAttachment(messageHandle, data, static_cast<uint32_t>(length));
}

Bytes Envelo::getBinaryAttachment() {
    void* data = nullptr;
    uint32_t size = 0;
    solClient_msg_getBinaryAttachmentPtr(messageHandle, &data, &size);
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
    if (attachmentMap != nullptr) {
        return SOLCLIENT_OK;
    }
    const solClient_returnCode_t rc = solClient_container_createMap(&attachmentMap, buffer, size);
    attachmentMapBuilding = rc == SOLCLIENT_OK;
    return rc;
}

solClient_returnCode_t Envelo::addContainerString(char* buffer, uint64_t size, const std::string& name,
                                                  const std::string& value) {
    if (attachmentMap == nullptr) {
        createContainerMap(buffer, size);
    }
    return solClient_container_addString(attachmentMap, value.c_str(), name.c_str());
}

solClient_returnCode_t Envelo::attachmentContainerMap() {
    const solClient_returnCode_t rc = solClient_msg_setBinaryAttachmentContainer(messageHandle, attachmentMap);
    if (rc == SOLCLIENT_OK) {
        attachmentMapBuilding = false;
    }
    return rc;
}

// Each call opens the map anew: the handle held before is closed so that
// repeated reads do not leak, and so that a body replaced since is never
// read through a map of the old one.
solClient_opaqueContainer_pt Envelo::getBinaryAttachmentMap() {
    solClient_opaqueContainer_pt fresh = nullptr;
    if (solClient_msg_getBinaryAttachmentMap(messageHandle, &fresh) != SOLCLIENT_OK || fresh == nullptr) {
        if (attachmentMapBuilding) {
            return attachmentMap;
        }
        fresh = nullptr;
    }
    if (fresh != attachmentMap) {
        if (attachmentMap != nullptr) {
            solClient_container_closeMapStream(&attachmentMap);
        }
        attachmentMap = fresh;
        attachmentMapBuilding = false;
    }
    return attachmentMap;
}

solClient_returnCode_t Envelo::setStringMapBody(const std::string& name, const std::string& value) {
    return setStringMapBody(name, value.c_str());
}

solClient_returnCode_t Envelo::setStringMapBody(const std::string& name, const char* value) {
    if (attachmentMap != nullptr) {
        solClient_container_closeMapStream(&attachmentMap);
        attachmentMap = nullptr;
        attachmentMapBuilding = false;
    }
    // Room for the two strings plus the container's own framing; doubled
    // while the library reports that it lacks space.
    size_t size = std::strlen(value) + name.size() + 128;
    for (;;) {
        auto memory = std::make_unique<char[]>(size);
        solClient_opaqueContainer_pt map = nullptr;
        solClient_returnCode_t rc = solClient_container_createMap(&map, memory.get(), size);
        if (rc != SOLCLIENT_OK) {
            return rc;
        }
        rc = solClient_container_addString(map, value, name.c_str());
        if (rc == SOLCLIENT_OK) {
            rc = solClient_msg_setBinaryAttachmentContainer(messageHandle, map);
            // Kept even if attaching failed, so the destructor closes the map
            // before its memory goes.
            attachmentMap = map;
            attachmentMapBuilding = false;
            ownedMapMemory = std::move(memory);
            return rc;
        }
        // Read why before closing: closing may overwrite the last error.
        const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
        const bool lackedSpace = info != nullptr && info->subCode == SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE;
        solClient_container_closeMapStream(&map);
        if (!lackedSpace || size > std::numeric_limits<size_t>::max() / 2) {
            return rc;
        }
        size *= 2;
    }
}
