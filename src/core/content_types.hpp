// content_types.hpp: the content types a body is recorded under and the
// layout each names. The one place that compares content-type names: the
// core, to_dict, from_dict and the body setters all go through layoutOf, so
// a new name (or, later, a parsed media type) is added here alone.
#pragma once

#include <string_view>

// How a body is laid out.
enum class BodyLayout {
    None,           // no layout known
    JsonText,       // the body is JSON text
    Msgpack,        // the body is one MessagePack document
    BytesJsonMap,   // a map whose one "bytes" field holds JSON text
    StructuredMap,  // a structured-data map
};

struct ContentType {
    std::string_view name;
    BodyLayout layout;
};

// Names compared exactly as written. The first name of a layout is the one
// its writers record.
inline constexpr ContentType kContentTypes[] = {
    {"json", BodyLayout::JsonText},         {"application/json", BodyLayout::JsonText},
    {"msgpack", BodyLayout::Msgpack},       {"bytes/json", BodyLayout::BytesJsonMap},
    {"sdt", BodyLayout::StructuredMap},     {"", BodyLayout::StructuredMap},
};

// The layout contentType names; None for a name the table does not hold.
constexpr BodyLayout layoutOf(std::string_view contentType) {
    for (const ContentType& known : kContentTypes) {
        if (known.name == contentType) return known.layout;
    }
    return BodyLayout::None;
}

// The name a body written in layout is recorded under ("" for None).
constexpr std::string_view contentTypeOf(BodyLayout layout) {
    for (const ContentType& known : kContentTypes) {
        if (known.layout == layout) return known.name;
    }
    return {};
}
