// Reading untrusted encodings: truncations, hostile lengths, guard pages,
// nesting bombs and a deterministic mutation fuzzer. Every read must end in
// a field, SOLCLIENT_EOS or a failure, never outside the bytes.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "helpers.hpp"

using namespace sctest;

namespace {

// Checks a field delivered from bytes [lo, hi): pointers inside, strings proper.
void expect_field_inside(const solClient_field_t& f, const char* name, const uint8_t* lo, const uint8_t* hi,
                         bool map) {
    // Compares n with the bytes left instead of computing b + n, so a huge length can't overflow
    // the pointer: with 4 bytes left, n = 0xFFFFFFFF is simply too large. A pointer equal to hi
    // passes only with n = 0.
    auto inside = [&](const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= lo && b <= hi && n <= static_cast<size_t>(hi - b);
    };
    ASSERT_GE(f.type, 0);
    ASSERT_LT(f.type, SOLCLIENT_FIELD_TYPE_COUNT);
    if (map) {
        ASSERT_NE(name, nullptr);
        ASSERT_TRUE(inside(name, 1));
        // The scan is bounded by hi, so the check itself can't run off the bytes. If no NUL is
        // found, n is all that is left and n + 1 fails the next assertion.
        const size_t n = strnlen(name, static_cast<size_t>(hi - reinterpret_cast<const uint8_t*>(name)));
        ASSERT_TRUE(inside(name, n + 1)) << "name without NUL inside the bytes";
    } else {
        // The walk passes in "untouched", so null here shows that the library wrote the name of a
        // stream field.
        ASSERT_EQ(name, nullptr);
    }
    switch (f.type) {
        case SOLCLIENT_STRING:
            // The length includes the NUL, so it is at least 1; this must hold before length - 1
            // is used as an index.
            ASSERT_GE(f.length, 1u);
            ASSERT_TRUE(inside(f.value.string, f.length));
            ASSERT_EQ(f.value.string[f.length - 1], '\0');
            // The last byte is known to be NUL by now, so strlen stops inside the field. Equality
            // rules out an earlier NUL: "a\0c\0" has length 4 but strlen + 1 is 2.
            ASSERT_EQ(std::strlen(f.value.string) + 1, f.length);
            break;
        case SOLCLIENT_DESTINATION:
            ASSERT_GE(f.value.dest.destType, SOLCLIENT_NULL_DESTINATION);
            ASSERT_LE(f.value.dest.destType, SOLCLIENT_QUEUE_TEMP_DESTINATION);
            ASSERT_TRUE(inside(f.value.dest.dest, f.length));
            ASSERT_EQ(std::strlen(f.value.dest.dest) + 1, f.length);
            break;
        case SOLCLIENT_BYTEARRAY: ASSERT_TRUE(inside(f.value.bytearray, f.length)); break;
        // Reads the whole 8-byte value, not just the boolean; as the walk fills the field with
        // 0xA5 first, stale upper bytes would fail this.
        case SOLCLIENT_BOOL: ASSERT_LE(f.value.uint64, 1u); break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: {
            ASSERT_NE(f.value.map, nullptr);
            const uint8_t* p = nullptr;
            uint32_t n = 0;
            ASSERT_EQ(solClientTest_container_getEncoding(f.value.map, &p, &n), SOLCLIENT_OK);
            ASSERT_TRUE(inside(p, n));
            // Five bytes is the smallest container: the kind byte and the 4-byte total length.
            ASSERT_GE(n, 5u);
            break;
        }
        default: ASSERT_EQ(f.length, 0u);
    }
}

// Totals over all levels of one walk. A failure inside a nested container ends only that
// container's walk, and its parent carries on, so failures can exceed 1.
struct WalkResult {
    int fields = 0;
    int failures = 0;  // containers whose walk ended in a failure
    int max_level = 0;
};

// Walks a container and every nested one; at most `budget` fields in all.
void walk_all(solClient_opaqueContainer_pt c, bool map, int level, WalkResult& r, int& budget) {
    const uint8_t* lo = nullptr;
    uint32_t n = 0;
    // Fields are checked against the bytes of their own container, so a nested field that reaches
    // into its parent's bytes is caught too.
    ASSERT_EQ(solClientTest_container_getEncoding(c, &lo, &n), SOLCLIENT_OK);
    r.max_level = std::max(r.max_level, level);
    for (;;) {
        // The budget is shared by all levels and is also spent on the call that ends each
        // container. It stops a reader that keeps delivering fields without advancing.
        ASSERT_GT(budget--, 0) << "more fields than the bytes can hold";
        solClient_field_t f;
        // A known pattern, so that the failure branch can tell that the library left the field
        // alone.
        std::memset(&f, 0xA5, sizeof f);
        const char* name = "untouched";
        const solClient_returnCode_t rc = solClient_container_getNextField(c, &f, sizeof f, &name);
        if (rc == SOLCLIENT_EOS) return;
        if (rc != SOLCLIENT_OK) {
            ASSERT_EQ(rc, SOLCLIENT_FAIL);
            const int32_t sub = last_sub();
            ASSERT_TRUE(sub == SOLCLIENT_SUBCODE_DATA_ERROR || sub == SOLCLIENT_SUBCODE_NESTING_TOO_DEEP) << sub;
            // Out-parameters untouched, and the failure is sticky.
            ASSERT_STREQ(name, "untouched");
            ASSERT_EQ(f.type, static_cast<int32_t>(0xA5A5A5A5));
            ASSERT_EQ(solClient_container_getNextField(c, &f, sizeof f, &name), SOLCLIENT_FAIL);
            ++r.failures;
            return;
        }
        ++r.fields;
        expect_field_inside(f, name, lo, lo + n, map);
        // A fatal assertion returns only from the function it is in, so the caller has to look for
        // it and stop before using a bad field.
        if (::testing::Test::HasFatalFailure()) return;
        if (f.type == SOLCLIENT_MAP || f.type == SOLCLIENT_STREAM) {
            // The depth of this recursion is limited by the library, which refuses to deliver a
            // container nested beyond SOLCLIENT_MAX_NESTING_DEPTH.
            walk_all(f.value.map, f.type == SOLCLIENT_MAP, level + 1, r, budget);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Opens bytes as a message's map attachment: the message, and the handle or null.
struct Opened {
    // Declared before map, so it is destroyed after it: the container handle is closed while the
    // message it came from still exists.
    Msg msg;
    Cont map;
    solClient_returnCode_t rc = SOLCLIENT_FAIL;
    explicit Opened(const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(solClientTest_msg_setReceivedMapAttachment(msg.get(), bytes.data(), static_cast<uint32_t>(bytes.size())),
                  SOLCLIENT_OK);
        // Kept rather than expected to be SOLCLIENT_OK, because tests also open bytes that must be
        // refused here.
        rc = solClient_msg_getBinaryAttachmentMap(msg.get(), map.out());
    }
};

// Bytes refused at open give an all-zero result, the same as an empty map, so a caller that must
// tell them apart passes opened.
WalkResult walk_bytes(const std::vector<uint8_t>& bytes, bool* opened = nullptr) {
    WalkResult r;
    Opened o(bytes);
    if (opened != nullptr) *opened = o.rc == SOLCLIENT_OK;
    if (o.rc != SOLCLIENT_OK) return r;
    // Each field takes at least one byte and each container has a 5-byte header, so a reader that
    // advances can't use this up. An empty map has a budget of 6 and spends 1.
    int budget = static_cast<int>(bytes.size()) + 1;
    walk_all(o.map.get(), true, 0, r, budget);
    return r;
}

// A map exercising every type code, nested containers included.
std::vector<uint8_t> sample_map() {
    Built inner_stream(false, 256);
    EXPECT_EQ(solClient_container_addString(inner_stream.get(), "in stream", nullptr), SOLCLIENT_OK);
    EXPECT_EQ(solClient_container_addDouble(inner_stream.get(), 1.5, nullptr), SOLCLIENT_OK);
    Built inner_map(true, 512);
    EXPECT_EQ(solClient_container_addInt64(inner_map.get(), -3, "neg"), SOLCLIENT_OK);
    EXPECT_EQ(solClient_container_addContainer(inner_map.get(), inner_stream.get(), "s"), SOLCLIENT_OK);
    Built m(true, 2048);
    static const uint8_t bytes[] = {1, 2, 3, 0, 0xFF};
    // Goes through every type code, so a type added to the library is included; it needs a case
    // below if the default value doesn't suit it.
    for (int32_t t = 0; t < SOLCLIENT_FIELD_TYPE_COUNT; ++t) {
        solClient_field_t f;
        std::memset(&f, 0, sizeof f);
        f.type = t;
        // Scalars take their part of this value through the union. The cases below replace it
        // where a pointer, a structure or a boolean of 0 or 1 is needed.
        f.value.uint64 = 0x0123456789ABCDEFull;
        switch (t) {
            case SOLCLIENT_BOOL: f.value.uint64 = 1; break;
            case SOLCLIENT_STRING: f.value.string = "string value"; break;
            case SOLCLIENT_BYTEARRAY:
                f.value.bytearray = bytes;
                f.length = sizeof bytes;
                break;
            case SOLCLIENT_MAP: f.value.map = inner_map.get(); break;
            case SOLCLIENT_STREAM: f.value.stream = inner_stream.get(); break;
            case SOLCLIENT_DESTINATION: f.value.dest = {SOLCLIENT_QUEUE_DESTINATION, "queue/q"}; break;
            default: break;
        }
        EXPECT_EQ(solClientTest_container_addField(m.get(), &f, ("field" + std::to_string(t)).c_str()), SOLCLIENT_OK)
            << t << " " << last_text();
    }
    return m.encoding();
}

// The boolean comes last, so the final byte of the encoding is its value; the truncation test for
// solClient_container_getStringPtr relies on this.
std::vector<uint8_t> sample_small() {
    Built m(true, 256);
    EXPECT_EQ(solClient_container_addString(m.get(), "json", "ct"), SOLCLIENT_OK);
    EXPECT_EQ(solClient_container_addBoolean(m.get(), 1, "b"), SOLCLIENT_OK);
    return m.encoding();
}

std::vector<std::vector<uint8_t>> samples() { return {sample_map(), sample_small(), container(SOLCLIENT_MAP, {})}; }

// Writes the size into bytes 1 to 4, low byte first, so b needs at least 5 bytes. A size of 300
// (0x012C) becomes 2C 01 00 00.
void set_total(std::vector<uint8_t>& b) {
    const auto n = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) b[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
}

// ---- truncations ----

TEST(Truncation, EveryProperPrefixIsRefusedAtOpen) {
    for (const auto& full : samples()) {
        // Shows that the complete bytes read without failure, so that the refusals below come from
        // the cut alone.
        ASSERT_EQ(walk_bytes(full).failures, 0);
        for (size_t n = 0; n < full.size(); ++n) {
            std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            bool opened = true;
            walk_bytes(prefix, &opened);
            ASSERT_FALSE(opened) << "prefix " << n;
            // Read after walk_bytes has closed and freed its handles, so this relies on that
            // cleanup leaving the last error in place.
            ASSERT_EQ(last_sub(), SOLCLIENT_SUBCODE_DATA_ERROR);
        }
    }
}

// Only the top-level total is corrected. A cut inside a field, or inside a nested container whose
// own length now runs past the end, must fail; a cut between two top-level fields just gives a
// shorter map.
TEST(Truncation, PrefixWithMatchingHeaderFailsOrEndsOnAFieldBoundary) {
    const auto full = sample_map();
    const WalkResult whole = walk_bytes(full);
    // Starts at 5, the bare header, which opens as an empty map: no fields and no failure.
    for (size_t n = 5; n < full.size(); ++n) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        set_total(prefix);
        bool opened = false;
        const WalkResult r = walk_bytes(prefix, &opened);
        ASSERT_FALSE(HasFatalFailure()) << "prefix " << n;
        ASSERT_TRUE(opened);
        EXPECT_LE(r.fields, whole.fields);
        // Cut inside a field: the walk must report it.
        if (r.failures == 0) {
            EXPECT_LT(r.fields, whole.fields);
        }
    }
}

TEST(Truncation, GetStringPtrOnATruncatedMapFails) {
    auto full = sample_small();
    // Drops the value byte of the last boolean. The header is corrected below, so the map opens
    // and the damage is met only by the search.
    std::vector<uint8_t> cut(full.begin(), full.end() - 1);
    set_total(cut);
    Opened o(cut);
    ASSERT_EQ(o.rc, SOLCLIENT_OK);
    const char* s = "untouched";
    // No field has this name, so the search must go on to the cut field and report it instead of
    // answering SOLCLIENT_NOT_FOUND.
    EXPECT_EQ(solClient_container_getStringPtr(o.map.get(), &s, "zzz"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_DATA_ERROR);
    EXPECT_STREQ(s, "untouched");
}

// ---- hostile encodings ----

struct Hostile {
    // Becomes part of a test name, so it may hold only letters and digits; it need not be unique,
    // as the index is added.
    const char* label;
    std::vector<uint8_t> bytes;  // a whole top-level map, header consistent
};

// gtest finds this by argument lookup and prints the label and size in place of the raw object.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.label << " (" << h.bytes.size() << " bytes)"; }

// The header is made consistent, so the map opens and the bad part is left for the field reader to
// find.
std::vector<uint8_t> map_of(const Enc& body) { return container(SOLCLIENT_MAP, body.b); }

// Each case must open, give exactly one failure when walked, and hold no readable string named
// "a"; the tests below depend on all three. Name and string lengths count the terminating NUL.
std::vector<Hostile> hostile_cases() {
    std::vector<Hostile> h;
    h.push_back({"NameLengthZero", map_of(Enc().u16(0).u8(SOLCLIENT_NULL))});
    h.push_back({"NameLengthPastEnd", map_of(Enc().u16(200).raw("ab", 2))});
    h.push_back({"NameLengthMax", map_of(Enc().u16(0xFFFF).raw("ab", 2))});
    h.push_back({"NameWithoutNul", map_of(Enc().u16(3).raw("abc", 3).u8(SOLCLIENT_NULL))});
    // Ends in a NUL as it should, but has another before it, so the stated length and the C string
    // disagree.
    h.push_back({"NameWithInnerNul", map_of(Enc().u16(3).raw("a\0\0", 3).u8(SOLCLIENT_NULL))});
    h.push_back({"TruncatedNameLength", map_of(Enc().u8(1))});
    h.push_back({"NoTypeCode", map_of(Enc().name("a"))});
    h.push_back({"UnknownType18", map_of(Enc().name("a").u8(18))});
    h.push_back({"UnknownType255", map_of(Enc().name("a").u8(255).u32(0))});
    h.push_back({"BoolTwo", map_of(Enc().name("a").u8(SOLCLIENT_BOOL).u8(2))});
    for (int t : {SOLCLIENT_UINT8, SOLCLIENT_UINT16, SOLCLIENT_INT32, SOLCLIENT_UINT64, SOLCLIENT_FLOAT, SOLCLIENT_DOUBLE,
                  SOLCLIENT_WCHAR}) {
        h.push_back({"TruncatedScalar", map_of(Enc().name("a").u8(static_cast<uint8_t>(t)))});
    }
    // An INT64 needs 8 bytes and gets 4 + 2 + 1 = 7.
    h.push_back({"ScalarOneByteShort", map_of(Enc().name("a").u8(SOLCLIENT_INT64).u32(1).u16(2).u8(3))});
    h.push_back({"StringLengthPastEnd", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u32(10).raw("abc\0", 4))});
    h.push_back({"StringLengthHuge", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u32(0xFFFFFFFF).raw("abc\0", 4))});
    // Adding 5 to this length gives 2^32, which wraps to 0 in 32 bits, so a bounds check done by
    // 32-bit addition would let it through.
    h.push_back({"StringLengthNearWrap", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u32(0xFFFFFFFB).raw("abc\0", 4))});
    h.push_back({"StringLengthZero", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u32(0))});
    h.push_back({"StringMissingNul", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u32(3).raw("abc", 3))});
    h.push_back({"StringInnerNul", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u32(4).raw("a\0c\0", 4))});
    h.push_back({"StringTruncatedLength", map_of(Enc().name("a").u8(SOLCLIENT_STRING).u16(1))});
    h.push_back({"BytesLengthPastEnd", map_of(Enc().name("a").u8(SOLCLIENT_BYTEARRAY).u32(5).raw("abcd", 4))});
    h.push_back({"BytesLengthHuge", map_of(Enc().name("a").u8(SOLCLIENT_BYTEARRAY).u32(0xFFFFFFFF))});
    // The field's type code says map while the nested header's kind byte says stream.
    h.push_back({"NestedKindMismatch", map_of(Enc().name("a").u8(SOLCLIENT_MAP).u8(SOLCLIENT_STREAM).u32(5))});
    h.push_back({"NestedUnknownKind", map_of(Enc().name("a").u8(SOLCLIENT_STREAM).u8(3).u32(5))});
    // A total of 4 is less than the 5-byte header it has to include.
    h.push_back({"NestedLengthBelowHeader", map_of(Enc().name("a").u8(SOLCLIENT_MAP).u8(SOLCLIENT_MAP).u32(4))});
    h.push_back({"NestedLengthZero", map_of(Enc().name("a").u8(SOLCLIENT_MAP).u8(SOLCLIENT_MAP).u32(0))});
    h.push_back({"NestedLengthPastEnd", map_of(Enc().name("a").u8(SOLCLIENT_MAP).u8(SOLCLIENT_MAP).u32(6))});
    h.push_back({"NestedLengthHuge", map_of(Enc().name("a").u8(SOLCLIENT_STREAM).u8(SOLCLIENT_STREAM).u32(0xFFFFFFFF))});
    h.push_back({"NestedHeaderTruncated", map_of(Enc().name("a").u8(SOLCLIENT_MAP).u8(SOLCLIENT_MAP).u16(5))});
    h.push_back({"DestinationTypeFour",
                 map_of(Enc().name("a").u8(SOLCLIENT_DESTINATION).u8(4).u32(2).raw("q\0", 2))});
    // 0xFE is -2 as a signed byte, just below the lowest destination type that expect_field_inside
    // accepts.
    h.push_back({"DestinationTypeMinusTwo",
                 map_of(Enc().name("a").u8(SOLCLIENT_DESTINATION).u8(0xFE).u32(2).raw("q\0", 2))});
    h.push_back({"DestinationNameNoNul", map_of(Enc().name("a").u8(SOLCLIENT_DESTINATION).u8(0).u32(1).raw("q", 1))});
    h.push_back({"DestinationNamePastEnd",
                 map_of(Enc().name("a").u8(SOLCLIENT_DESTINATION).u8(0).u32(100).raw("q\0", 2))});
    // A good field, then a bad one: the first is delivered, then the failure.
    h.push_back({"GoodThenBad", map_of(Enc().name("ok").u8(SOLCLIENT_NULL).name("b").u8(77))});
    // A bad field hidden inside a nested map (its header is fine).
    {
        Enc inner;
        inner.u8(SOLCLIENT_MAP).u32(5 + 5).name("x").u8(99);  // name (4) + unknown type (1)
        h.push_back({"BadInsideNested", map_of(Enc().name("n").u8(SOLCLIENT_MAP).bytes(inner.b))});
    }
    return h;
}

class HostileTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTest, WalkEndsInAFailureWithoutStrayReads) {
    const auto& bytes = GetParam().bytes;
    bool opened = false;
    const WalkResult r = walk_bytes(bytes, &opened);
    ASSERT_TRUE(opened);
    // Exactly one also holds for BadInsideNested: the inner walk fails, then the outer one goes on
    // and reaches its end.
    EXPECT_EQ(r.failures, 1);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_DATA_ERROR);
}

TEST_P(HostileTest, GetStringPtrFailsOrFindsOnlyWhatIsThere) {
    Opened o(GetParam().bytes);
    ASSERT_EQ(o.rc, SOLCLIENT_OK);
    const char* s = "untouched";
    const solClient_returnCode_t rc = solClient_container_getStringPtr(o.map.get(), &s, "a");
    // Either SOLCLIENT_FAIL or SOLCLIENT_NOT_FOUND will do. In GoodThenBad, for one, no field is
    // called "a", and where the search stops is left open.
    EXPECT_NE(rc, SOLCLIENT_OK);
    EXPECT_STREQ(s, "untouched");
}

// A copy has to be checked at every level: BadInsideNested is refused although its top-level
// fields are in order. The 4096-byte parent leaves ample room, and the sub-code confirms that the
// data was the reason.
TEST_P(HostileTest, CopyingIntoAContainerIsRefused) {
    Opened o(GetParam().bytes);
    ASSERT_EQ(o.rc, SOLCLIENT_OK);
    Built parent(true, 4096);
    EXPECT_EQ(solClient_container_addContainer(parent.get(), o.map.get(), "x"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_DATA_ERROR);
    Msg m;
    EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), o.map.get()), SOLCLIENT_FAIL);
    void* p;
    uint32_t n;
    // The refused call must leave the message without an attachment, not with a partial one.
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &p, &n), SOLCLIENT_NOT_FOUND);
}

// Some prefixes are valid maps, such as the bare header at n = 5, so no outcome is expected; the
// assertions inside the walk are the test.
TEST_P(HostileTest, EveryPrefixWithFixedHeaderIsSafe) {
    const auto& full = GetParam().bytes;
    for (size_t n = 5; n <= full.size(); ++n) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        set_total(prefix);
        walk_bytes(prefix);
        ASSERT_FALSE(HasFatalFailure()) << n;
    }
}

// The index keeps the names unique, as gtest requires: TruncatedScalar alone occurs seven times.
INSTANTIATE_TEST_SUITE_P(Cases, HostileTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.label) + "_" + std::to_string(info.index); });

TEST(HostileHeader, BadTopLevelHeadersAreRefusedAtOpen) {
    // A valid header has the map kind and a total equal to the exact number of bytes; each entry
    // breaks one of these or is too short to hold a header.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {SOLCLIENT_MAP},
        {SOLCLIENT_MAP, 5, 0, 0},
        container(SOLCLIENT_STREAM, {}),  // a stream stored as a map body
        {SOLCLIENT_MAP, 6, 0, 0, 0},      // length says one byte more
        {SOLCLIENT_MAP, 4, 0, 0, 0},
        {SOLCLIENT_MAP, 0xFF, 0xFF, 0xFF, 0xFF},
        {SOLCLIENT_MAP, 5, 0, 0, 0, 0},   // one byte more than the length says
        {0, 5, 0, 0, 0},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        Opened o(bad[i]);
        EXPECT_EQ(o.rc, SOLCLIENT_FAIL) << i;
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_DATA_ERROR) << i;
        // A refused open must not leave a handle behind.
        EXPECT_EQ(o.map.get(), nullptr);
    }
}

TEST(HostileHeader, ReceivedAttachmentNeedsBytes) {
    Msg m;
    EXPECT_EQ(solClientTest_msg_setReceivedMapAttachment(m.get(), nullptr, 4), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
}

// ---- nesting bombs ----

// Maps nested `depth` levels below the top-level one, by hand.
std::vector<uint8_t> hand_nested(int depth) {
    std::vector<uint8_t> cur = container(SOLCLIENT_MAP, {});
    // Works from the innermost map outwards. Each turn adds 10 bytes: a 5-byte header, 4 for the
    // name and 1 for the type, so depth 5000 gives 50,005 bytes.
    for (int i = 0; i < depth; ++i) {
        Enc body;
        body.name("n").u8(SOLCLIENT_MAP).bytes(cur);
        cur = container(SOLCLIENT_MAP, body.b);
    }
    return cur;
}

TEST(NestingBomb, ReadingStopsBelowTheBound) {
    // The deepest chain that can be read in full, one level more, and one far beyond.
    for (int depth : {SOLCLIENT_MAX_NESTING_DEPTH, SOLCLIENT_MAX_NESTING_DEPTH + 1, 5000}) {
        const auto bytes = hand_nested(depth);
        Opened o(bytes);
        ASSERT_EQ(o.rc, SOLCLIENT_OK);
        solClient_opaqueContainer_pt cur = o.map.get();
        int reached = 0;
        // Goes down one level per turn. Each map holds a single field, so the innermost one of a
        // readable chain ends the loop with SOLCLIENT_EOS.
        for (;;) {
            solClient_field_t f;
            const solClient_returnCode_t rc = solClient_container_getNextField(cur, &f, sizeof f, nullptr);
            if (rc == SOLCLIENT_EOS) break;
            if (rc != SOLCLIENT_OK) {
                EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NESTING_TOO_DEEP);
                break;
            }
            cur = f.value.map;
            ++reached;
        }
        EXPECT_EQ(reached, std::min(depth, SOLCLIENT_MAX_NESTING_DEPTH)) << depth;
        // Copying it anywhere is refused when too deep; dump stays bounded.
        Built parent(true, bytes.size() + 64);
        const solClient_returnCode_t rc = solClient_container_addContainer(parent.get(), o.map.get(), "x");
        // The copy sits one level lower in its parent, so a chain of exactly
        // SOLCLIENT_MAX_NESTING_DEPTH no longer fits here, though it does below as a message body,
        // where it stays at the top.
        EXPECT_EQ(rc, depth < SOLCLIENT_MAX_NESTING_DEPTH ? SOLCLIENT_OK : SOLCLIENT_FAIL) << depth;
        Msg m;
        EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), o.map.get()),
                  depth <= SOLCLIENT_MAX_NESTING_DEPTH ? SOLCLIENT_OK : SOLCLIENT_FAIL);
        std::vector<char> text(1 << 16);
        EXPECT_EQ(solClient_msg_dump(o.msg.get(), text.data(), text.size()), SOLCLIENT_OK);
    }
}

TEST(NestingBomb, WalkingADeepWellFormedChainRecursivelyIsBounded) {
    const WalkResult r = walk_bytes(hand_nested(3000));
    EXPECT_EQ(r.max_level, SOLCLIENT_MAX_NESTING_DEPTH);
    // The container at the deepest allowed level reports the failure once; each of its parents
    // then reaches a normal end.
    EXPECT_EQ(r.failures, 1);
}

// ---- guard page: reads that stray one byte fault ----

// Builds a map in memory that ends exactly at an inaccessible page.
class GuardedMap {
public:
    // The buffer is exactly as large as the model, so the caller must repeat the model's adds to
    // make the last field end at the guard page. The model may not be larger than one page.
    explicit GuardedMap(const std::vector<uint8_t>& model) {
        // model: an encoding made with the same adds, to learn the size.
        size_ = model.size();
        uint8_t* at = g_.tail(size_);
        EXPECT_EQ(solClient_container_createMap(c_.out(), reinterpret_cast<char*>(at), size_), SOLCLIENT_OK);
        // Kept so that tests can alter the encoded bytes behind the open handle.
        at_ = at;
    }
    solClient_opaqueContainer_pt get() const { return c_.get(); }
    uint8_t* bytes() { return at_; }
    size_t size() const { return size_; }

private:
    // Declared before c_, so the container is closed before its memory is unmapped.
    GuardedBytes g_;
    Cont c_;
    uint8_t* at_ = nullptr;
    size_t size_ = 0;
};

// The string goes last, so its NUL is the final byte before the guard page and any longer read
// faults.
void add_tail_fields(solClient_opaqueContainer_pt c) {
    ASSERT_EQ(solClient_container_addInt64(c, 7, "i"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(c, "last string", "s"), SOLCLIENT_OK);
}

TEST(GuardPage, ValidMapEndingAtTheGuardIsReadInFull) {
    Built model(true, 256);
    add_tail_fields(model.get());
    GuardedMap g(model.encoding());
    add_tail_fields(g.get());
    WalkResult r;
    int budget = 100;
    walk_all(g.get(), true, 0, r, budget);
    EXPECT_EQ(r.fields, 2);
    EXPECT_EQ(r.failures, 0);
    const char* s = nullptr;
    // A name that isn't there makes the search pass over every field, up to the last byte.
    EXPECT_EQ(solClient_container_getStringPtr(g.get(), &s, "missing"), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(solClient_container_getStringPtr(g.get(), &s, "s"), SOLCLIENT_OK);
}

TEST(GuardPage, CorruptedLastFieldAtTheGuardFailsCleanly) {
    Built model(true, 256);
    add_tail_fields(model.get());
    const auto enc = model.encoding();
    // Offsets of the last field's string length and its final NUL.
    const size_t len_at = enc.size() - 12 - 4;
    const size_t nul_at = enc.size() - 1;
    // The byte at len_at - 1 is the string's type code, so changing it makes the same 16 remaining
    // bytes read as another type. As a UINT64, the first 8 are its value and the other 8 start a
    // new field, whose name length comes from the characters " s": 0x7320, far past the end.
    const std::vector<std::function<void(uint8_t*)>> corruptions = {
        [&](uint8_t* b) { b[len_at] = 13; },                     // one byte past the end
        [&](uint8_t* b) { b[len_at] = 20; },
        [&](uint8_t* b) { std::memset(b + len_at, 0xFF, 4); },  // huge
        [&](uint8_t* b) { b[nul_at] = 'x'; },                    // string without NUL
        [&](uint8_t* b) { b[len_at - 1] = SOLCLIENT_BYTEARRAY; b[len_at] = 13; },
        [&](uint8_t* b) { b[len_at - 1] = SOLCLIENT_MAP; },      // nested header runs off
        [&](uint8_t* b) { b[len_at - 1] = SOLCLIENT_DESTINATION; b[len_at] = 0; },
        [&](uint8_t* b) { b[len_at - 1] = SOLCLIENT_UINT64; b[nul_at - 3] = SOLCLIENT_DOUBLE; },
    };
    for (size_t i = 0; i < corruptions.size(); ++i) {
        // A new map for each corruption, because the changed bytes stay changed and a failed walk
        // stays failed.
        GuardedMap g(enc);
        add_tail_fields(g.get());
        corruptions[i](g.bytes());
        WalkResult r;
        int budget = 100;
        walk_all(g.get(), true, 0, r, budget);
        ASSERT_FALSE(HasFatalFailure()) << i;
        const char* s = nullptr;
        // The results of this search and of the copy below are ignored: some corruptions may leave
        // something readable, and a stray read would show as a fault on the guard page.
        solClient_container_getStringPtr(g.get(), &s, "s");
        Built copy(true, 512);
        solClient_container_addContainer(copy.get(), g.get(), "x");
    }
}

TEST(GuardPage, NestedContainerEndingAtTheGuard) {
    Built inner(false, 64);
    ASSERT_EQ(solClient_container_addString(inner.get(), "tail", nullptr), SOLCLIENT_OK);
    // Used for the model and for the guarded maps, so that both have the same size and layout.
    auto fill = [&](solClient_opaqueContainer_pt c) {
        ASSERT_EQ(solClient_container_addContainer(c, inner.get(), "n"), SOLCLIENT_OK);
    };
    Built model(true, 256);
    fill(model.get());
    const auto enc = model.encoding();
    const size_t len_at = enc.size() - 9;  // low byte of the nested string's length (5 with NUL)
    // The string really has 5 bytes, so a claim of 6 is one past the end. The headers around it
    // stay correct, so only the nested walk fails and the outer one ends normally.
    for (uint8_t claimed : {uint8_t{6}, uint8_t{7}, uint8_t{0xFF}}) {
        GuardedMap g(enc);
        fill(g.get());
        g.bytes()[len_at] = claimed;
        WalkResult r;
        int budget = 100;
        walk_all(g.get(), true, 0, r, budget);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(r.failures, 1) << int{claimed};
    }
}

// ---- deterministic mutation fuzzer ----

// xorshift64*: the same sequence on every platform.
class Rng {
public:
    // The seed must not be zero: shifts and exclusive-ors of zero give zero, and the sequence
    // would never leave it.
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        // The product is only the output; the stored state is the value before the multiplication.
        return s_ * 2685821657736338717ull;
    }
    // Gives a value from 0 to n - 1, or 0 for n = 0, which would otherwise divide by zero.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

private:
    uint64_t s_;
};

// Works on its own copy and applies one to four edits, fewer if a cut empties the bytes, since
// there is then no position left to edit.
std::vector<uint8_t> mutate(std::vector<uint8_t> b, Rng& rng) {
    const int edits = 1 + static_cast<int>(rng.below(4));
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const size_t at = rng.below(b.size());
        switch (rng.below(9)) {
            case 0: b[at] ^= static_cast<uint8_t>(1u << rng.below(8)); break;
            case 1: b[at] = static_cast<uint8_t>(rng.next()); break;
            case 2: b[at] = 0; break;
            case 3: b[at] = 0xFF; break;
            case 4: {  // a 32-bit length made large or off by a little
                // Half the time any 32-bit value, otherwise the bytes left from here plus 0 to 2.
                // With 26 bytes and at = 10 that is 16, 17 or 18. It is written low byte first and
                // cut off at the end of the bytes.
                const uint32_t v = rng.below(2) ? static_cast<uint32_t>(rng.next())
                                                : static_cast<uint32_t>(b.size() - at + rng.below(3));
                for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
                break;
            }
            case 5: b.resize(at); break;
            case 6: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
            case 7: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng.below(20))); break;
            default: b[at] = static_cast<uint8_t>(rng.below(20)); break;  // a plausible type code
        }
    }
    // Without this most size-changing edits would be refused at open and never reach the field
    // reader. One time in four the header is left as it is, to exercise that check too.
    if (b.size() >= 5 && rng.below(4) != 0) set_total(b);  // mostly keep the header consistent
    return b;
}

TEST(MutationFuzz, ThousandsOfMutatedEncodingsAreReadSafely) {
    // The fixed seed makes a reported iteration repeatable. Adding, removing or reordering draws
    // changes every later input, and with it the counts compared at the end.
    Rng rng(0x5EED5EEDCAFEF00Dull);
    const auto seeds = samples();
    int opened = 0, failed_walks = 0, copies_ok = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const auto bytes = mutate(seeds[rng.below(seeds.size())], rng);
        bool was_opened = false;
        const WalkResult r = walk_bytes(bytes, &was_opened);
        ASSERT_FALSE(HasFatalFailure()) << "iteration " << iter;
        opened += was_opened ? 1 : 0;
        failed_walks += r.failures > 0 ? 1 : 0;

        // Opened again because walk_bytes has already released its message, and so that the search
        // starts on a handle that hasn't been walked.
        Opened o(bytes);
        if (o.rc != SOLCLIENT_OK) continue;
        void* body = nullptr;
        uint32_t body_size = 0;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(o.msg.get(), &body, &body_size), SOLCLIENT_OK);
        const char* lo = static_cast<const char*>(body);
        for (const char* name : {"ct", "field10", "b", ""}) {
            const char* s = nullptr;
            const solClient_returnCode_t rc = solClient_container_getStringPtr(o.map.get(), &s, name);
            ASSERT_TRUE(rc == SOLCLIENT_OK || rc == SOLCLIENT_NOT_FOUND || rc == SOLCLIENT_FAIL);
            if (rc == SOLCLIENT_OK) {
                ASSERT_GE(s, lo);
                // Strictly below the end, so the terminating NUL lies inside the body too.
                ASSERT_LT(s + std::strlen(s), lo + body_size);
            }
        }
        // What addContainer accepts is well-formed all the way down.
        Built copy(true, bytes.size() + 64);
        if (solClient_container_addContainer(copy.get(), o.map.get(), "c") == SOLCLIENT_OK) {
            ++copies_ok;
            const WalkResult cr = walk_bytes(copy.encoding());
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(cr.failures, 0) << "iteration " << iter;
            // The original must have walked without failure as well, or the copy would have
            // accepted bytes that the reader refuses.
            ASSERT_EQ(r.failures, 0) << "iteration " << iter;
        }
        // The dump of a hostile body is bounded, NUL-terminated, valid UTF-8.
        char text[2048];
        ASSERT_EQ(solClient_msg_dump(o.msg.get(), text, sizeof text), SOLCLIENT_OK);
        // Comes before the UTF-8 check, which builds a std::string from text and needs the NUL to
        // stop inside the buffer.
        ASSERT_TRUE(std::memchr(text, 0, sizeof text) != nullptr);
        ASSERT_TRUE(valid_utf8(text)) << "iteration " << iter;
    }
    // The mutations reach the field reader, not only the header check.
    EXPECT_GT(opened, 2000);
    EXPECT_GT(failed_walks, 500);
    // Enough accepted copies are needed too, or the assertions on copies above would hardly ever
    // run.
    EXPECT_GT(copies_ok, 100);
}

}  // namespace
