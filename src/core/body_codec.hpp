// body_codec.hpp: the strict codec of JSON and MessagePack message bodies.
// The readers take bytes that may come from anyone and decide as the Python
// side's decoders do on the same bytes; the writers give what the readers
// take back. No message and no shared state here: Envelo's body getters and
// setters are a content-type check around these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The deepest nesting of arrays and objects (MessagePack maps) that a JSON or
// MessagePack body may have: every container open at once counts, so "[]" is
// one level and "[[1]]" two, and a scalar at the bottom adds none. The Python
// side's readers accept exactly as deep.
constexpr std::size_t maxBodyNesting = 1024;

// Reads exactly one JSON text (RFC 8259) in UTF-8 without a byte-order mark.
// Malformed text, a raw NUL byte, a number beyond the range of a double,
// anything after the value and nesting past maxBodyNesting throw
// nlohmann::json::parse_error. The nesting check stops at the first
// container too many, without reading further.
nlohmann::json decodeJsonBody(std::span<const uint8_t> bytes);

// Reads exactly one MessagePack value. Every string, map keys included, must
// be valid UTF-8 (no overlong forms, no surrogates), map keys must be
// strings, and of the negative extension types only the timestamp (-1, of 4,
// 8 or 12 bytes, at most 999999999 nanoseconds) is accepted. Extension
// values come back as binary values with their type as subtype (-1 as 255).
// Anything else, and nesting past maxBodyNesting, throws
// nlohmann::json::parse_error as decodeJsonBody does.
nlohmann::json decodeMsgpackBody(std::span<const uint8_t> bytes);

// Throws nlohmann::json::out_of_range (408, naming the limit) when value is
// nested deeper than maxBodyNesting. Walks without recursion and with memory
// bounded by the limit, so a value of any depth may be checked.
void checkBodyNesting(const nlohmann::json& value);

// Compact JSON text, object keys in order, non-ASCII written as UTF-8. A
// string that is not valid UTF-8 throws nlohmann::json::type_error. The
// nesting is not checked: call checkBodyNesting first.
std::string encodeJsonBody(const nlohmann::json& value);

// The MessagePack encoding, map keys in order; binary values with a subtype
// become extension values of that type. The nesting is not checked.
std::vector<uint8_t> encodeMsgpackBody(const nlohmann::json& value);
