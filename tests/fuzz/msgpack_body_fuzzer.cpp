// msgpack_body_fuzzer.cpp: the core's MessagePack body reader. The input is a
// message's attachment with content type "msgpack". The reader either
// returns a value or throws the JSON library's parse error (any other
// exception ends the run). An accepted value is within maxBodyNesting, all
// its strings are UTF-8 (so setJsonBody takes it), and written back with
// setMsgpackBody it reads back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "body_value.hpp"
#include "envelo.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;

json readMsgpack(const void* bytes, size_t size) {
    Envelo message;
    FUZZ_CHECK(message.setContentType("msgpack") == SOLCLIENT_OK, "content type set");
    FUZZ_CHECK(message.setBinaryAttachment(bytes, size) == SOLCLIENT_OK, "attachment set");
    return message.getMsgpackBody();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t none = 0;
    json value;
    try {
        value = readMsgpack(size > 0 ? data : &none, size);
    } catch (const json::parse_error&) {
        return 0;
    }
    FUZZ_CHECK(fuzz::nestingOf(value) <= maxBodyNesting, "an accepted value is within the nesting limit");
    fuzz::forEachText(value, [](const std::string& text) {
        FUZZ_CHECK(fuzz::isUtf8(text), "an accepted string is UTF-8");
    });
    fuzz::forEachValue(value, [](const json& item, size_t) {
        if (item.is_binary() && item.get_binary().has_subtype()) {
            const auto type = static_cast<int8_t>(item.get_binary().subtype());
            FUZZ_CHECK(type >= -1, "only the timestamp of the negative extension types");
            FUZZ_CHECK(type != -1 || item.get_binary().size() == 4 || item.get_binary().size() == 8 ||
                           item.get_binary().size() == 12,
                       "a timestamp of 4, 8 or 12 bytes");
        }
    });

    Envelo forwarded;
    FUZZ_CHECK(forwarded.setMsgpackBody(value) == SOLCLIENT_OK, "an accepted value is packed again");
    const std::vector<uint8_t> packed = forwarded.getBinaryAttachmentVector();
    json again;
    try {
        again = forwarded.getMsgpackBody();
    } catch (const json::parse_error& error) {
        FUZZ_CHECK(false, error.what());
    }
    FUZZ_CHECK(json::to_msgpack(again) == packed, "packed again, it reads back to the same bytes");

    // Its strings are UTF-8, so the JSON writer takes it too.
    Envelo asJson;
    try {
        FUZZ_CHECK(asJson.setJsonBody(value) == SOLCLIENT_OK, "an accepted value is written as JSON");
    } catch (const json::exception& error) {
        FUZZ_CHECK(false, error.what());
    }
    return 0;
}
