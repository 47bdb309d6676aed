// Containers: creation, adds, buffer bounds, reads, nesting, handle ownership.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "helpers.hpp"

using namespace sctest;

namespace {

// Reads every top-level field: (name or "", type).
std::vector<std::pair<std::string, int32_t>> walk(solClient_opaqueContainer_pt c) {
    // The walk rewinds first and runs until a code other than OK, so it leaves the read position
    // at the end. A test that wants to read fields afterwards has to rewind again, as
    // AddingAContainerToItself does.
    std::vector<std::pair<std::string, int32_t>> out;
    // EXPECT is used here because a fatal ASSERT returns from the function with no value, which
    // compiles only in a function returning void. The other helpers that return a value do the
    // same.
    EXPECT_EQ(solClient_container_rewind(c), SOLCLIENT_OK);
    solClient_field_t f;
    const char* name = nullptr;
    solClient_returnCode_t rc;
    // The loop ends on any code that isn't OK, and the check after it tells a normal end (EOS)
    // from a read error. Names are copied into strings, so the result doesn't depend on the
    // container staying open.
    while ((rc = solClient_container_getNextField(c, &f, sizeof f, &name)) == SOLCLIENT_OK)
        out.emplace_back(name != nullptr ? name : "", f.type);
    EXPECT_EQ(rc, SOLCLIENT_EOS);
    return out;
}

// ---- creation ----

using CreateFn = solClient_returnCode_t (*)(solClient_opaqueContainer_pt*, char*, size_t);

// The parameter is the create function itself, so each test body runs once for maps and once for
// streams. Tests tell the two apart by comparing GetParam() with solClient_container_createMap.
class CreateTest : public ::testing::TestWithParam<CreateFn> {};

TEST_P(CreateTest, HeaderSizedBufferIsAnEmptyContainer) {
    // Five bytes is the size of the container header, the smallest capacity that creation accepts.
    // The other eight belong to the array but aren't offered to the container.
    char buf[5 + 8];
    std::memset(buf, 0x5A, sizeof buf);
    Cont c;
    // The capacity passed is 5, not sizeof buf, so bytes 5 to 12 must still hold 0x5A afterwards.
    // A create that cleared or wrote past its capacity would show up there.
    ASSERT_EQ(GetParam()(c.out(), buf, 5), SOLCLIENT_OK);
    EXPECT_TRUE(walk(c.get()).empty());
    for (size_t i = 5; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A);
    // The empty container has no room for any field.
    EXPECT_EQ(solClient_container_addBoolean(c.get(), 1, GetParam() == solClient_container_createMap ? "b" : nullptr),
              SOLCLIENT_FAIL);
    // The boolean needs at least a type byte, and the header has used up the whole capacity. The
    // name passed follows the container kind, because a wrong name would be refused for another
    // reason and hide the space check.
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE);
}

TEST_P(CreateTest, TooSmallOrNullIsRefusedOutUntouched) {
    char buf[8];
    // An arbitrary non-null value stands in the out parameter so that any write to it, even of
    // null, can be detected at the end. It is only compared, not dereferenced by the test.
    solClient_opaqueContainer_pt c = reinterpret_cast<void*>(0x42);
    // The sizes cover nothing, one byte, and 4, which is one below the five-byte header.
    for (size_t n : {0, 1, 4}) {
        EXPECT_EQ(GetParam()(&c, buf, n), SOLCLIENT_FAIL);
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE);
        EXPECT_NE(last_text().find("insufficient space"), std::string::npos);
    }
    // A capacity of 64 would be enough, so the null buffer is the only thing left to refuse. The
    // next call does the same for a null out parameter with a valid buffer.
    EXPECT_EQ(GetParam()(&c, nullptr, 64), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(GetParam()(nullptr, buf, sizeof buf), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // Checked once after all the calls, so it covers the three size refusals and the null buffer
    // together.
    EXPECT_EQ(c, reinterpret_cast<void*>(0x42));
}

INSTANTIATE_TEST_SUITE_P(MapAndStream, CreateTest,
                         ::testing::Values(solClient_container_createMap, solClient_container_createStream));

// ---- container handle checks ----

TEST(ContainerHandles, NullAndMessageHandlesAreRefused) {
    // Handles are untyped pointers to the compiler, so a message passes where a container is
    // expected. Telling them apart has to happen at run time, and this test holds each listed call
    // to that.
    Msg m;
    solClient_field_t f{};
    const char* s = nullptr;
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    // Each entry wraps one call as a function of the handle alone, with the other arguments valid
    // for a map. The handle is then the only possible reason for a refusal. addContainer gets the
    // same bad handle as parent and child, and closeMapStream gets the address of the lambda's own
    // copy, so the caller's handle isn't changed.
    const std::vector<std::function<solClient_returnCode_t(solClient_opaqueContainer_pt)>> ops = {
        [](auto c) { return solClient_container_addString(c, "v", "n"); },
        [](auto c) { return solClient_container_addInt64(c, 1, "n"); },
        [](auto c) { return solClient_container_addDouble(c, 1, "n"); },
        [](auto c) { return solClient_container_addBoolean(c, 1, "n"); },
        [](auto c) { return solClient_container_addContainer(c, c, "n"); },
        [&](auto c) { return solClient_container_getStringPtr(c, &s, "n"); },
        [](auto c) { return solClient_container_rewind(c); },
        [&](auto c) { return solClient_container_getNextField(c, &f, sizeof f, &s); },
        [&](auto c) { return solClientTest_container_addField(c, &f, "n"); },
        [&](auto c) { return solClientTest_container_getEncoding(c, &bytes, &n); },
        [](auto c) { return solClient_container_closeMapStream(&c); },
    };
    // Each operation runs twice: null must give the null-pointer subcode, and a real message must
    // give the invalid-handle subcode with its text. The index i is streamed into the checks to
    // show which entry failed.
    for (size_t i = 0; i < ops.size(); ++i) {
        mark_error();
        EXPECT_EQ(ops[i](nullptr), SOLCLIENT_FAIL) << i;
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR) << i;
        mark_error();
        EXPECT_EQ(ops[i](m.get()), SOLCLIENT_FAIL) << i;
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INVALID_HANDLE) << i;
        EXPECT_EQ(last_text(), "handle is a message, not a container") << i;
    }
    // This is a null address, whereas the list above passed the address of a null handle. Both are
    // refused.
    EXPECT_EQ(solClient_container_closeMapStream(nullptr), SOLCLIENT_FAIL);
}

TEST(ContainerHandles, ChildMustBeAContainer) {
    // The parent is a valid map with 64 bytes, so both refusals come from the child argument. The
    // final walk shows that a refused child leaves no partial field, such as a name without a
    // value.
    Built c(true, 64);
    Msg m;
    EXPECT_EQ(solClient_container_addContainer(c.get(), nullptr, "x"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(solClient_container_addContainer(c.get(), m.get(), "x"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INVALID_HANDLE);
    EXPECT_TRUE(walk(c.get()).empty());
}

// ---- names ----

TEST(Names, MapNeedsANameStreamRefusesOne) {
    // The kinds have opposite rules: a map field must have a name, a stream field must not. A
    // missing name counts as a null pointer, while an unwanted one counts as out of range, so
    // callers can tell the two apart by subcode.
    Built map(true, 256), stream(false, 256);
    EXPECT_EQ(solClient_container_addString(map.get(), "v", nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(solClient_container_addInt64(stream.get(), 1, "x"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    // Both containers must still be empty, so the name check has to come before anything is
    // stored.
    EXPECT_TRUE(walk(map.get()).empty());
    EXPECT_TRUE(walk(stream.get()).empty());
    EXPECT_EQ(solClient_container_addString(map.get(), "v", ""), SOLCLIENT_OK);  // empty name is a name
    EXPECT_EQ(walk(map.get()).at(0).first, "");
}

TEST(Names, LongestNameFitsOneMoreIsRefused) {
    // The buffer is large enough for both names together (65534 + 65535 is well below 200000), so
    // the second refusal can't be due to space.
    std::vector<char> buf(200000);
    Cont c;
    ASSERT_EQ(solClient_container_createMap(c.out(), buf.data(), buf.size()), SOLCLIENT_OK);
    // 65534 characters plus the NUL make 65535, the largest number that a two-byte length can
    // hold. One more character would bring it to 65536.
    const std::string longest(65534, 'n');
    ASSERT_EQ(solClient_container_addBoolean(c.get(), 1, longest.c_str()), SOLCLIENT_OK);
    const std::string too_long(65535, 'n');
    EXPECT_EQ(solClient_container_addBoolean(c.get(), 1, too_long.c_str()), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    // The walk proves two things: the refused name added no field, and the accepted one came back
    // whole and not cut short.
    auto fields = walk(c.get());
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].first, longest);
}

// ---- buffer bounds: exact fit works, one byte less is refused ----

struct Adder {
    // Used both for the failure output and as the test name suffix, so it must be unique and hold
    // only characters that GoogleTest allows in a name.
    const char* label;
    // Says which kind of container the add expects. It has to agree with the lambda, which passes
    // a name for maps and nullptr for streams.
    bool map;
    std::function<solClient_returnCode_t(solClient_opaqueContainer_pt)> add;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Adder& a, std::ostream* os) { *os << a.label; }

// One entry for each field shape to be tested against the buffer limit. An entry must add exactly
// one field and give the same size on each call, because the bounds tests run it once to measure
// and again in a tight buffer.
std::vector<Adder> adders() {
    return {
        {"MapString", true, [](auto c) { return solClient_container_addString(c, "some value", "name"); }},
        {"MapEmptyString", true, [](auto c) { return solClient_container_addString(c, "", "n"); }},
        {"StreamString", false, [](auto c) { return solClient_container_addString(c, "x", nullptr); }},
        {"MapInt64", true, [](auto c) { return solClient_container_addInt64(c, -1, "i"); }},
        {"StreamDouble", false, [](auto c) { return solClient_container_addDouble(c, 0.5, nullptr); }},
        {"MapBool", true, [](auto c) { return solClient_container_addBoolean(c, 1, "flag"); }},
        {"StreamBool", false, [](auto c) { return solClient_container_addBoolean(c, 0, nullptr); }},
        {"MapContainer", true,
         [](auto c) {
             // The child lives only until the lambda returns, which works because addContainer
             // copies its encoding into the parent.
             Built child(true, 64);
             EXPECT_EQ(solClient_container_addInt64(child.get(), 3, "k"), SOLCLIENT_OK);
             return solClient_container_addContainer(c, child.get(), "child");
         }},
        {"StreamBytes", false,
         [](auto c) {
             solClient_field_t f{};
             f.type = SOLCLIENT_BYTEARRAY;
             static const uint8_t b[3] = {0, 1, 2};
             f.value.bytearray = b;
             f.length = 3;
             return solClientTest_container_addField(c, &f, nullptr);
         }},
        {"MapNull", true,
         [](auto c) {
             solClient_field_t f{};
             f.type = SOLCLIENT_NULL;
             return solClientTest_container_addField(c, &f, "nothing");
         }},
        {"MapDestination", true,
         [](auto c) {
             solClient_field_t f{};
             f.type = SOLCLIENT_DESTINATION;
             // The length stays 0 here and the add must still succeed, so a caller doesn't have to
             // fill it in for a destination.
             f.value.dest = {SOLCLIENT_QUEUE_DESTINATION, "q/1"};
             return solClientTest_container_addField(c, &f, "d");
         }},
    };
}

class BoundsTest : public ::testing::TestWithParam<Adder> {};

// Size of the encoding after one add to a fresh container.
size_t encoded_size_after(const Adder& a) {
    // 4096 bytes is ample for the listed adds, so the size measured isn't shaped by the limit. The
    // result includes the header: for MapInt64 it is 5 + 2 + 1 + 1 + 1 + 8 = 18 bytes.
    Built c(a.map, 4096);
    EXPECT_EQ(a.add(c.get()), SOLCLIENT_OK);
    return c.encoding().size();
}

TEST_P(BoundsTest, ExactSizeFitsAndCanaryIsIntact) {
    // The size is measured on a separate container instead of being written down, so the test
    // follows the encoding if a field's layout changes.
    const size_t need = encoded_size_after(GetParam());
    constexpr size_t kCanary = 32;
    // The vector is 32 bytes longer than the capacity given to the container. With MapInt64 the
    // container gets 18 bytes and the vector has 50, so a write past the limit lands in the canary
    // and not in foreign memory.
    std::vector<char> buf(need + kCanary, '\x5C');
    Cont c;
    ASSERT_EQ((GetParam().map ? solClient_container_createMap : solClient_container_createStream)(c.out(), buf.data(),
                                                                                                   need),
              SOLCLIENT_OK);
    ASSERT_EQ(GetParam().add(c.get()), SOLCLIENT_OK);
    // ASSERT stops at the first damaged byte, so an overrun is reported once with its position
    // instead of once per byte.
    for (size_t i = need; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5C') << i;
    EXPECT_EQ(walk(c.get()).size(), 1u);
}

TEST_P(BoundsTest, OneByteLessIsRefusedAndChangesNothing) {
    const size_t need = encoded_size_after(GetParam());
    constexpr size_t kCanary = 32;
    // The canary starts one byte earlier than in the previous test. With MapInt64 the capacity is
    // 17, which still holds the header, so creation succeeds and only the add is refused.
    std::vector<char> buf(need - 1 + kCanary, '\x5C');
    Cont c;
    ASSERT_EQ((GetParam().map ? solClient_container_createMap : solClient_container_createStream)(c.out(), buf.data(),
                                                                                                   need - 1),
              SOLCLIENT_OK);
    // The snapshot is taken after creation, so whatever creation writes is already in it. Any
    // later difference then comes from the refused add.
    const std::vector<char> before = buf;
    mark_error();
    EXPECT_EQ(GetParam().add(c.get()), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE);
    EXPECT_NE(last_text().find("insufficient space"), std::string::npos) << last_text();
    EXPECT_EQ(buf, before);  // not a byte written, canary included
    EXPECT_TRUE(walk(c.get()).empty());
}

// Turns each label into the test's suffix, for example
// Adds/BoundsTest.OneByteLessIsRefusedAndChangesNothing/MapInt64. Without it the cases would have
// bare index numbers.
INSTANTIATE_TEST_SUITE_P(Adds, BoundsTest, ::testing::ValuesIn(adders()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Bounds, AfterARefusedAddASmallerOneStillFits) {
    // Five header bytes leave 14 for fields. That is too few for the string and one more than the
    // integer needs.
    char buf[5 + 14];
    Cont c;
    ASSERT_EQ(solClient_container_createMap(c.out(), buf, sizeof buf), SOLCLIENT_OK);
    // The field needs 2 for the name length, 1 for "k", 1 for its NUL, 1 for the type, 4 for the
    // value length and 16 + 1 for the text, 26 in all. The refusal must give back the full 14
    // bytes, or the 13-byte integer after it wouldn't fit.
    EXPECT_EQ(solClient_container_addString(c.get(), "too long a value", "k"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_text(), "insufficient space: field needs 26 bytes, 14 left");
    ASSERT_EQ(solClient_container_addInt64(c.get(), 9, "k"), SOLCLIENT_OK);  // 2+2+1+8 = 13 bytes
    EXPECT_EQ(walk(c.get()), (std::vector<std::pair<std::string, int32_t>>{{"k", SOLCLIENT_INT64}}));
}

TEST(Bounds, OneStringFieldFitsInValueLengthPlus128) {
    // Names of 0 to 11 characters are crossed with values from empty to 1 MiB. For the longest
    // name the cost beyond the value is 5 + 2 + 11 + 1 + 1 + 4 + 1 = 25 bytes, so the 128 spare
    // bytes are a generous rule for callers and not a tight bound.
    for (size_t name_len = 0; name_len <= 11; ++name_len) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{128}, size_t{4096}, size_t{1} << 20}) {
            const std::string name(name_len, 'k');
            const std::string value(n, 'v');
            std::vector<char> buf(n + 128);
            Cont c;
            ASSERT_EQ(solClient_container_createMap(c.out(), buf.data(), buf.size()), SOLCLIENT_OK);
            ASSERT_EQ(solClient_container_addString(c.get(), value.c_str(), name.c_str()), SOLCLIENT_OK)
                << name_len << " " << n;
        }
    }
}

TEST(Bounds, UsesExactlyTheDocumentedPerFieldOverhead) {
    // header 5 + name length 2 + name 11 + NUL + type 1 + length 4 + value + NUL
    Built c(true, 256);
    // The value has 10 characters, which gives 35 bytes in total. Changing any part of the layout
    // breaks this sum, and callers who size buffers by it would be affected too.
    ASSERT_EQ(solClient_container_addString(c.get(), "0123456789", "elevenbytes"), SOLCLIENT_OK);
    EXPECT_EQ(c.encoding().size(), 5u + 2 + 11 + 1 + 1 + 4 + 10 + 1);
}

// ---- every type code round-trips ----

struct TypedValue {
    const char* label;
    // For map and stream entries the handle is left null here, because the child exists only while
    // a test runs. RoundTrip puts it into a copy.
    solClient_field_t field;  // as added (and as read back, apart from pointers)
};

// Builds a record by clearing it and then letting the callback set only the members it needs.
solClient_field_t make(int32_t type, std::function<void(solClient_field_t&)> set) {
    solClient_field_t f;
    // memset clears the whole union, including bytes beyond the member that is set later. The
    // scalar check in RoundTrip compares all of those bytes, so leftovers here would make it fail.
    std::memset(&f, 0, sizeof f);
    f.type = type;
    set(f);
    return f;
}

// Zeros at both ends and bytes above 0x7F catch code that treats the array as text: a copy that
// stops at NUL would yield nothing at all.
const uint8_t kBytes[] = {0, 0xFF, 0x80, 'a', 0};

std::vector<TypedValue> typed_values() {
    // String and destination lengths count the NUL: "héllo" is 6 bytes in UTF-8, so its length is
    // 7, "a/b" gives 4 and an empty string gives 1. Byte arrays count only their data, so an empty
    // one has length 0. The numbers are mostly range limits or values such as -0.0 and NaN that an
    // ordinary comparison wouldn't check properly.
    return {
        {"BoolTrue", make(SOLCLIENT_BOOL, [](auto& f) { f.value.boolean = 1; })},
        {"BoolFalse", make(SOLCLIENT_BOOL, [](auto& f) { f.value.boolean = 0; })},
        {"Uint8Max", make(SOLCLIENT_UINT8, [](auto& f) { f.value.uint8 = 255; })},
        {"Int8MinusOne", make(SOLCLIENT_INT8, [](auto& f) { f.value.int8 = -1; })},
        {"Int8Min", make(SOLCLIENT_INT8, [](auto& f) { f.value.int8 = -128; })},
        {"Uint16Max", make(SOLCLIENT_UINT16, [](auto& f) { f.value.uint16 = 0xFFFF; })},
        {"Int16Min", make(SOLCLIENT_INT16, [](auto& f) { f.value.int16 = -32768; })},
        {"Uint32Max", make(SOLCLIENT_UINT32, [](auto& f) { f.value.uint32 = 0xFFFFFFFFu; })},
        {"Int32Min", make(SOLCLIENT_INT32, [](auto& f) { f.value.int32 = std::numeric_limits<int32_t>::min(); })},
        {"Uint64Max", make(SOLCLIENT_UINT64, [](auto& f) { f.value.uint64 = UINT64_MAX; })},
        {"Int64Min", make(SOLCLIENT_INT64, [](auto& f) { f.value.int64 = std::numeric_limits<int64_t>::min(); })},
        {"Int64Max", make(SOLCLIENT_INT64, [](auto& f) { f.value.int64 = std::numeric_limits<int64_t>::max(); })},
        {"WcharMax", make(SOLCLIENT_WCHAR, [](auto& f) { f.value.wchar = 0xFFFF; })},
        {"WcharE9", make(SOLCLIENT_WCHAR, [](auto& f) { f.value.wchar = 0xE9; })},
        {"String", make(SOLCLIENT_STRING, [](auto& f) { f.value.string = "héllo"; f.length = 7; })},
        {"EmptyString", make(SOLCLIENT_STRING, [](auto& f) { f.value.string = ""; f.length = 1; })},
        {"Bytes", make(SOLCLIENT_BYTEARRAY, [](auto& f) { f.value.bytearray = kBytes; f.length = sizeof kBytes; })},
        {"EmptyBytes", make(SOLCLIENT_BYTEARRAY, [](auto& f) { f.value.bytearray = nullptr; f.length = 0; })},
        {"FloatTenth", make(SOLCLIENT_FLOAT, [](auto& f) { f.value.float32 = 0.1f; })},
        {"FloatMinusZero", make(SOLCLIENT_FLOAT, [](auto& f) { f.value.float32 = -0.0f; })},
        {"FloatInf", make(SOLCLIENT_FLOAT, [](auto& f) { f.value.float32 = std::numeric_limits<float>::infinity(); })},
        {"DoubleTenth", make(SOLCLIENT_DOUBLE, [](auto& f) { f.value.float64 = 0.1; })},
        {"DoubleDenormal",
         make(SOLCLIENT_DOUBLE, [](auto& f) { f.value.float64 = std::numeric_limits<double>::denorm_min(); })},
        {"DoubleNaN", make(SOLCLIENT_DOUBLE, [](auto& f) { f.value.float64 = std::nan("0x5"); })},
        {"Map", make(SOLCLIENT_MAP, [](auto&) {})},
        {"Stream", make(SOLCLIENT_STREAM, [](auto&) {})},
        {"Null", make(SOLCLIENT_NULL, [](auto&) {})},
        {"DestinationTopic",
         make(SOLCLIENT_DESTINATION, [](auto& f) { f.value.dest = {SOLCLIENT_TOPIC_DESTINATION, "a/b"}; f.length = 4; })},
        {"DestinationNull",
         make(SOLCLIENT_DESTINATION, [](auto& f) { f.value.dest = {SOLCLIENT_NULL_DESTINATION, ""}; f.length = 1; })},
    };
}

struct RoundTripCase {
    TypedValue v;
    // The same value is tried as a named map field and as an unnamed stream field, since the two
    // differ in what comes before the type byte.
    bool map;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << (c.map ? "map " : "stream ") << c.v.label; }

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackWhatWasAdded) {
    const auto& [label, in] = GetParam().v;
    const bool map = GetParam().map;
    // Its kind must match the field type, because a map field holding a stream handle is refused.
    // It is created for each case but filled and used only for the two container types.
    Built child(in.type == SOLCLIENT_MAP, 64);  // the value of container fields
    // The parameter is const and shared, so the child handle goes into a copy. The original stays
    // as the expected value for the comparisons below.
    solClient_field_t add = in;
    if (in.type == SOLCLIENT_MAP || in.type == SOLCLIENT_STREAM) {
        ASSERT_EQ(solClient_container_addInt64(child.get(), 42, in.type == SOLCLIENT_MAP ? "inner" : nullptr),
                  SOLCLIENT_OK);
        // The same line serves streams, because map and stream handles share the union's storage.
        add.value.map = child.get();
    }
    Built c(map, 256);
    ASSERT_EQ(solClientTest_container_addField(c.get(), &add, map ? "f" : nullptr), SOLCLIENT_OK) << last_text();
    // A second field follows the tested one. If the reader worked out the wrong length for the
    // first value, this one wouldn't come out as a boolean.
    ASSERT_EQ(solClient_container_addBoolean(c.get(), 1, map ? "after" : nullptr), SOLCLIENT_OK);

    solClient_field_t out;
    // The record is filled with 0xCD so that any byte the read fails to write stays visible. A
    // zeroed record would hide a scalar read that left the upper bytes of the union alone.
    std::memset(&out, 0xCD, sizeof out);
    // The preset text shows that a stream read really writes null to the name, and doesn't just
    // leave the variable as it was.
    const char* name = "untouched";
    ASSERT_EQ(solClient_container_getNextField(c.get(), &out, sizeof out, &name), SOLCLIENT_OK);
    EXPECT_EQ(out.type, in.type);
    if (map)
        EXPECT_STREQ(name, "f");
    else
        EXPECT_EQ(name, nullptr);
    switch (in.type) {
        case SOLCLIENT_STRING:
            EXPECT_STREQ(out.value.string, in.value.string);
            // The length is checked against strlen + 1 and not only against the record, which ties
            // it to the text itself.
            EXPECT_EQ(out.length, std::strlen(in.value.string) + 1);
            break;
        case SOLCLIENT_BYTEARRAY:
            ASSERT_EQ(out.length, in.length);
            // Holds for the empty array too: it was added with a null pointer, but it reads back
            // as a non-null pointer with length 0. Callers can therefore hand it on without a null
            // check.
            ASSERT_NE(out.value.bytearray, nullptr);
            EXPECT_EQ(std::memcmp(out.value.bytearray, kBytes, in.length), 0);
            break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: {
            EXPECT_EQ(out.length, 0u);
            ASSERT_NE(out.value.map, nullptr);
            solClient_field_t inner;
            const char* iname = nullptr;
            // The nested handle can be read at once without a rewind, as its read position starts
            // at the first field.
            ASSERT_EQ(solClient_container_getNextField(out.value.map, &inner, sizeof inner, &iname), SOLCLIENT_OK);
            EXPECT_EQ(inner.value.int64, 42);
            EXPECT_EQ(iname == nullptr, in.type == SOLCLIENT_STREAM);
            break;
        }
        case SOLCLIENT_DESTINATION:
            EXPECT_EQ(out.value.dest.destType, in.value.dest.destType);
            EXPECT_STREQ(out.value.dest.dest, in.value.dest.dest);
            EXPECT_EQ(out.length, in.length);
            break;
        default:
            // Scalars and null: the whole value union equals the added one
            // (zeroed beyond the value's width), and length is 0.
            EXPECT_EQ(out.length, 0u);
            // memcmp is used because == would give wrong answers: -0.0 equals 0.0, and a NaN
            // doesn't equal itself. It also checks that a narrow value such as uint8 255 is
            // followed by zeros in the rest of the union.
            EXPECT_EQ(std::memcmp(&out.value, &in.value, sizeof out.value), 0) << label;
    }
    // The name argument may be null when the caller doesn't want it, even for a map.
    ASSERT_EQ(solClient_container_getNextField(c.get(), &out, sizeof out, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(out.type, SOLCLIENT_BOOL);
    EXPECT_EQ(solClient_container_getNextField(c.get(), &out, sizeof out, nullptr), SOLCLIENT_EOS);
}

// Doubles the value list into a map and a stream case each. Copying the entries is enough, because
// their pointers refer to string literals and to kBytes, which live for the whole program.
std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> out;
    for (const auto& v : typed_values()) {
        out.push_back({v, true});
        out.push_back({v, false});
    }
    return out;
}

// The container kind leads the name, so "MapStream" is a stream value inside a map and "StreamMap"
// is the reverse.
INSTANTIATE_TEST_SUITE_P(AllTypes, RoundTrip, ::testing::ValuesIn(round_trip_cases()), [](const auto& info) {
    return std::string(info.param.map ? "Map" : "Stream") + info.param.v.label;
});

TEST(TypedValues, CoverEveryTypeCode) {
    // One flag for each type code. When a code is added to the count without an entry in
    // typed_values(), its flag stays false and the test names the missing number. at() throws for
    // a code outside the range, so a wrong entry doesn't write past the vector.
    std::vector<bool> seen(SOLCLIENT_FIELD_TYPE_COUNT, false);
    for (const auto& v : typed_values()) seen.at(static_cast<size_t>(v.field.type)) = true;
    for (size_t t = 0; t < seen.size(); ++t) EXPECT_TRUE(seen[t]) << "type " << t;
}

TEST(TypedValues, WcharReadsAsInt32AndInt8AsOneByte) {
    Built c(false, 64);
    solClient_field_t f{};
    f.type = SOLCLIENT_WCHAR;
    // The upper half, 0x1234, must be dropped. 0xABCD has its top bit set, so the int32 check
    // below also shows that the value is widened with zeros: it reads 43981, not a negative
    // number. The uint64 check extends this to all eight bytes.
    f.value.int32 = 0x1234ABCD;  // only the 16-bit code unit is stored
    ASSERT_EQ(solClientTest_container_addField(c.get(), &f, nullptr), SOLCLIENT_OK);
    // -1 sets all bits of the next field, so a reader that took too many or too few bytes for the
    // wide character would give a different type or value here.
    ASSERT_EQ(solClient_container_addInt64(c.get(), -1, nullptr), SOLCLIENT_OK);
    solClient_field_t out;
    ASSERT_EQ(solClient_container_getNextField(c.get(), &out, sizeof out, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(out.value.int32, 0xABCD);
    EXPECT_EQ(out.value.uint64, 0xABCDu);
    ASSERT_EQ(solClient_container_getNextField(c.get(), &out, sizeof out, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(out.type, SOLCLIENT_INT64);
    EXPECT_EQ(out.value.int64, -1);
}

TEST(TypedValues, BooleanIsStoredAsZeroOrOne) {
    Built c(false, 64);
    // 200 is neither 0 nor 1, so storing it unchanged would be noticed. Reading through uint64
    // also requires the rest of the value to be zero.
    ASSERT_EQ(solClient_container_addBoolean(c.get(), 200, nullptr), SOLCLIENT_OK);
    solClient_field_t out;
    ASSERT_EQ(solClient_container_getNextField(c.get(), &out, sizeof out, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(out.type, SOLCLIENT_BOOL);
    EXPECT_EQ(out.value.uint64, 1u);
}

TEST(TypedValues, TypedAddsUseTheirCodes) {
    Built c(true, 256);
    // Each add function has its own type code, and the walk checks the four codes in the order of
    // the adds.
    ASSERT_EQ(solClient_container_addBoolean(c.get(), 1, "b"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(c.get(), INT64_MIN, "i"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addDouble(c.get(), -2.5, "d"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(c.get(), "s", "s"), SOLCLIENT_OK);
    EXPECT_EQ(walk(c.get()), (std::vector<std::pair<std::string, int32_t>>{
                                 {"b", SOLCLIENT_BOOL}, {"i", SOLCLIENT_INT64}, {"d", SOLCLIENT_DOUBLE}, {"s", SOLCLIENT_STRING}}));
}

TEST(TypedValues, AddFieldRefusesBadRecords) {
    Built c(true, 256);
    // Serves only as a valid handle of the wrong kind: a record typed as a map must not carry a
    // stream.
    Built stream(false, 64);
    solClient_field_t f{};
    // Each entry pairs a change to a zeroed record with the subcode it must cause. Null pointers
    // and values out of range are kept apart, and the byte array entry sets length 1 because null
    // with length 0 is accepted.
    const std::vector<std::pair<std::function<void(solClient_field_t&)>, int32_t>> bad = {
        {[](auto& r) { r.type = -1; }, SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
        {[](auto& r) { r.type = SOLCLIENT_FIELD_TYPE_COUNT; }, SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
        {[](auto& r) { r.type = SOLCLIENT_STRING; r.value.string = nullptr; }, SOLCLIENT_SUBCODE_PARAM_NULL_PTR},
        {[](auto& r) { r.type = SOLCLIENT_BYTEARRAY; r.value.bytearray = nullptr; r.length = 1; },
         SOLCLIENT_SUBCODE_PARAM_NULL_PTR},
        {[](auto& r) { r.type = SOLCLIENT_MAP; r.value.map = nullptr; }, SOLCLIENT_SUBCODE_PARAM_NULL_PTR},
        {[&](auto& r) { r.type = SOLCLIENT_MAP; r.value.map = stream.get(); }, SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
        {[](auto& r) { r.type = SOLCLIENT_DESTINATION; r.value.dest = raw_dest(4, "x"); },
         SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
        {[](auto& r) { r.type = SOLCLIENT_DESTINATION; r.value.dest = {SOLCLIENT_TOPIC_DESTINATION, nullptr}; },
         SOLCLIENT_SUBCODE_PARAM_NULL_PTR},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        // The record is shared between the rounds, so it is cleared before each one. Otherwise a
        // pointer or length from the previous entry could cause the refusal instead of the one
        // under test.
        std::memset(&f, 0, sizeof f);
        bad[i].first(f);
        EXPECT_EQ(solClientTest_container_addField(c.get(), &f, "x"), SOLCLIENT_FAIL) << i;
        EXPECT_EQ(last_sub(), bad[i].second) << i;
    }
    EXPECT_EQ(solClientTest_container_addField(c.get(), nullptr, "x"), SOLCLIENT_FAIL);
    // One character over the limit. The string must stay alive during the call, because the record
    // only points to it.
    const std::string long_dest(SOLCLIENT_MAX_DESTINATION_NAME + 1, 'd');
    f.type = SOLCLIENT_DESTINATION;
    f.value.dest = {SOLCLIENT_TOPIC_DESTINATION, long_dest.c_str()};
    EXPECT_EQ(solClientTest_container_addField(c.get(), &f, "x"), SOLCLIENT_FAIL);
    // One check at the end covers all the refusals above, since a single stored field would make
    // the walk non-empty.
    EXPECT_TRUE(walk(c.get()).empty());
}

// ---- reading: order, repeated names, getStringPtr, getNextField ----

TEST(Reading, InsertionOrderWithRepeatedNames) {
    // "dup" is added twice with another field in between, so a container that merged or grouped
    // equal names would give a different list. "a" comes last, which rules out sorting by name.
    Built c(true, 512);
    ASSERT_EQ(solClient_container_addString(c.get(), "first", "dup"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(c.get(), 1, "z"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(c.get(), "second", "dup"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(c.get(), "a", "a"), SOLCLIENT_OK);
    EXPECT_EQ(walk(c.get()), (std::vector<std::pair<std::string, int32_t>>{{"dup", SOLCLIENT_STRING},
                                                                          {"z", SOLCLIENT_INT64},
                                                                          {"dup", SOLCLIENT_STRING},
                                                                          {"a", SOLCLIENT_STRING}}));
    const char* s = nullptr;
    // With repeated names the last one added wins, so the result is "second" and not "first".
    ASSERT_EQ(solClient_container_getStringPtr(c.get(), &s, "dup"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "second");
    // The pointer is into the container's own bytes.
    const auto enc = c.encoding();
    const uint8_t* base = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClientTest_container_getEncoding(c.get(), &base, &n), SOLCLIENT_OK);
    // The returned string lies inside the encoding, between base and base + n. It is a view and
    // not a copy the caller has to free, so it can't be used once the container's buffer is gone.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(s), base);
    EXPECT_LT(reinterpret_cast<const uint8_t*>(s), base + n);
}

TEST(Reading, GetStringPtrAbsentMismatchAndBadArguments) {
    Built c(true, 512);
    ASSERT_EQ(solClient_container_addInt64(c.get(), 1, "num"), SOLCLIENT_OK);
    // The same name first holds a string and then an integer. Lookup picks the last field and then
    // checks its type, so it must report a mismatch and not fall back to the earlier string.
    ASSERT_EQ(solClient_container_addString(c.get(), "x", "later-number"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(c.get(), 2, "later-number"), SOLCLIENT_OK);
    // One variable goes through all the refused calls, and the later checks show that none of them
    // wrote to it. Callers can thus preset a default value.
    const char* s = "untouched";
    // An absent name has its own return code, so callers can tell an optional field that is
    // missing from a wrong type or a bad argument, which both give FAIL.
    EXPECT_EQ(solClient_container_getStringPtr(c.get(), &s, "missing"), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NOT_FOUND);
    EXPECT_EQ(solClient_container_getStringPtr(c.get(), &s, "num"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_TYPE_MISMATCH);
    EXPECT_EQ(solClient_container_getStringPtr(c.get(), &s, "later-number"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_TYPE_MISMATCH);
    EXPECT_EQ(solClient_container_getStringPtr(c.get(), &s, "nu"), SOLCLIENT_NOT_FOUND);  // no prefix match
    EXPECT_EQ(solClient_container_getStringPtr(c.get(), &s, nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(solClient_container_getStringPtr(c.get(), nullptr, "num"), SOLCLIENT_FAIL);
    EXPECT_STREQ(s, "untouched");
    Built stream(false, 64);
    ASSERT_EQ(solClient_container_addString(stream.get(), "x", nullptr), SOLCLIENT_OK);
    // Stream fields have no names, so a lookup is refused outright and doesn't count as not found.
    // The "x" here matches the field's value, which must not be mistaken for a name.
    EXPECT_EQ(solClient_container_getStringPtr(stream.get(), &s, "x"), SOLCLIENT_FAIL);
    EXPECT_STREQ(s, "untouched");
}

TEST(Reading, GetStringPtrDoesNotMoveTheReadPosition) {
    Built c(true, 256);
    ASSERT_EQ(solClient_container_addString(c.get(), "1", "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(c.get(), "2", "b"), SOLCLIENT_OK);
    solClient_field_t f;
    const char* name = nullptr;
    // The read position now stands before "b". The lookup below goes back to "a", and the next
    // read must still give "b", so lookups can be mixed into a walk.
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, &name), SOLCLIENT_OK);
    const char* s = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(c.get(), &s, "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, &name), SOLCLIENT_OK);
    EXPECT_STREQ(name, "b");
}

TEST(Reading, FieldRecordSizeIsChecked) {
    Built c(true, 64);
    ASSERT_EQ(solClient_container_addInt64(c.get(), 5, "a"), SOLCLIENT_OK);
    // The tail sits right behind the record and catches writes past it when the caller announces a
    // size larger than the record.
    struct {
        solClient_field_t f;
        uint8_t tail[8];
    } rec;
    std::memset(&rec, 0xEE, sizeof rec);
    // The size is the caller's statement of how much may be written, so one byte too few is
    // refused. The map has a single field, and the later successful read still gets it, which
    // shows that refused reads don't advance the position.
    EXPECT_EQ(solClient_container_getNextField(c.get(), &rec.f, sizeof rec.f - 1, nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(solClient_container_getNextField(c.get(), nullptr, sizeof rec.f, nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // A larger record is fine and only its first 24 bytes are written.
    ASSERT_EQ(solClient_container_getNextField(c.get(), &rec.f, sizeof rec, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(rec.f.value.int64, 5);
    for (uint8_t b : rec.tail) EXPECT_EQ(b, 0xEE);
}

TEST(Reading, EndOfFieldsRepeatsAndRewindRestarts) {
    Built c(false, 64);
    ASSERT_EQ(solClient_container_addInt64(c.get(), 1, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(c.get(), 2, nullptr), SOLCLIENT_OK);
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.value.int64, 2);
    // Kept so that the two reads at the end can be shown to leave the caller's record alone.
    solClient_field_t keep = f;
    EXPECT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_EOS);
    EXPECT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_EOS);
    EXPECT_EQ(std::memcmp(&f, &keep, sizeof f), 0);  // untouched at the end
    // Adding after the end makes the new field readable.
    ASSERT_EQ(solClient_container_addInt64(c.get(), 3, nullptr), SOLCLIENT_OK);
    // Reaching the end isn't a lasting state. The position stays behind the last field, so a field
    // appended there is the next one read, without a rewind and without repeating 1 and 2.
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.value.int64, 3);
    ASSERT_EQ(solClient_container_rewind(c.get()), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.value.int64, 1);
}

// ---- nesting and handle ownership ----

TEST(Nesting, AddContainerCopiesTheChild) {
    Built parent(true, 256);
    Cont child;
    // The test owns the child's buffer directly so that it can overwrite it later.
    std::vector<char> cbuf(64);
    ASSERT_EQ(solClient_container_createStream(child.out(), cbuf.data(), cbuf.size()), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(child.get(), 1, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(parent.get(), child.get(), "s"), SOLCLIENT_OK);
    // Added to the child after it was copied. The parent must still show one field, so later
    // changes to a child don't reach the parent and it has to be filled before being added.
    ASSERT_EQ(solClient_container_addInt64(child.get(), 2, nullptr), SOLCLIENT_OK);
    // The child's handle is closed before its buffer is overwritten, so no open handle refers to
    // the spoiled bytes.
    child.reset();
    std::fill(cbuf.begin(), cbuf.end(), '\xFF');  // the child's memory is gone
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(parent.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(f.type, SOLCLIENT_STREAM);
    EXPECT_EQ(walk(f.value.stream).size(), 1u);
}

TEST(Nesting, NestedHandlesAreFreedWithTheParentOrClosedExplicitly) {
    Built inner(true, 64);
    ASSERT_EQ(solClient_container_addString(inner.get(), "v", "k"), SOLCLIENT_OK);
    std::vector<char> pbuf(256);
    // A raw handle is used because closing the parent is itself part of the test and has to happen
    // at a definite point.
    solClient_opaqueContainer_pt parent = nullptr;
    ASSERT_EQ(solClient_container_createMap(&parent, pbuf.data(), pbuf.size()), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(parent, inner.get(), "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(parent, inner.get(), "b"), SOLCLIENT_OK);
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(parent, &f, sizeof f, nullptr), SOLCLIENT_OK);
    // The handle is saved because the next read reuses the same record and overwrites it.
    solClient_opaqueContainer_pt a = f.value.map;
    ASSERT_EQ(solClient_container_getNextField(parent, &f, sizeof f, nullptr), SOLCLIENT_OK);
    solClient_opaqueContainer_pt b = f.value.map;
    EXPECT_NE(a, b);
    // Closing one child explicitly detaches it; the other goes with the parent.
    ASSERT_EQ(solClient_container_closeMapStream(&a), SOLCLIENT_OK);
    EXPECT_EQ(a, nullptr);
    const char* s = nullptr;
    // The second handle must survive the closing of the first, even though both belong to the same
    // parent.
    ASSERT_EQ(solClient_container_getStringPtr(b, &s, "k"), SOLCLIENT_OK);
    // Reading the first field again yields a working handle.
    ASSERT_EQ(solClient_container_rewind(parent), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(parent, &f, sizeof f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getStringPtr(f.value.map, &s, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "v");
    // After this call b and the handle in f are no longer valid, although both variables still
    // hold their old values. They must be neither used nor closed.
    ASSERT_EQ(solClient_container_closeMapStream(&parent), SOLCLIENT_OK);  // frees b and the new handle
    EXPECT_EQ(parent, nullptr);
}

TEST(Nesting, RewalkingReusesNestedHandles) {
    Built inner(false, 64);
    Built parent(false, 256);
    ASSERT_EQ(solClient_container_addContainer(parent.get(), inner.get(), nullptr), SOLCLIENT_OK);
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(parent.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    // The handle of the first read is the reference for all later rounds. Getting the same one
    // back means that a program which rereads a container many times doesn't gather open handles.
    solClient_opaqueContainer_pt first = f.value.stream;
    for (int i = 0; i < 1000; ++i) {  // repeated walks do not pile up handles
        ASSERT_EQ(solClient_container_rewind(parent.get()), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_getNextField(parent.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
        ASSERT_EQ(f.value.stream, first);
    }
}

// Handles by position, whatever the order of walks and closes: an open
// nested handle is handed out again, a closed one replaced by a working one.
TEST(Nesting, WalksAndClosesInAnyOrderKeepOneHandleAPosition) {
    Built inner(true, 64);
    ASSERT_EQ(solClient_container_addString(inner.get(), "v", "k"), SOLCLIENT_OK);
    Built parent(true, 512);
    for (const char* name : {"a", "b", "c", "d"}) {
        ASSERT_EQ(solClient_container_addContainer(parent.get(), inner.get(), name), SOLCLIENT_OK);
    }
    // Walks the parent from its start up to and including field `upto`.
    const auto walk_to = [&](size_t upto) {
        std::vector<solClient_opaqueContainer_pt> handles;
        EXPECT_EQ(solClient_container_rewind(parent.get()), SOLCLIENT_OK);
        for (size_t i = 0; i <= upto; ++i) {
            solClient_field_t f;
            EXPECT_EQ(solClient_container_getNextField(parent.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
            handles.push_back(f.value.map);
        }
        return handles;
    };
    // A handle counts as working only if the value can be read through it, which tests more than
    // whether the pointer is non-null.
    const auto readable = [](solClient_opaqueContainer_pt h) {
        const char* s = nullptr;
        return solClient_container_getStringPtr(h, &s, "k") == SOLCLIENT_OK && std::strcmp(s, "v") == 0;
    };
    // This walk opens only "a". The full walk after it must reuse that handle and open the other
    // three.
    const auto first = walk_to(0);
    auto all = walk_to(3);
    EXPECT_EQ(all[0], first[0]);
    // Copies are closed because closing sets its argument to null. The vector keeps the old values
    // at positions 1 and 2, which must not be used from here on.
    solClient_opaqueContainer_pt b = all[1], c = all[2];
    // "c" is closed before "b", the reverse of the field order, so the bookkeeping can't depend on
    // handles being closed in the order they were opened.
    ASSERT_EQ(solClient_container_closeMapStream(&c), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_closeMapStream(&b), SOLCLIENT_OK);
    const auto again = walk_to(3);
    // Only positions 0 and 3 are compared with the earlier walk. The new handles for "b" and "c"
    // may well get the address of a freed one, so nothing is checked about their difference from
    // the old ones.
    EXPECT_EQ(again[0], all[0]);
    EXPECT_EQ(again[3], all[3]);
    for (solClient_opaqueContainer_pt h : again) EXPECT_TRUE(readable(h));
    // Four distinct handles show that no position was given a handle belonging to another.
    EXPECT_EQ(std::set<solClient_opaqueContainer_pt>(again.begin(), again.end()).size(), 4u);
    // The replacements are kept as well: a further walk returns the same four handles and doesn't
    // open new ones.
    EXPECT_EQ(walk_to(3), again);
}

TEST(Nesting, NestedViewsAreReadOnly) {
    Built inner(true, 64);
    Built parent(true, 256);
    ASSERT_EQ(solClient_container_addContainer(parent.get(), inner.get(), "m"), SOLCLIENT_OK);
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(parent.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    // A nested handle refers to bytes in the middle of the parent's encoding, where growing a
    // field would run into what follows. The comparison shows that the refused add changed none of
    // them.
    const auto before = parent.encoding();
    EXPECT_EQ(solClient_container_addInt64(f.value.map, 1, "x"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(parent.encoding(), before);
}

TEST(Nesting, AddingAContainerToItself) {
    Built c(true, 256);
    ASSERT_EQ(solClient_container_addString(c.get(), "v", "k"), SOLCLIENT_OK);
    // Source and target are the same buffer, so the copy has to cover the contents as they were
    // before the call. The nested map therefore holds "k" alone, without a "self" of its own.
    ASSERT_EQ(solClient_container_addContainer(c.get(), c.get(), "self"), SOLCLIENT_OK);
    auto fields = walk(c.get());
    ASSERT_EQ(fields.size(), 2u);
    ASSERT_EQ(solClient_container_rewind(c.get()), SOLCLIENT_OK);
    solClient_field_t f;
    // The first read passes over "k", and the second one yields the nested copy.
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(c.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(walk(f.value.map), (std::vector<std::pair<std::string, int32_t>>{{"k", SOLCLIENT_STRING}}));
}

// A chain of maps `levels` deep below the returned top-level map's buffer.
std::vector<char> nested_chain(int levels) {
    // The bottom map needs 5 + 2 + 4 + 1 + 1 + 4 + 6 + 1 = 24 bytes, so 64 is enough. With levels
    // at 0 it is the whole result.
    std::vector<char> cur(64);
    {
        Cont leaf;
        EXPECT_EQ(solClient_container_createMap(leaf.out(), cur.data(), cur.size()), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(leaf.get(), "bottom", "leaf"), SOLCLIENT_OK);
        const uint8_t* p;
        uint32_t n;
        EXPECT_EQ(solClientTest_container_getEncoding(leaf.get(), &p, &n), SOLCLIENT_OK);
        cur.assign(p, p + n);
    }
    // Each round wraps the current encoding in a new map under the name "n", so the number of
    // rounds equals the number of levels below the top.
    for (int i = 0; i < levels; ++i) {
        solClient_opaqueContainer_pt child = nullptr;
        // Reopen the current encoding as a message attachment to get a handle.
        Msg m;
        EXPECT_EQ(solClientTest_msg_setReceivedMapAttachment(m.get(), cur.data(), static_cast<uint32_t>(cur.size())),
                  SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), &child), SOLCLIENT_OK);
        // The new buffer has 64 bytes more than the child, for the outer header, the name and the
        // field's own overhead.
        std::vector<char> next(cur.size() + 64);
        Cont parent;
        EXPECT_EQ(solClient_container_createMap(parent.out(), next.data(), next.size()), SOLCLIENT_OK);
        const solClient_returnCode_t rc = solClient_container_addContainer(parent.get(), child, "n");
        // The child is closed before the result is examined, so the early return below doesn't
        // leave its handle open.
        solClient_container_closeMapStream(&child);
        // An empty vector tells the caller that a level was refused. It can't be confused with a
        // real result, because even an empty container has a five-byte header.
        if (rc != SOLCLIENT_OK) return {};
        const uint8_t* p;
        uint32_t n;
        EXPECT_EQ(solClientTest_container_getEncoding(parent.get(), &p, &n), SOLCLIENT_OK);
        // The bytes are copied out here because next and the parent go out of scope at the end of
        // the round.
        cur.assign(p, p + n);
    }
    return cur;
}

TEST(Nesting, DeepestAllowedNestingBuildsAndReads) {
    const auto enc = nested_chain(SOLCLIENT_MAX_NESTING_DEPTH);
    ASSERT_FALSE(enc.empty());
    Msg m;
    ASSERT_EQ(solClientTest_msg_setReceivedMapAttachment(m.get(), enc.data(), static_cast<uint32_t>(enc.size())),
              SOLCLIENT_OK);
    Cont top;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), top.out()), SOLCLIENT_OK);
    // Only the top handle is owned. The handles reached from it belong to their parents and are
    // freed with it, so cur is overwritten without closing anything.
    solClient_opaqueContainer_pt cur = top.get();
    // Each step goes one map down, so after the last one cur is the bottom map with the text, and
    // the lookup below shows that it is still readable there.
    for (int level = 0; level < SOLCLIENT_MAX_NESTING_DEPTH; ++level) {
        solClient_field_t f;
        ASSERT_EQ(solClient_container_getNextField(cur, &f, sizeof f, nullptr), SOLCLIENT_OK) << level;
        ASSERT_EQ(f.type, SOLCLIENT_MAP);
        cur = f.value.map;
    }
    const char* s = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(cur, &s, "leaf"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "bottom");
}

TEST(Nesting, OneLevelMoreIsRefused) {
    const auto deepest = nested_chain(SOLCLIENT_MAX_NESTING_DEPTH);
    Msg m;
    ASSERT_EQ(solClientTest_msg_setReceivedMapAttachment(m.get(), deepest.data(), static_cast<uint32_t>(deepest.size())),
              SOLCLIENT_OK);
    Cont child;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), child.out()), SOLCLIENT_OK);
    // The buffer has room for the whole child and 64 bytes more, so depth is the only reason left
    // for the refusal.
    Built parent(true, deepest.size() + 64);
    EXPECT_EQ(solClient_container_addContainer(parent.get(), child.get(), "n"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NESTING_TOO_DEEP);
    EXPECT_TRUE(walk(parent.get()).empty());
    // The same holds for the user-property map and the test add.
    solClient_opaqueContainer_pt props = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &props, 64), SOLCLIENT_OK);
    EXPECT_EQ(solClient_container_addContainer(props, child.get(), "n"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NESTING_TOO_DEEP);
    // The generic record add reaches the same limit as addContainer, so it can't be used to build
    // something deeper.
    solClient_field_t f{};
    f.type = SOLCLIENT_MAP;
    f.value.map = child.get();
    EXPECT_EQ(solClientTest_container_addField(parent.get(), &f, "n"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NESTING_TOO_DEEP);
}

// Chains built in caller buffers, each container added to the next, maps and
// streams in turn: they nest as deep as received ones and no deeper, whether
// the levels were all built here or the bottom ones were received.
TEST(Nesting, BuiltChainsStopAtTheSameDepth) {
    // The three starts are a leaf alone, one received level, and a chain one short of the limit.
    // In the last case a single wrap reaches the limit and the while loop below doesn't run at
    // all.
    for (const int received : {0, 1, SOLCLIENT_MAX_NESTING_DEPTH - 1}) {
        SCOPED_TRACE(received);
        // The bottom: a received map with `received` levels below it (0: the leaf alone).
        const auto bottom = nested_chain(received);
        Msg m;
        ASSERT_EQ(solClientTest_msg_setReceivedMapAttachment(m.get(), bottom.data(), static_cast<uint32_t>(bottom.size())),
                  SOLCLIENT_OK);
        Cont view;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), view.out()), SOLCLIENT_OK);
        // The vector holds pointers, so the containers stay where they are when it grows. In
        // chain.back()->get() the arrow passes through the unique_ptr, and get() is the
        // container's own method, which returns the handle.
        std::vector<std::unique_ptr<Built>> chain;
        chain.push_back(std::make_unique<Built>(true, bottom.size() + 64));
        ASSERT_EQ(solClient_container_addContainer(chain.back()->get(), view.get(), "n"), SOLCLIENT_OK);
        // chain.back() holds received + chain.size() levels below it.
        while (received + static_cast<int>(chain.size()) < SOLCLIENT_MAX_NESTING_DEPTH) {
            // Maps and streams in turn, the top one a map (a body must be one).
            const bool map = (SOLCLIENT_MAX_NESTING_DEPTH - received - static_cast<int>(chain.size())) % 2 == 1;
            // Counting this one, an odd number of levels still to add gives a map: 3 left is a
            // map, 2 a stream, 1 a map, so the last is a map for any starting depth. Each further
            // level gets 16 more bytes than the one before, for its header and field overhead.
            auto next = std::make_unique<Built>(map, bottom.size() + 64 + 16 * chain.size());
            ASSERT_EQ(solClient_container_addContainer(next->get(), chain.back()->get(), map ? "n" : nullptr),
                      SOLCLIENT_OK)
                << chain.size();
            chain.push_back(std::move(next));
        }
        // This is the outermost container, which already has the full number of levels below it.
        solClient_opaqueContainer_pt deepest = chain.back()->get();
        // One level more is refused, and the parent keeps nothing of it.
        Built parent(true, bottom.size() + 64 + 16 * (chain.size() + 1));
        EXPECT_EQ(solClient_container_addContainer(parent.get(), deepest, "n"), SOLCLIENT_FAIL);
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NESTING_TOO_DEEP);
        EXPECT_TRUE(walk(parent.get()).empty());
        // As a body it sits at level 0: attached, and read down to the leaf.
        Msg sent;
        // Attaching adds no level, unlike addContainer, so the same container that was just
        // refused as a child is accepted as a message body.
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(sent.get(), deepest), SOLCLIENT_OK);
        Cont top;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(sent.get(), top.out()), SOLCLIENT_OK);
        solClient_opaqueContainer_pt cur = top.get();
        for (int level = 0; level < SOLCLIENT_MAX_NESTING_DEPTH; ++level) {
            solClient_field_t f;
            ASSERT_EQ(solClient_container_getNextField(cur, &f, sizeof f, nullptr), SOLCLIENT_OK) << level;
            ASSERT_TRUE(f.type == SOLCLIENT_MAP || f.type == SOLCLIENT_STREAM) << level;
            // Read through the map member for streams as well, since both kinds keep their handle
            // in the same storage. The name isn't asked for, because stream levels have none.
            cur = f.value.map;
        }
        const char* s = nullptr;
        // The bottom is a map in all three cases, so the lookup by name works there even though
        // some levels above it are streams.
        ASSERT_EQ(solClient_container_getStringPtr(cur, &s, "leaf"), SOLCLIENT_OK);
        EXPECT_STREQ(s, "bottom");
    }
}

}  // namespace
