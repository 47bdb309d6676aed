// content_types.hpp: the content types a body is recorded under and the
// layout each names. The one place that compares content-type names: the
// core, to_dict, from_dict and the body setters all go through layoutOf.
//
// A name of kContentTypes matches exactly as written (the common names, and
// the only match for "", "sdt" and "bytes/json"). Any other is read as a
// media type (RFC 9110): the type/subtype without regard to case or the
// whitespace around it, compared with kMediaTypes or ending in the "+json"
// structured suffix (RFC 6839); its parameters are ignored but for a charset
// other than UTF-8, which makes the body unreadable (ForeignCharset).
#pragma once

#include <cstddef>
#include <string_view>

// How a body is laid out.
enum class BodyLayout {
    None,            // no layout known
    JsonText,        // the body is JSON text
    Msgpack,         // the body is one MessagePack document
    BytesJsonMap,    // a map whose one "bytes" field holds JSON text
    StructuredMap,   // a structured-data map
    ForeignCharset,  // JSON or MessagePack in a charset other than UTF-8: neither read nor written
};

struct ContentType {
    std::string_view name;
    BodyLayout layout;
};

// Names compared exactly as written, first: the common names cost one
// comparison each. The first name of a layout is the one its writers record.
inline constexpr ContentType kContentTypes[] = {
    {"json", BodyLayout::JsonText},         {"application/json", BodyLayout::JsonText},
    {"msgpack", BodyLayout::Msgpack},       {"bytes/json", BodyLayout::BytesJsonMap},
    {"sdt", BodyLayout::StructuredMap},     {"", BodyLayout::StructuredMap},
};

// Media types, compared without regard to case once the exact names miss.
inline constexpr ContentType kMediaTypes[] = {
    {"json", BodyLayout::JsonText},
    {"application/json", BodyLayout::JsonText},
    {"msgpack", BodyLayout::Msgpack},
    {"application/msgpack", BodyLayout::Msgpack},
    {"application/x-msgpack", BodyLayout::Msgpack},
    {"application/vnd.msgpack", BodyLayout::Msgpack},
};

// A subtype ending in this names JSON text ("application/cloudevents+json").
inline constexpr std::string_view kJsonSuffix = "+json";

namespace media_type {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr bool isSpace(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// type/subtype+json: one slash, a type, a subtype before the suffix, no
// whitespace.
constexpr bool hasJsonSuffix(std::string_view essence) {
    const std::size_t slash = essence.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    const std::string_view subtype = essence.substr(slash + 1);
    if (subtype.size() <= kJsonSuffix.size() || subtype.find('/') != std::string_view::npos) return false;
    for (const char c : essence) {
        if (isSpace(c)) return false;
    }
    return sameIgnoringCase(subtype.substr(subtype.size() - kJsonSuffix.size()), kJsonSuffix);
}

// Whether the parameters (the text after the first ';') name no charset, or
// UTF-8 ("utf-8" or "utf8", any case, quoted or not).
constexpr bool charsetIsUtf8(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        const std::string_view parameter = parameters.substr(0, end);
        parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !sameIgnoringCase(trimmed(parameter.substr(0, equals)), "charset")) {
            continue;
        }
        std::string_view value = trimmed(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!sameIgnoringCase(value, "utf-8") && !sameIgnoringCase(value, "utf8")) return false;
    }
    return true;
}

// The layout contentType names read as a media type.
constexpr BodyLayout layoutOf(std::string_view contentType) {
    const std::size_t semicolon = contentType.find(';');
    const std::string_view essence = trimmed(contentType.substr(0, semicolon));
    BodyLayout layout = BodyLayout::None;
    for (const ContentType& known : kMediaTypes) {
        if (sameIgnoringCase(known.name, essence)) layout = known.layout;
    }
    if (layout == BodyLayout::None && hasJsonSuffix(essence)) layout = BodyLayout::JsonText;
    if (layout == BodyLayout::None || semicolon == std::string_view::npos) return layout;
    return charsetIsUtf8(contentType.substr(semicolon + 1)) ? layout : BodyLayout::ForeignCharset;
}

}  // namespace media_type

// The layout contentType names; None for a name that names none.
constexpr BodyLayout layoutOf(std::string_view contentType) {
    for (const ContentType& known : kContentTypes) {
        if (known.name == contentType) return known.layout;
    }
    return media_type::layoutOf(contentType);
}

// The name a body written in layout is recorded under ("" for None and
// ForeignCharset, which no writer records).
constexpr std::string_view contentTypeOf(BodyLayout layout) {
    for (const ContentType& known : kContentTypes) {
        if (known.layout == layout) return known.name;
    }
    return {};
}
