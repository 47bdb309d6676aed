// body_codec.cpp: the strict JSON and MessagePack body codec (see body_codec.hpp).
#include "body_codec.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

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

// Builds a body's value from the JSON library's parse events (its SAX
// interface) and refuses what the Python side refuses: nesting past
// maxBodyNesting, stopped at the first container too many, and, for
// MessagePack, strings that are not UTF-8 and extension types Python does
// not read. Every refusal is a parse error. The open containers are kept on
// a stack of pointers, so building never recurses; a pointer stays valid
// while its container is open, because nothing is added to the container's
// parent until it closes.
class BoundedBodyBuilder {
public:
    enum class Format { Json, Msgpack };

    BoundedBodyBuilder(json& result, Format format) : root_(result), format_(format) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add(value); }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return add(value); }
    // Strings are copied, not moved: the JSON reader keeps its buffer for
    // the next token, and a moved-from buffer would grow anew each time.
    bool string(json::string_t& value) {
        checkText(value);
        return add(value);
    }
    bool binary(json::binary_t& value) {
        if (!value.has_subtype()) {
            return add(json::binary(std::move(value)));
        }
        const auto subtype = value.subtype();
        if (format_ == Format::Msgpack && !isAcceptedExtension(value)) {
            refuse("MessagePack extension type " + std::to_string(static_cast<int8_t>(subtype)) + " of " +
                   std::to_string(value.size()) + " bytes is not accepted");
        }
        return add(json::binary(std::move(value), subtype));
    }
    bool start_object(std::size_t /*count*/) { return open(json::value_t::object); }
    // Holds the place of the key's value: null for a new key, the earlier
    // value of a repeated one, which the next value replaces (the last wins).
    bool key(json::string_t& name) {
        checkText(name);
        member_ = &open_.back()->get_ref<json::object_t&>()[name];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*count*/) { return open(json::value_t::array); }
    bool end_array() { return close(); }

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
    // Puts a value where the reader stands (the whole body, the next item of
    // an array, or the value of the last key) and returns where it went. The
    // value is made in its place, from what the reader gave.
    template <class Value>
    json* place(Value&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<Value>(value));
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            return &container.get_ref<json::array_t&>().emplace_back(std::forward<Value>(value));
        }
        *member_ = json(std::forward<Value>(value));
        return member_;
    }
    template <class Value>
    bool add(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    bool open(json::value_t type) {
        if (open_.size() == maxBodyNesting) {
            refuse(nestingLimitText());
        }
        open_.push_back(place(type));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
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

    json& root_;
    Format format_;
    std::vector<json*> open_;   // the containers open, outermost first
    json* member_ = nullptr;    // the value of the last key read
};

template <class Bytes>
json readBody(const Bytes& bytes, BoundedBodyBuilder::Format format) {
    json result;
    BoundedBodyBuilder builder(result, format);
    const auto inputFormat =
        format == BoundedBodyBuilder::Format::Json ? json::input_format_t::json : json::input_format_t::msgpack;
    // Read as chars: the standard library defines character traits for no
    // other byte type (libc++ has none for unsigned char). strict: the whole
    // input is one value; comments are not JSON.
    const auto* first = reinterpret_cast<const char*>(bytes.data());
    json::sax_parse(first, first + bytes.size(), &builder, inputFormat, true, false);
    return result;
}

constexpr std::array<uint8_t, 3> utf8ByteOrderMark{0xef, 0xbb, 0xbf};

}  // namespace

nlohmann::json decodeJsonBody(std::span<const uint8_t> bytes) {
    // The JSON library skips a byte-order mark; JSON text must not begin with
    // one (RFC 8259), and the Python side refuses it.
    if (bytes.size() >= utf8ByteOrderMark.size() &&
        std::equal(utf8ByteOrderMark.begin(), utf8ByteOrderMark.end(), bytes.begin())) {
        throw json::parse_error::create(101, std::size_t{1}, "JSON text begins with a byte-order mark", nullptr);
    }
    // The parser takes a NUL byte for the end of input, so text after one
    // would pass unread. JSON text never holds a raw NUL: read a copy with
    // each turned into a control character, which the parser refuses where
    // it stands.
    std::vector<uint8_t> text(bytes.begin(), bytes.end());
    std::replace(text.begin(), text.end(), uint8_t{0}, uint8_t{0x1f});
    return readBody(text, BoundedBodyBuilder::Format::Json);
}

nlohmann::json decodeMsgpackBody(std::span<const uint8_t> bytes) {
    return readBody(bytes, BoundedBodyBuilder::Format::Msgpack);
}

// One entry per open container on a stack of its own.
void checkBodyNesting(const nlohmann::json& value) {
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

std::string encodeJsonBody(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::vector<uint8_t> encodeMsgpackBody(const nlohmann::json& value) { return json::to_msgpack(value); }
