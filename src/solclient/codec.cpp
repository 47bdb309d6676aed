// codec.cpp: reading and validating container encodings (the writer is
// inline, in codec.hpp).
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "detail/codec.hpp"

namespace solclient::codec {
namespace {

// A bounds-checked read position over [p, end).
class Cursor {
public:
    // begin is kept apart from pos so that offset() counts from the start of the whole container,
    // not from the field being read.
    Cursor(const uint8_t* begin, const uint8_t* pos, const uint8_t* end) : begin_(begin), p_(pos), end_(end) {}

    // Compares n with the bytes left instead of forming p_ + n, so a huge length from the input
    // cannot push the pointer out of range. This relies on p_ never passing end_.
    bool can_read(uint64_t n) const { return n <= static_cast<uint64_t>(end_ - p_); }
    uint64_t left() const { return static_cast<uint64_t>(end_ - p_); }
    uint32_t offset() const { return static_cast<uint32_t>(p_ - begin_); }
    const uint8_t* here() const { return p_; }

    // Reads n <= 8 bytes as a little-endian integer; caller checked can_read(n).
    uint64_t take_le(size_t n) {
        uint64_t v = get_le(p_, n);
        p_ += n;
        return v;
    }
    void skip(uint64_t n) { p_ += n; }  // caller checked can_read(n)

private:
    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
};

// The attribute lets the compiler check the arguments against fmt. The result is always false, so
// a bool function can fail with "return bad(...)"; read_field ignores it and returns Status::Bad
// itself.
bool bad(Problem& why, solClient_subCode_t sub, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool bad(Problem& why, solClient_subCode_t sub, const char* fmt, ...) {
    why.sub = sub;
    va_list ap;
    va_start(ap, fmt);
    // A message longer than why.text is cut to fit and still NUL-terminated.
    std::vsnprintf(why.text, sizeof why.text, fmt, ap);
    va_end(ap);
    return false;
}

// A NUL-terminated run of n bytes (n >= 1) whose only NUL is the last byte.
bool is_c_string(const uint8_t* p, uint32_t n) {
    // n >= 1 is tested first because n - 1 would wrap at zero. The bytes "ab\0" with n = 3 pass,
    // "a\0\0" fails on the NUL at index 1, and an empty string is n = 1.
    return n >= 1 && p[n - 1] == 0 && std::memchr(p, 0, n - 1) == nullptr;
}

}  // namespace

// Decodes the one field at pos, checking each length before using it. out is written only on
// Status::Ok, and its name and data point into b, so b's bytes must outlive it. A nested container
// is checked only as far as its kind and size; validate descends into it.
Status read_field(Bytes b, uint32_t pos, bool named, Field& out, Problem& why) {
    if (pos >= b.size) {
        // Landing exactly on the end is how a walk finishes; a position beyond it can only be a
        // mistake, so it is reported as Bad.
        if (pos == b.size) return Status::End;
        bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "read position %" PRIu32 " past the end (%" PRIu32 ")", pos, b.size);
        return Status::Bad;
    }
    Cursor c(b.data, b.data + pos, b.data + b.size);
    Field f;
    if (named) {
        if (!c.can_read(2)) {
            bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "truncated field name length at offset %" PRIu32, c.offset());
            return Status::Bad;
        }
        // The stored length counts the closing NUL, so "id" is stored as 3 and gives name_len 2. A
        // length of 1 is an empty name and is accepted, while 0 has no room for the NUL.
        uint32_t nlen = static_cast<uint32_t>(c.take_le(2));
        if (nlen == 0) {
            bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "field name length 0 at offset %" PRIu32, pos);
            return Status::Bad;
        }
        if (!c.can_read(nlen)) {
            bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "field name of %" PRIu32 " bytes past the end (%" PRIu64 " left)",
                nlen, c.left());
            return Status::Bad;
        }
        if (!is_c_string(c.here(), nlen)) {
            bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "field name at offset %" PRIu32 " is not one NUL-terminated string",
                c.offset());
            return Status::Bad;
        }
        f.name = reinterpret_cast<const char*>(c.here());
        f.name_len = nlen - 1;
        c.skip(nlen);
    }
    if (!c.can_read(1)) {
        bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "truncated field: no type code at offset %" PRIu32, c.offset());
        return Status::Bad;
    }
    // Taken before the type byte is consumed, so later messages can still point at it.
    const uint32_t type_at = c.offset();
    f.type = static_cast<int32_t>(c.take_le(1));
    // A width of 0 means the type has no fixed-size value, and the switch below handles it.
    if (uint32_t w = scalar_width(f.type); w != 0) {
        if (!c.can_read(w)) {
            bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "truncated value of type %d at offset %" PRIu32, f.type, c.offset());
            return Status::Bad;
        }
        // The value is kept as a plain unsigned integer; no conversion to a signed or floating
        // type happens here.
        f.bits = c.take_le(w);
        if (f.type == SOLCLIENT_BOOL && f.bits > 1) {
            bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "boolean byte %" PRIu64 " at offset %" PRIu32 " is not 0 or 1", f.bits,
                type_at + 1);
            return Status::Bad;
        }
    } else {
        switch (f.type) {
            case SOLCLIENT_STRING:
            case SOLCLIENT_BYTEARRAY: {
                if (!c.can_read(4)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "truncated length at offset %" PRIu32, c.offset());
                    return Status::Bad;
                }
                uint32_t len = static_cast<uint32_t>(c.take_le(4));
                // The bounds check must come before is_c_string, which reads len bytes. A byte
                // array may have length 0, but a string may not, since its length includes the
                // NUL.
                if (!c.can_read(len)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR,
                        "value of %" PRIu32 " bytes at offset %" PRIu32 " past the end (%" PRIu64 " left)", len,
                        c.offset(), c.left());
                    return Status::Bad;
                }
                if (f.type == SOLCLIENT_STRING && !is_c_string(c.here(), len)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "string at offset %" PRIu32 " is not one NUL-terminated string",
                        c.offset());
                    return Status::Bad;
                }
                f.data = c.here();
                f.length = len;
                c.skip(len);
                break;
            }
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM: {
                if (!c.can_read(kHeaderSize)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "truncated nested container header at offset %" PRIu32,
                        c.offset());
                    return Status::Bad;
                }
                // The header is only peeked at: f.data has to start at it, because validate passes
                // these bytes to check_header again.
                const uint8_t* start = c.here();
                if (start[0] != f.type) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "nested container kind %u does not match type code %d",
                        static_cast<unsigned>(start[0]), f.type);
                    return Status::Bad;
                }
                uint32_t total = static_cast<uint32_t>(get_le(start + 1, 4));
                // total includes the header. A smaller value, such as 0, would leave the cursor
                // inside the header and its bytes would be read as the next field.
                if (total < kHeaderSize || !c.can_read(total)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR,
                        "nested container of %" PRIu32 " bytes at offset %" PRIu32 " does not fit (%" PRIu64 " left)",
                        total, c.offset(), c.left());
                    return Status::Bad;
                }
                f.data = start;
                f.length = total;
                c.skip(total);
                break;
            }
            case SOLCLIENT_DESTINATION: {
                if (!c.can_read(1 + 4)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "truncated destination at offset %" PRIu32, c.offset());
                    return Status::Bad;
                }
                // Read as a signed byte, so 0xFF becomes -1 before the range check.
                const auto dtype = static_cast<int8_t>(c.take_le(1));
                if (dtype < SOLCLIENT_NULL_DESTINATION || dtype > SOLCLIENT_QUEUE_TEMP_DESTINATION) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "destination type %d at offset %" PRIu32 " out of range",
                        static_cast<int>(dtype), c.offset() - 1);
                    return Status::Bad;
                }
                uint32_t len = static_cast<uint32_t>(c.take_le(4));
                if (!c.can_read(len) || !is_c_string(c.here(), len)) {
                    bad(why, SOLCLIENT_SUBCODE_DATA_ERROR,
                        "destination name of %" PRIu32 " bytes at offset %" PRIu32 " is past the end or not one "
                        "NUL-terminated string",
                        len, c.offset());
                    return Status::Bad;
                }
                // Going through uint8_t stops sign extension: -1 is stored as 255, and a reader
                // must narrow it to int8_t to get the sign back.
                f.bits = static_cast<uint8_t>(dtype);
                f.data = c.here();
                f.length = len;
                c.skip(len);
                break;
            }
            case SOLCLIENT_NULL: break;
            default:
                bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "unknown type code %d at offset %" PRIu32, f.type, type_at);
                return Status::Bad;
        }
    }
    // Name, type and value together: "id" holding the string "ab" takes 2 + 3 + 1 + 4 + 3 = 13
    // bytes in a map. It is at least 1, so a walk that adds it to pos moves forward.
    f.size = c.offset() - pos;
    out = f;
    return Status::Ok;
}

bool check_header(Bytes b, int32_t kind, Problem& why) {
    if (b.data == nullptr || b.size < kHeaderSize)
        return bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "container of %" PRIu32 " bytes is shorter than its header",
                   b.size);
    if (b.data[0] != kind)
        return bad(why, SOLCLIENT_SUBCODE_DATA_ERROR, "container kind byte %u is not %s",
                   static_cast<unsigned>(b.data[0]), kind == SOLCLIENT_MAP ? "a map (14)" : "a stream (15)");
    uint32_t total = static_cast<uint32_t>(get_le(b.data + 1, 4));
    // The sizes must match exactly, so trailing bytes are refused as well as missing ones.
    if (total != b.size)
        return bad(why, SOLCLIENT_SUBCODE_DATA_ERROR,
                   "container header says %" PRIu32 " bytes but %" PRIu32 " are present", total, b.size);
    return true;
}

// Walks the fields and recurses into nested containers. inner_depth is set only on success: 0 with
// no container inside, 1 for a map holding a flat stream. Offsets in a nested failure count from
// that nested container's start.
bool validate(Bytes b, int32_t kind, uint32_t level, uint32_t& inner_depth, Problem& why) {
    // Checked before anything is read, which bounds the recursion whatever the input holds.
    if (level > kMaxLevel)
        return bad(why, SOLCLIENT_SUBCODE_NESTING_TOO_DEEP, "containers nested deeper than %u levels",
                   static_cast<unsigned>(kMaxLevel));
    if (!check_header(b, kind, why)) return false;
    uint32_t depth = 0;
    uint32_t pos = kHeaderSize;
    for (;;) {
        Field f;
        // Only a map's fields carry names; a stream's fields begin at the type code.
        Status s = read_field(b, pos, kind == SOLCLIENT_MAP, f, why);
        if (s == Status::End) break;
        if (s == Status::Bad) return false;
        if (is_container_type(f.type)) {
            uint32_t child = 0;
            if (!validate(Bytes{f.data, f.length}, f.type, level + 1, child, why)) return false;
            // The deepest child decides: children of depth 0 and 2 give 3.
            depth = std::max(depth, child + 1);
        }
        pos += f.size;
    }
    inner_depth = depth;
    return true;
}

}  // namespace solclient::codec
