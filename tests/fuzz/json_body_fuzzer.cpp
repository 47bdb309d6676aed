// json_body_fuzzer.cpp: the core's JSON body reader. The input is a message's
// attachment with content type "json". The reader either returns a value or
// throws the JSON library's parse error (any other exception ends the run).
// It accepts exactly what the JSON library's own validator accepts, less a
// leading byte-order mark and nesting past maxBodyNesting; what it accepts
// is written back by setJsonBody (and setMsgpackBody) and reads back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "body_value.hpp"
#include "envelo.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;

// The reference decision: the library's validator, with NUL bytes turned into
// a byte it refuses (it would take a NUL for the end of input), then our
// rules on top.
bool referenceAccepts(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) {
        return false;
    }
    std::replace(bytes.begin(), bytes.end(), uint8_t{0}, uint8_t{0x1f});
    if (!json::accept(bytes)) {
        return false;
    }
    // The library's own parser builds without recursion; nestingOf walks
    // without it too.
    return fuzz::nestingOf(json::parse(bytes)) <= maxBodyNesting;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t none = 0;
    const uint8_t* bytes = size > 0 ? data : &none;
    Envelo received;
    FUZZ_CHECK(received.setContentType("json") == SOLCLIENT_OK, "content type set");
    FUZZ_CHECK(received.setBinaryAttachment(bytes, size) == SOLCLIENT_OK, "attachment set");

    json value;
    bool accepted = true;
    try {
        value = received.getJsonBody();
    } catch (const json::parse_error&) {
        accepted = false;
    }
    FUZZ_CHECK(accepted == referenceAccepts(bytes, size), "accepts what the reference accepts");
    if (!accepted) {
        return 0;
    }
    FUZZ_CHECK(fuzz::nestingOf(value) <= maxBodyNesting, "an accepted value is within the nesting limit");

    Envelo forwarded;
    FUZZ_CHECK(forwarded.setJsonBody(value) == SOLCLIENT_OK, "an accepted value is written back");
    FUZZ_CHECK(forwarded.getJsonBody() == value, "written back, it reads back equal");
    Envelo packed;
    FUZZ_CHECK(packed.setMsgpackBody(value) == SOLCLIENT_OK, "an accepted value is packed");
    FUZZ_CHECK(packed.getMsgpackBody() == value, "packed, it reads back equal");
    return 0;
}
