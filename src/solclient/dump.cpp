// dump.cpp: solClient_msg_dump, a readable description of a message.
//
// The text is always valid UTF-8: names and strings keep their valid UTF-8
// sequences and show every other byte, and control characters, as \xHH; raw
// bytes are shown as ASCII with \xHH escapes. Output that does not fit is cut
// after its last whole line (or, when not even one line fits, at a character
// boundary) and always NUL-terminated.
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.hpp"

namespace solclient {
namespace {

// A sequence that starts below this limit is shown whole, so a four-byte character starting at
// byte 63 brings the preview to 67 bytes.
constexpr size_t kStringPreview = 64;   // bytes of a string or name shown
constexpr size_t kBytesPreview = 32;    // bytes of a byte array or raw attachment shown
constexpr int kMaxFieldsShown = 64;     // fields listed per container
// Counts the top container as the first level. It also bounds the recursion between fields and
// field_value, whatever nesting the bytes claim.
constexpr uint32_t kMaxLevelsShown = 4; // nested containers listed this deep

// Text under construction; stops growing once past the caller's buffer.
class Text {
public:
    explicit Text(size_t limit) : limit_(limit) {}
    // Strictly greater: text of exactly limit_ bytes still fits. The append that crosses the limit
    // is kept whole, so a size above the limit tells solClient_msg_dump that it must cut.
    bool full() const { return s_.size() > limit_; }
    void add(const char* p, size_t n) {
        if (!full()) s_.append(p, n);
    }
    void add(const char* p) { add(p, std::strlen(p)); }
    void addf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full()) return;
        // One call adds at most 255 bytes and the rest is dropped, so text of unbounded length
        // goes through add instead.
        char tmp[256];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n > 0) add(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
    }
    void indent(uint32_t level) {
        for (uint32_t i = 0; i < level; ++i) add("  ", 2);
    }
    const std::string& str() const { return s_; }

private:
    std::string s_;
    size_t limit_;
};

void hex_escape(Text& t, uint8_t b) { t.addf("\\x%02X", static_cast<unsigned>(b)); }

// Length of the valid UTF-8 sequence at p (n bytes left), 0 if invalid.
size_t utf8_sequence(const uint8_t* p, size_t n) {
    // Read before n is looked at, so callers must pass at least one byte.
    const uint8_t b = p[0];
    if (b < 0x80) return 1;
    // Tests i < n before reading, and the && chains stop at the first failure, so a sequence cut
    // off by the end of the data yields 0 without a read past it. The narrower second-byte ranges
    // below refuse overlong forms (E0 80 80, F0 80 80 80) and values above U+10FFFF (F4 90 80 80).
    auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// A quoted string: valid printable UTF-8 as is, everything else escaped.
void quoted(Text& t, const uint8_t* p, size_t n) {
    t.add("\"", 1);
    size_t i = 0;
    // The limit is tested between sequences, never inside one, so a character is not split by the
    // preview. A full text ends the loop early, since further adds would be ignored.
    while (i < n && i < kStringPreview && !t.full()) {
        const uint8_t b = p[i];
        const size_t len = utf8_sequence(p + i, n - i);
        if (len == 1 && b >= 0x20 && b != 0x7F) {
            // Quotes and backslashes in the data get a backslash, so they can't be taken for the
            // closing quote or for the start of an \xHH escape.
            if (b == '"' || b == '\\') t.add("\\", 1);
            t.add(reinterpret_cast<const char*>(p + i), 1);
        } else if (len > 1 && !(b == 0xC2 && p[i + 1] < 0xA0)) {  // C1 controls are escaped
            t.add(reinterpret_cast<const char*>(p + i), len);
        } else {
            // An invalid byte is escaped alone and decoding resumes at the very next byte, so a
            // valid character after it still shows. A C1 control is escaped over its full length:
            // C2 85 becomes \xC2\x85.
            const size_t k = len == 0 ? 1 : len;
            for (size_t j = 0; j < k; ++j) hex_escape(t, p[i + j]);
            i += k;
            continue;
        }
        i += len;
    }
    t.add("\"", 1);
    // Counts source bytes, not characters or escaped output: 100 ASCII letters show 64 and then
    // "(36 more bytes)".
    if (i < n) t.addf(" (%zu more bytes)", n - i);
}

void quoted(Text& t, const char* s, size_t n) { quoted(t, reinterpret_cast<const uint8_t*>(s), n); }

// Raw bytes as ASCII with \xHH escapes.
void bytes_preview(Text& t, const uint8_t* p, size_t n) {
    t.add("\"", 1);
    // Unlike quoted, this cuts at an exact byte count, as each byte is rendered by itself and
    // bytes from 0x7F up are escaped even where they form valid UTF-8. With n of 0, p is never
    // read.
    const size_t shown = std::min(n, kBytesPreview);
    for (size_t i = 0; i < shown; ++i) {
        const uint8_t b = p[i];
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
            t.add(reinterpret_cast<const char*>(&b), 1);
        else if (b == '"' || b == '\\') {
            t.add("\\", 1);
            t.add(reinterpret_cast<const char*>(&b), 1);
        } else
            hex_escape(t, b);
    }
    t.add("\"", 1);
    if (shown < n) t.addf(" (%zu more bytes)", n - shown);
}

const char* type_name(int32_t type) {
    // Indexed by the numeric field type, so the order must match the SOLCLIENT_ field type
    // constants, with one name for each number below SOLCLIENT_FIELD_TYPE_COUNT.
    static constexpr const char* kNames[] = {"BOOL",  "UINT8",  "INT8",      "UINT16", "INT16",  "UINT32",
                                             "INT32", "UINT64", "INT64",     "WCHAR",  "STRING", "BYTEARRAY",
                                             "FLOAT", "DOUBLE", "MAP",       "STREAM", "NULL", "DESTINATION"};
    return type >= 0 && type < SOLCLIENT_FIELD_TYPE_COUNT ? kNames[type] : "?";
}

const char* dest_type_name(solClient_destinationType t) {
    switch (t) {
        case SOLCLIENT_TOPIC_DESTINATION: return "Topic";
        case SOLCLIENT_QUEUE_DESTINATION: return "Queue";
        case SOLCLIENT_TOPIC_TEMP_DESTINATION: return "TemporaryTopic";
        case SOLCLIENT_QUEUE_TEMP_DESTINATION: return "TemporaryQueue";
        // Covers the null destination and also any value outside the four named types.
        default: return "Null";
    }
}

const char* mode_name(uint32_t mode) {
    switch (mode) {
        case SOLCLIENT_DELIVERY_MODE_PERSISTENT: return "PERSISTENT";
        case SOLCLIENT_DELIVERY_MODE_NONPERSISTENT: return "NONPERSISTENT";
        default: return "DIRECT";
    }
}

// A floating-point value with the fewest digits that read back the same.
template <class F>
void shortest(Text& t, F v, int min_digits, int max_digits) {
    // Tries rising precision until the text parses back to v. The float 1/3 fails at 6 digits
    // (0.333333) and at 7, and stops at 8 with 0.33333334. The callers' upper limits, 9 for float
    // and 17 for double, are enough to round-trip any IEEE value.
    char tmp[64];
    for (int digits = min_digits; digits <= max_digits; ++digits) {
        std::snprintf(tmp, sizeof tmp, "%.*g", digits, static_cast<double>(v));
        // A float is parsed with strtof, which rounds once, straight to float; going through
        // strtod and a cast could round twice and compare unequal.
        const F back = sizeof(F) == sizeof(float) ? static_cast<F>(std::strtof(tmp, nullptr)) : static_cast<F>(std::strtod(tmp, nullptr));
        if (back == v || v != v) break;  // NaN never compares equal
    }
    t.add(tmp);
}

// Pads the name to 20 columns so that the values line up; a longer name would not be cut.
void label(Text& t, const char* name) { t.addf("%-20s", name); }

// Declared ahead because field_value and fields call each other for nested containers.
void fields(Text& t, codec::Bytes b, bool named, uint32_t level);

// One field's value on the current line, and nested fields below it.
void field_value(Text& t, const codec::Field& f, uint32_t level) {
    t.add(type_name(f.type));
    t.add(" ", 1);
    switch (f.type) {
        case SOLCLIENT_BOOL: t.add(f.bits != 0 ? "true" : "false"); break;
        case SOLCLIENT_UINT8:
        case SOLCLIENT_UINT16:
        case SOLCLIENT_UINT32:
        case SOLCLIENT_UINT64: t.addf("%" PRIu64, f.bits); break;
        // The narrowing casts keep the low bits and restore the sign: a low byte of 0xFF prints as
        // -1, whatever the bits above it hold. INT16 and INT32 work the same way.
        case SOLCLIENT_INT8: t.addf("%d", static_cast<int>(static_cast<int8_t>(f.bits))); break;
        case SOLCLIENT_INT16: t.addf("%d", static_cast<int>(static_cast<int16_t>(f.bits))); break;
        case SOLCLIENT_INT32: t.addf("%" PRId32, static_cast<int32_t>(static_cast<uint32_t>(f.bits))); break;
        case SOLCLIENT_INT64: t.addf("%" PRId64, static_cast<int64_t>(f.bits)); break;
        case SOLCLIENT_WCHAR: t.addf("U+%04X", static_cast<unsigned>(f.bits)); break;
        case SOLCLIENT_FLOAT: shortest(t, std::bit_cast<float>(static_cast<uint32_t>(f.bits)), 6, 9); break;
        case SOLCLIENT_DOUBLE: shortest(t, std::bit_cast<double>(f.bits), 15, 17); break;
        // The last byte counted by length is not part of the text shown, here and for
        // destinations, so length must be at least 1: the unsigned subtraction would wrap on 0.
        case SOLCLIENT_STRING: quoted(t, f.data, f.length - 1); break;
        case SOLCLIENT_DESTINATION:
            // The type is the low byte read as signed, so 0xFF becomes -1, the null destination.
            t.add(dest_type_name(static_cast<solClient_destinationType>(static_cast<int8_t>(f.bits))));
            t.add(" ", 1);
            quoted(t, f.data, f.length - 1);
            break;
        case SOLCLIENT_BYTEARRAY:
            t.addf("%" PRIu32 " bytes ", f.length);
            bytes_preview(t, f.data, f.length);
            break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM:
            t.addf("%" PRIu32 " bytes", f.length);
            // Fields of the top container come with level 0, so listings are made at levels 0 to
            // 3; a container found inside level 3 gets only its size.
            if (level + 1 >= kMaxLevelsShown) {
                t.add(" (not listed)");
                break;
            }
            t.add("\n", 1);
            fields(t, {f.data, f.length}, f.type == SOLCLIENT_MAP, level + 1);
            // Returns rather than breaks: the nested listing has ended its own lines, and the
            // newline after the switch would add a blank one.
            return;
        default: break;
    }
    t.add("\n", 1);
}

// The fields of a container encoding, one per line, indented by level.
void fields(Text& t, codec::Bytes b, bool named, uint32_t level) {
    int shown = 0;
    codec::Problem why;
    // Starts just past the header, which is not examined here, and moves on by each field's
    // encoded size. A full text also ends the walk, so a small buffer doesn't cost a pass over a
    // large container.
    for (uint32_t pos = codec::kHeaderSize; !t.full();) {
        codec::Field f;
        codec::Status s = codec::read_field(b, pos, named, f, why);
        if (s == codec::Status::End) return;
        t.indent(level + 1);
        // Without a valid field there is no size to step over, so the walk can't go on; the fields
        // listed before it stay in the text.
        if (s == codec::Status::Bad) {
            t.add("<malformed: ");
            quoted(t, why.text, std::strlen(why.text));
            t.add(">\n");
            return;
        }
        // Tested after the read, so the note appears only if a 65th field really exists; a
        // container of exactly 64 fields ends through Status::End.
        if (shown == kMaxFieldsShown) {
            t.add("... more fields\n");
            return;
        }
        if (named) {
            quoted(t, f.name, f.name_len);
            t.add(" ", 1);
        }
        field_value(t, f, level);
        ++shown;
        pos += f.size;
    }
}

void destination(Text& t, const char* name, const Boxed<Destination>& d) {
    label(t, name);
    if (d) {
        t.add(dest_type_name(d->type));
        t.add(" ", 1);
        quoted(t, d->name.data(), d->name.size());
    } else {
        t.add("(none)");
    }
    t.add("\n", 1);
}

void header_string(Text& t, const char* name, const Boxed<std::string>& v) {
    label(t, name);
    if (v)
        quoted(t, v->data(), v->size());
    else
        t.add("(none)");
    t.add("\n", 1);
}

void describe(Text& t, const Message& m) {
    destination(t, "Destination:", m.destination);
    destination(t, "ReplyTo:", m.reply_to);
    label(t, "DeliveryMode:");
    t.addf("%s\n", mode_name(m.delivery_mode));
    label(t, "ClassOfService:");
    t.addf("%" PRIu32 "\n", m.cos);
    label(t, "ElidingEligible:");
    t.add(m.eliding ? "yes\n" : "no\n");
    label(t, "ReplyMessage:");
    t.add(m.reply ? "yes\n" : "no\n");
    label(t, "DeliverToOne:");
    t.add(m.deliver_to_one ? "yes\n" : "no\n");
    header_string(t, "CorrelationId:", m.correlation_id);
    header_string(t, "HttpContentType:", m.http_content_type);

    label(t, "UserProperties:");
    if (m.user_properties) {
        const codec::Bytes b = m.user_properties->bytes();
        t.addf("map, %" PRIu32 " bytes\n", b.size);
        fields(t, b, true, 0);
    } else {
        t.add("(none)\n");
    }

    label(t, "BinaryAttachment:");
    if (m.attachment_kind == AttachmentKind::None) {
        t.add("(none)\n");
        // Leaves before attachment is dereferenced below: each kind other than None must come with
        // a non-null attachment.
        return;
    }
    const codec::Bytes b{m.attachment->data(), static_cast<uint32_t>(m.attachment->size())};
    switch (m.attachment_kind) {
        case AttachmentKind::Raw:
            t.addf("raw, %" PRIu32 " bytes ", b.size);
            bytes_preview(t, b.data, b.size);
            t.add("\n", 1);
            break;
        case AttachmentKind::Map:
        case AttachmentKind::Stream: {
            const bool is_map = m.attachment_kind == AttachmentKind::Map;
            t.addf("%s, %" PRIu32 " bytes\n", is_map ? "map" : "stream", b.size);
            codec::Problem why;
            // fields skips the header unread, so it is checked here against the attachment's kind
            // before the walk.
            if (!codec::check_header(b, is_map ? SOLCLIENT_MAP : SOLCLIENT_STREAM, why)) {
                t.indent(1);
                t.add("<malformed: ");
                quoted(t, why.text, std::strlen(why.text));
                t.add(">\n");
                break;
            }
            fields(t, b, is_map, 0);
            break;
        }
        default: break;
    }
}

}  // namespace
}  // namespace solclient

using namespace solclient;

extern "C" solClient_returnCode_t solClient_msg_dump(solClient_opaqueMsg_pt msg_p, char* buffer_p, size_t bufferSize) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        // Reached only once on_message has accepted the handle, so a bad handle is reported ahead
        // of a bad buffer.
        if (buffer_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null dump buffer");
        if (bufferSize == 0) return fail(SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE, "insufficient space: dump buffer of 0 bytes");
        const size_t room = bufferSize - 1;  // bytes of text before the NUL
        Text t(room);
        describe(t, *m);
        const std::string& s = t.str();
        size_t n = s.size();
        if (n > room) {
            // Keep whole lines if one fits, else cut at a character boundary.
            const size_t nl = room > 0 ? s.rfind('\n', room - 1) : std::string::npos;
            // The search starts at room - 1, so the newline itself is among the bytes kept. With
            // bufferSize 31, room is 30; a first line of "Destination:" padded to 20 plus "(none)"
            // and its newline takes 27 bytes, so n becomes 27 and the partial second line goes.
            if (nl != std::string::npos) {
                n = nl + 1;
            } else {
                // s[n] is the first byte dropped, and exists because s is longer than room. While
                // it is a continuation byte the cut lies inside a character, so it moves back to
                // that character's lead byte, possibly down to an empty text.
                n = room;
                while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
            }
        }
        std::memcpy(buffer_p, s.data(), n);
        // n is at most bufferSize - 1 on each path, so the terminator stays inside the buffer. A
        // shortened dump still returns SOLCLIENT_OK.
        buffer_p[n] = '\0';
        // Runs after the cut, which depends on the text still being UTF-8; the length passed
        // includes the NUL.
        if (strict::reporting().latin1) strict::toLatin1(buffer_p, n + 1, false);
        return SOLCLIENT_OK;
    });
}
