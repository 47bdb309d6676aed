// testing.cpp: entry points for tests only (solclient_testing.h), and the
// simulated allocation failure they arm. Built only into a library that
// tests load (SOLCLIENT_TEST_HOOKS), never into one that ships.
#include <bit>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "internal.hpp"
#include "solclient_testing.h"

using namespace solclient;

namespace {

// The calling thread's next handle allocation fails. Read on every allocation
// that succeeds, so kept in static TLS: read in place, with no call to
// __tls_get_addr (the error record is reached that way only on failure).
thread_local bool t_fail_next_alloc __attribute__((tls_model("initial-exec"))) = false;

// The scalar bits of a field record, as getNextField fills it.
uint64_t scalar_bits(const solClient_field_t& r) {
    // Signed values pass through the unsigned type of their own width first, so widening to 64
    // bits adds no sign bits: an int8 of -1 gives 0xFF, not 0xFFFFFFFFFFFFFFFF.
    switch (r.type) {
        case SOLCLIENT_BOOL: return r.value.boolean != 0 ? 1 : 0;
        case SOLCLIENT_UINT8: return r.value.uint8;
        case SOLCLIENT_INT8: return static_cast<uint8_t>(r.value.int8);
        case SOLCLIENT_UINT16: return r.value.uint16;
        case SOLCLIENT_INT16: return static_cast<uint16_t>(r.value.int16);
        case SOLCLIENT_UINT32: return r.value.uint32;
        case SOLCLIENT_INT32: return static_cast<uint32_t>(r.value.int32);
        case SOLCLIENT_UINT64: return r.value.uint64;
        case SOLCLIENT_INT64: return static_cast<uint64_t>(r.value.int64);
        case SOLCLIENT_WCHAR: return r.value.wchar;
        // Floating-point values keep their bit pattern instead of being converted: 1.0f gives
        // 0x3F800000, where a cast would give 1.
        case SOLCLIENT_FLOAT: return std::bit_cast<uint32_t>(r.value.float32);
        case SOLCLIENT_DOUBLE: return std::bit_cast<uint64_t>(r.value.float64);
        default: return 0;
    }
}

}  // namespace

// Calls of this thread until the one that fails (solClientTest_failCall).
thread_local uint32_t solclient::t_calls_to_failure __attribute__((tls_model("initial-exec"))) = 0;

bool solclient::injected_failure_now() noexcept {
    // Counts down before testing, so the count must be nonzero on entry; from 0 it would wrap to
    // 4294967295. After solClientTest_failCall(3), two calls pass and the third brings the count
    // to 0 and fails. The count then rests at 0, which means nothing is armed.
    if (--t_calls_to_failure != 0) return false;
    fail(SOLCLIENT_SUBCODE_DATA_ERROR, "injected failure");
    return true;
}

bool solclient::simulated_alloc_failure(const char* what) {
    // One shot: the flag is cleared before the failure is recorded, so the thread's following
    // allocation goes through unless the test arms it again.
    if (!t_fail_next_alloc) return false;
    t_fail_next_alloc = false;
    fail(SOLCLIENT_SUBCODE_OUT_OF_MEMORY, "out of memory allocating %s", what);
    return true;
}

extern "C" {

// Replaces a count that is still pending rather than adding to it.
void solClientTest_failCall(uint32_t n) { t_calls_to_failure = n; }

// Reading does not count as a call. After solClientTest_failCall(5) and two counted calls this
// returns 3, so a test can loop over rising n until the count is left above 0, which shows the
// operation made fewer than n calls.
uint32_t solClientTest_callsToFailure(void) { return t_calls_to_failure; }

solClient_returnCode_t solClientTest_container_addField(solClient_opaqueContainer_pt container_p,
                                                        const solClient_field_t* field_p, const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        if (field_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null field record");
        const solClient_field_t& r = *field_p;
        // Checked before the type is used to look up a width or choose a case. The range in the
        // text is written out by hand, so it has to change along with SOLCLIENT_FIELD_TYPE_COUNT.
        if (r.type < 0 || r.type >= SOLCLIENT_FIELD_TYPE_COUNT)
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "field type %d out of range (0..17)",
                        static_cast<int>(r.type));
        codec::FieldOut f;
        f.type = r.type;
        // Fixed-width scalars are finished here and carry their value in bits alone; only types of
        // width 0 reach the switch below.
        if (codec::scalar_width(r.type) != 0) {
            f.bits = scalar_bits(r);
            return add_field(*c, name, f);
        }
        switch (r.type) {
            case SOLCLIENT_STRING: {
                if (r.value.string == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null string value");
                const size_t n = std::strlen(r.value.string);
                // The largest uint32_t is refused too, because the stored length is n + 1:
                // 4294967295 would wrap to 0.
                if (n >= std::numeric_limits<uint32_t>::max())
                    return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "string of %zu bytes too long", n);
                f.data = reinterpret_cast<const uint8_t*>(r.value.string);
                // The terminating NUL is part of the field, so "abc" has length 4.
                f.length = static_cast<uint32_t>(n + 1);
                return add_field(*c, name, f);
            }
            case SOLCLIENT_BYTEARRAY:
                // A null pointer is accepted with length 0, which adds an empty byte array.
                if (r.value.bytearray == nullptr && r.length != 0)
                    return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null byte array with length %" PRIu32, r.length);
                f.data = r.value.bytearray;
                f.length = r.length;
                return add_field(*c, name, f);
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM: {
                // Both container types take their handle from value.map.
                Container* child = as_container(r.value.map, "child container");
                if (child == nullptr) return SOLCLIENT_FAIL;
                // A container's kind uses the same codes as field types, so a stream handle passed
                // as SOLCLIENT_MAP is refused here.
                if (child->kind != r.type)
                    return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "field type %d but the container is a %s",
                                static_cast<int>(r.type), child->is_map() ? "map" : "stream");
                return add_container_field(*c, *child, name);
            }
            case SOLCLIENT_DESTINATION: {
                const solClient_destination_t& d = r.value.dest;
                if (!valid_dest_type(d.destType))
                    return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "destination type %d out of range (-1..3)",
                                static_cast<int>(d.destType));
                if (d.dest == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null destination name");
                // Scans at most one byte past the limit: enough to tell a name of exactly the
                // maximum length, which is accepted, from a longer one, without walking the rest
                // of it.
                const size_t n = strnlen(d.dest, SOLCLIENT_MAX_DESTINATION_NAME + 1);
                if (n > SOLCLIENT_MAX_DESTINATION_NAME)
                    return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "destination name longer than %d bytes",
                                SOLCLIENT_MAX_DESTINATION_NAME);
                // Narrowed to one byte so that a negative type does not spread over all 64 bits:
                // -1 is stored as 0xFF.
                f.bits = static_cast<uint8_t>(static_cast<int8_t>(d.destType));
                f.data = reinterpret_cast<const uint8_t*>(d.dest);
                f.length = static_cast<uint32_t>(n + 1);
                return add_field(*c, name, f);
            }
            // Only the type has been set in f at this point.
            default: return add_field(*c, name, f);  // SOLCLIENT_NULL: no value
        }
    });
}

solClient_returnCode_t solClientTest_msg_setHttpContentType(solClient_opaqueMsg_pt msg_p, const char* type_p) {
    return on_message(msg_p, [&](Message* m) {
        return set_header_string(m, type_p, "HTTP content type", &Message::http_content_type);
    });
}

// Stays armed until simulated_alloc_failure consumes it; arming twice still fails only one
// allocation.
void solClientTest_failNextAlloc(void) { t_fail_next_alloc = true; }

// The answer is fixed when the library is compiled, so it describes the loaded library and not the
// flags the test was built with.
solClient_bool_t solClientTest_isStrict(void) { return strict::kEnabled ? 1 : 0; }

solClient_returnCode_t solClientTest_msg_setReceivedMapAttachment(solClient_opaqueMsg_pt msg_p, const void* bytes_p,
                                                                  uint32_t size) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        return set_attachment_bytes(*m, AttachmentKind::Map, bytes_p, size);
    });
}

solClient_returnCode_t solClientTest_container_getEncoding(solClient_opaqueContainer_pt container_p,
                                                          const uint8_t** bytes_p, uint32_t* size_p) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        // Both pointers are checked before either is written, so a refused call leaves the
        // caller's variables as they were.
        if (bytes_p == nullptr || size_p == nullptr)
            return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null encoding out-pointer");
        // The caller gets a pointer to the container's own bytes, not a copy, so it should be used
        // before the container is changed or closed.
        const codec::Bytes b = c->bytes();
        *bytes_p = b.data;
        *size_p = b.size;
        return SOLCLIENT_OK;
    });
}

}  // extern "C"
