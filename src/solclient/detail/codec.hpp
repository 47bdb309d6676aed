// codec.hpp: the byte encoding of structured containers (maps and streams).
//
// Format (little-endian, no alignment, read and written byte by byte):
//   container = kind:u8 (14 map, 15 stream) | total:u32 (whole encoding,
//               header included) | field*
//   field     = [map only: nameLen:u16 (name bytes + NUL) | name | NUL]
//               | type:u8 | value
//   value     = bool, u8, i8: 1 byte (bool is 0 or 1); u16, i16, wchar: 2;
//               u32, i32, float: 4; u64, i64, double: 8;
//               string: len:u32 (bytes + NUL) | bytes | NUL
//               bytearray: len:u32 | bytes
//               map, stream: a whole nested container (its kind byte equals
//               the type code)
//               null: nothing
//               destination: destType:i8 (-1..3) | len:u32 (bytes + NUL) | bytes | NUL
//
// Reader invariants (every read of an encoding obeys them, whatever the bytes):
//  1. A reader only sees [data, data + size). Before each read of n bytes it
//     checks n <= bytes left (can_read); it never forms a pointer past the end
//     and never adds an untrusted length to an offset before that check.
//  2. A string handed out lies inside the bytes, its NUL is its last byte and
//     it holds no other NUL, so strlen(value) + 1 == length.
//  3. A field name handed out obeys the same rule, with 1 <= nameLen.
//  4. A nested container handed out lies inside its parent, starts with the
//     kind byte equal to its type code and a total length >= the header size
//     that equals the bytes it covers.
//  5. Only type codes 0..17 are accepted; a bool byte is 0 or 1; a
//     destination type is -1..3 and its name obeys rule 2.
//  6. No reader recurses on its own beyond SOLCLIENT_MAX_NESTING_DEPTH levels
//     below the container it started from; opening a nested container deeper
//     than that bound fails.
//  7. A failed read changes neither the read position nor any out-parameter.
// The writer only produces encodings that pass validate(); containers copied
// into another one are validated first, unless this library wrote them (a
// caller-buffer container, whose depth it keeps as it grows).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "solclient.h"

namespace solclient::codec {

inline constexpr uint32_t kHeaderSize = 5;          // kind byte + u32 total length
inline constexpr uint32_t kMaxNameBytes = 0xFFFEu;  // field name bytes without the NUL (u16 length incl. NUL)
inline constexpr uint32_t kMaxLevel = SOLCLIENT_MAX_NESTING_DEPTH;  // the one name the library checks nesting by

static_assert(kHeaderSize == sizeof(uint8_t) + sizeof(uint32_t), "header is the kind byte and a u32 length");
static_assert(kMaxNameBytes + 1 == UINT16_MAX, "a name with its NUL fits the u16 name length");
static_assert(SOLCLIENT_MAP == 14 && SOLCLIENT_STREAM == 15, "container kind bytes are the type codes");
static_assert(SOLCLIENT_FIELD_TYPE_COUNT == 18, "type codes 0..17");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double");

// A read-only byte range.
struct Bytes {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// ---- little-endian scalars ----
inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Width in bytes of a fixed-size value, 0 for the other type codes.
inline constexpr uint32_t scalar_width(int32_t type) {
    switch (type) {
        case SOLCLIENT_BOOL:
        case SOLCLIENT_UINT8:
        case SOLCLIENT_INT8: return 1;
        case SOLCLIENT_UINT16:
        case SOLCLIENT_INT16:
        case SOLCLIENT_WCHAR: return 2;
        case SOLCLIENT_UINT32:
        case SOLCLIENT_INT32:
        case SOLCLIENT_FLOAT: return 4;
        case SOLCLIENT_UINT64:
        case SOLCLIENT_INT64:
        case SOLCLIENT_DOUBLE: return 8;
        default: return 0;
    }
}

inline constexpr bool is_container_type(int32_t type) { return type == SOLCLIENT_MAP || type == SOLCLIENT_STREAM; }

// Why a read or a validation failed.
struct Problem {
    // Made for every field read; only a failure writes the text.
    Problem() { text[0] = '\0'; }
    solClient_subCode_t sub = SOLCLIENT_SUBCODE_DATA_ERROR;
    char text[192];
};

// A decoded field; pointers point into the bytes that were read.
struct Field {
    int32_t type = SOLCLIENT_NULL;
    const char* name = nullptr;  // maps only, NUL-terminated
    uint32_t name_len = 0;       // without the NUL
    uint64_t bits = 0;           // a scalar's value (zero-extended) or a destination's type byte
    const uint8_t* data = nullptr;  // string or destination name (with NUL), byte array, or nested container bytes
    uint32_t length = 0;            // bytes at data
    uint32_t size = 0;              // bytes the whole field occupies
};

enum class Status { Ok, End, Bad };

// Reads the field at offset pos of a container's bytes (header included).
// pos == b.size gives End. named: the container is a map.
Status read_field(Bytes b, uint32_t pos, bool named, Field& f, Problem& why);

// Checks a top-level header: size >= header, kind byte, total == b.size.
bool check_header(Bytes b, int32_t kind, Problem& why);

// Walks a whole encoding whose container sits at nesting level `level`
// (levels below SOLCLIENT_MAX_NESTING_DEPTH allowed). On success gives the
// number of container levels below it.
bool validate(Bytes b, int32_t kind, uint32_t level, uint32_t& inner_depth, Problem& why);

// One field to write. For strings and destination names, length counts the
// NUL at data[length-1].
struct FieldOut {
    int32_t type = SOLCLIENT_NULL;
    const char* name = nullptr;  // null in streams
    uint32_t name_len = 0;       // without the NUL
    uint64_t bits = 0;           // scalar value bits, or a destination's type as a byte
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// The encoder is inline: each typed add, whose type is a constant, compiles
// to one straight path (its size, then its bytes).

// Bytes the field takes once encoded (64-bit: may exceed a container's room).
inline uint64_t encoded_size(const FieldOut& f) {
    uint64_t n = 1;  // type code
    if (f.name != nullptr) n += 2 + static_cast<uint64_t>(f.name_len) + 1;
    if (uint32_t w = scalar_width(f.type); w != 0) return n + w;
    switch (f.type) {
        case SOLCLIENT_STRING:
        case SOLCLIENT_BYTEARRAY: return n + 4 + f.length;
        case SOLCLIENT_DESTINATION: return n + 1 + 4 + f.length;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: return n + f.length;
        default: return n;
    }
}

// Writes exactly encoded_size(f) bytes at dst. f.data may lie before dst.
inline void write_field(uint8_t* dst, const FieldOut& f) {
    uint8_t* p = dst;
    if (f.name != nullptr) {
        put_u16(p, static_cast<uint16_t>(f.name_len + 1));
        p += 2;
        std::memmove(p, f.name, f.name_len);
        p += f.name_len;
        *p++ = 0;
    }
    *p++ = static_cast<uint8_t>(f.type);
    if (uint32_t w = scalar_width(f.type); w != 0) {
        for (uint32_t i = 0; i < w; ++i) p[i] = static_cast<uint8_t>(f.bits >> (8 * i));
        return;
    }
    switch (f.type) {
        case SOLCLIENT_DESTINATION:
            *p++ = static_cast<uint8_t>(f.bits);
            [[fallthrough]];
        case SOLCLIENT_STRING:
        case SOLCLIENT_BYTEARRAY:
            put_u32(p, f.length);
            p += 4;
            if (f.length != 0) std::memmove(p, f.data, f.length);
            break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: std::memmove(p, f.data, f.length); break;
        default: break;
    }
}

inline void write_header(uint8_t* dst, int32_t kind, uint32_t total) {
    dst[0] = static_cast<uint8_t>(kind);
    put_u32(dst + 1, total);
}

}  // namespace solclient::codec
