// received_map_fuzzer.cpp: the client library's reader of received map
// bodies. The input is attached as a received map body; the target opens it,
// walks every field into nested maps and streams, rewinds and walks again,
// looks names up, dumps the message with several buffer sizes, replaces the
// attachment and reads again. Beyond "no crash" it checks the codec's reader
// invariants: every field lies inside the bytes of its container, strings
// and names end in their only NUL, nesting stays within the library's bound,
// walks repeat exactly, lookups agree with the walk, and the dump is valid
// UTF-8 within its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "library_calls.hpp"
#include "solclient.h"
#include "solclient_testing.h"

namespace {

class Message {
public:
    Message() { FUZZ_CHECK(solClient_msg_alloc(&handle_) == SOLCLIENT_OK, "message allocation"); }
    ~Message() { solClient_msg_free(&handle_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    solClient_opaqueMsg_pt get() const { return handle_; }

private:
    solClient_opaqueMsg_pt handle_ = nullptr;
};

using Container = ContainerHandle;

struct Range {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;

    bool holds(const void* p, size_t n) const {
        const auto* b = static_cast<const uint8_t*>(p);
        return b >= begin && b <= end && n <= static_cast<size_t>(end - b);
    }
};

Range encodingOf(solClient_opaqueContainer_pt container) {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    FUZZ_CHECK(solClientTest_container_getEncoding(container, &bytes, &size) == SOLCLIENT_OK,
               "an open container has an encoding");
    FUZZ_CHECK(bytes != nullptr && size >= 5, "an encoding holds at least its header");
    return Range{bytes, bytes + size};
}

// A NUL-terminated text of `length` bytes (its NUL included) inside the range,
// with no other NUL.
void checkTerminated(const Range& range, const char* text, size_t length, const char* what) {
    FUZZ_CHECK(text != nullptr && length >= 1, what);
    FUZZ_CHECK(range.holds(text, length), what);
    FUZZ_CHECK(text[length - 1] == '\0', what);
    FUZZ_CHECK(std::strlen(text) + 1 == length, what);
}

// What a walk saw, to compare walks with each other.
struct Walk {
    std::string trace;       // type, length and name of every field, depth first
    bool failed = false;     // some container ended in a failure
    int deepest = 0;         // nesting level reached below the top
    // Top level only: the last field under each name, and where its string is.
    std::map<std::string, const char*> lastString;
    std::map<std::string, bool> lastIsString;
};

void walk(solClient_opaqueContainer_pt container, bool isMap, int level, Walk& seen, size_t& budget) {
    FUZZ_CHECK(level <= SOLCLIENT_MAX_NESTING_DEPTH, "nesting within the library's bound");
    seen.deepest = std::max(seen.deepest, level);
    const Range range = encodingOf(container);
    for (;;) {
        FUZZ_CHECK(budget > 0, "no more fields than the bytes can hold");
        --budget;
        solClient_field_t field;
        std::memset(&field, 0xa5, sizeof field);
        const char* name = "untouched";
        const solClient_returnCode_t rc = solClient_container_getNextField(container, &field, sizeof field, &name);
        if (rc == SOLCLIENT_EOS) {
            seen.trace += ";";
            return;
        }
        if (rc != SOLCLIENT_OK) {
            FUZZ_CHECK(rc == SOLCLIENT_FAIL, "a read ends in a field, the end or a failure");
            FUZZ_CHECK(std::strcmp(name, "untouched") == 0, "a failed read leaves the name alone");
            FUZZ_CHECK(field.type == static_cast<int32_t>(0xa5a5a5a5), "a failed read leaves the field alone");
            FUZZ_CHECK(solClient_container_getNextField(container, &field, sizeof field, &name) == SOLCLIENT_FAIL,
                       "a failure is sticky");
            seen.failed = true;
            seen.trace += "!";
            return;
        }
        FUZZ_CHECK(field.type >= 0 && field.type < SOLCLIENT_FIELD_TYPE_COUNT, "a known type code");
        if (isMap) {
            FUZZ_CHECK(name != nullptr && range.holds(name, 1), "a map field has a name inside the bytes");
            const size_t room = static_cast<size_t>(range.end - reinterpret_cast<const uint8_t*>(name));
            checkTerminated(range, name, strnlen(name, room) + 1, "a name ends in a NUL inside the bytes");
        } else {
            FUZZ_CHECK(name == nullptr, "a stream field has no name");
        }
        seen.trace += std::to_string(field.type) + ":" + std::to_string(field.length) + ":" +
                      (name != nullptr ? name : "") + ",";
        switch (field.type) {
            case SOLCLIENT_STRING:
                checkTerminated(range, field.value.string, field.length, "a string ends in its only NUL");
                break;
            case SOLCLIENT_DESTINATION:
                FUZZ_CHECK(field.value.dest.destType >= SOLCLIENT_NULL_DESTINATION &&
                               field.value.dest.destType <= SOLCLIENT_QUEUE_TEMP_DESTINATION,
                           "a known destination type");
                checkTerminated(range, field.value.dest.dest, field.length, "a destination name ends in its NUL");
                break;
            case SOLCLIENT_BYTEARRAY:
                FUZZ_CHECK(field.length == 0 || range.holds(field.value.bytearray, field.length),
                           "a byte array lies inside the bytes");
                break;
            case SOLCLIENT_BOOL:
                FUZZ_CHECK(field.value.boolean <= 1, "a bool is 0 or 1");
                break;
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM: {
                FUZZ_CHECK(field.value.map != nullptr, "a nested container has a handle");
                const Range inner = encodingOf(field.value.map);
                FUZZ_CHECK(range.holds(inner.begin, static_cast<size_t>(inner.end - inner.begin)),
                           "a nested container lies inside its parent");
                FUZZ_CHECK(inner.begin[0] == field.type, "a nested container starts with its kind");
                walk(field.value.map, field.type == SOLCLIENT_MAP, level + 1, seen, budget);
                break;
            }
            default:
                FUZZ_CHECK(field.length == 0, "a scalar has no length");
        }
        if (level == 0 && isMap) {
            seen.lastIsString[name] = field.type == SOLCLIENT_STRING;
            seen.lastString[name] = field.type == SOLCLIENT_STRING ? field.value.string : nullptr;
        }
    }
}

Walk walkFromStart(solClient_opaqueContainer_pt map, size_t inputSize) {
    FUZZ_CHECK(solClient_container_rewind(map) == SOLCLIENT_OK, "an open map rewinds");
    Walk seen;
    size_t budget = inputSize + 2;
    walk(map, true, 0, seen, budget);
    return seen;
}

// Name lookups agree with the walk: the last field under a name decides.
void checkLookups(solClient_opaqueContainer_pt map, const Walk& seen) {
    const Range range = encodingOf(map);
    for (const auto& [name, isString] : seen.lastIsString) {
        const char* value = "untouched";
        const solClient_returnCode_t rc = solClient_container_getStringPtr(map, &value, name.c_str());
        if (rc == SOLCLIENT_OK) {
            const size_t room = static_cast<size_t>(range.end - reinterpret_cast<const uint8_t*>(value));
            FUZZ_CHECK(range.holds(value, 1), "a looked-up string lies inside the bytes");
            checkTerminated(range, value, strnlen(value, room) + 1, "a looked-up string ends in a NUL");
        } else {
            FUZZ_CHECK(std::strcmp(value, "untouched") == 0, "a failed lookup leaves the pointer alone");
        }
        if (!seen.failed) {
            FUZZ_CHECK((rc == SOLCLIENT_OK) == isString, "lookup finds a string exactly when the last field is one");
            if (isString) {
                FUZZ_CHECK(value == seen.lastString.at(name), "lookup gives the last string under the name");
            }
        }
    }
    if (!seen.failed) {
        const char* value = "untouched";
        FUZZ_CHECK(solClient_container_getStringPtr(map, &value, "\x7f absent") == SOLCLIENT_NOT_FOUND ||
                       seen.lastIsString.count("\x7f absent") != 0,
                   "a name never added is not found");
    }
}

// Dumps the message with buffers of several sizes, each exactly as large as
// said, so that a write past it is caught: NUL-terminated inside, valid
// UTF-8, and each shorter text a prefix of the longest.
void checkDumps(solClient_opaqueMsg_pt msg) {
    std::string longest;
    for (const size_t size : {size_t{65536}, size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{80}, size_t{1000}}) {
        std::vector<char> buffer(size, '\x55');
        FUZZ_CHECK(solClient_msg_dump(msg, buffer.data(), buffer.size()) == SOLCLIENT_OK, "dump succeeds");
        const auto nul = std::find(buffer.begin(), buffer.end(), '\0');
        FUZZ_CHECK(nul != buffer.end(), "the dump is NUL-terminated inside its buffer");
        const std::string_view text(buffer.data(), static_cast<size_t>(nul - buffer.begin()));
        FUZZ_CHECK(fuzz::isUtf8(text), "the dump is valid UTF-8");
        if (longest.empty() && size == 65536) {
            longest.assign(text);
        } else {
            FUZZ_CHECK(longest.compare(0, text.size(), text) == 0, "a shorter dump is a prefix of the longer");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    static const uint8_t none = 0;
    const uint8_t* bytes = size > 0 ? data : &none;
    Message msg;
    FUZZ_CHECK(solClientTest_msg_setReceivedMapAttachment(msg.get(), bytes, static_cast<uint32_t>(size)) ==
                   SOLCLIENT_OK,
               "any bytes attach as a received map body");
    checkDumps(msg.get());

    Container map;
    if (solClient_msg_getBinaryAttachmentMap(msg.get(), map.out()) != SOLCLIENT_OK) {
        FUZZ_CHECK(map.get() == nullptr, "a refused map body hands out no handle");
        return 0;
    }
    const Range whole = encodingOf(map.get());
    FUZZ_CHECK(static_cast<size_t>(whole.end - whole.begin) == size &&
                   std::memcmp(whole.begin, bytes, size) == 0,
               "an opened map is exactly the bytes attached");

    const Walk first = walkFromStart(map.get(), size);
    const Walk again = walkFromStart(map.get(), size);
    FUZZ_CHECK(first.trace == again.trace && first.failed == again.failed, "a rewound walk repeats the first");
    checkLookups(map.get(), first);

    // A copy into another message is refused exactly when a read of the map
    // fails somewhere, and reads back the same.
    {
        Message copy;
        const solClient_returnCode_t rc = solClient_msg_setBinaryAttachmentContainer(copy.get(), map.get());
        FUZZ_CHECK((rc == SOLCLIENT_OK) == !first.failed, "a map is copied exactly when it reads cleanly");
        if (rc == SOLCLIENT_OK) {
            Container copied;
            FUZZ_CHECK(solClient_msg_getBinaryAttachmentMap(copy.get(), copied.out()) == SOLCLIENT_OK,
                       "a copied map opens");
            FUZZ_CHECK(walkFromStart(copied.get(), size).trace == first.trace, "a copied map reads the same");
            checkDumps(copy.get());
        }
    }

    // Replacing the attachment leaves the open handle readable as it was;
    // the message then holds only the new body.
    FUZZ_CHECK(solClient_msg_setBinaryAttachment(msg.get(), bytes, static_cast<uint32_t>(size)) == SOLCLIENT_OK,
               "raw bytes attach");
    FUZZ_CHECK(walkFromStart(map.get(), size).trace == first.trace, "the old handle still reads the same");
    checkDumps(msg.get());
    const size_t half = size / 2;
    FUZZ_CHECK(solClientTest_msg_setReceivedMapAttachment(msg.get(), bytes + half, static_cast<uint32_t>(size - half)) ==
                   SOLCLIENT_OK,
               "the second half attaches as a received map body");
    Container replaced;
    if (solClient_msg_getBinaryAttachmentMap(msg.get(), replaced.out()) == SOLCLIENT_OK) {
        walkFromStart(replaced.get(), size - half);
    }
    checkDumps(msg.get());
    FUZZ_CHECK(walkFromStart(map.get(), size).trace == first.trace, "the old handle outlives two replacements");
    return 0;
}
