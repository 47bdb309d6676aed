// The body codec on hostile and edge-case bytes: what each reader accepts and
// as what value, what each refuses (always the JSON library's parse error),
// and the nesting limit shared by readers and writers.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "body_codec.hpp"
#include "core_test_support.hpp"

using nlohmann::json;

namespace {

// "cd ff ff" -> {0xcd, 0xff, 0xff}; spaces are for reading only.
std::vector<uint8_t> hex(const std::string& text) {
    // Works in two passes: the spaces go first, so a case may group its digits as it likes ("f08f
    // bfbf" or "c7 0c ff 3b9ac9ff"), and what is left is then read two digits at a time.
    std::vector<uint8_t> bytes;
    std::string digits;
    for (const char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    // The bound i + 1 < size() keeps substr on whole pairs and makes an empty text give no bytes.
    // A last digit without a partner would be left out, so each byte has to be written with both
    // digits, 0 as "00".
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The first operand is taken by value and extended in place, so the caller's vector keeps its
// contents and nested calls can hand their temporaries on without a copy.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Zero times, or an empty unit, gives no bytes. The nesting cases rely on the latter: the
// MessagePack entries have an empty close sequence that is repeated all the same. Reserving the
// full size up front avoids regrowing the buffer for the documents with very many levels.
std::vector<uint8_t> repeat(const std::vector<uint8_t>& unit, size_t times) {
    std::vector<uint8_t> out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// A binary value without a subtype. The JSON library compares subtypes as well as bytes, so
// bin({0xaa}) differs from ext(0, {0xaa}) and the cases tell plain binary from extension type 0.
json bin(const std::vector<uint8_t>& bytes) { return json::binary(bytes); }
// The extension type travels as the binary value's subtype. The cast to an unsigned byte fixes how
// negative types look: -1, the timestamp type, is expected as subtype 255.
json ext(int8_t type, const std::vector<uint8_t>& bytes) {
    return json::binary(bytes, static_cast<std::uint8_t>(type));
}

// A document read and the value it must give.
struct Accepted {
    std::string label;
    std::vector<uint8_t> bytes;
    // Both the value and its JSON type are compared, so the literal's C++ type matters: 127U
    // stands for an unsigned number, 127 for a signed one and 1.0 for a float.
    json expected;

    // GoogleTest finds this function by argument-dependent lookup when it prints a parameter.
    // Without it, a failing case would be shown as a dump of the struct instead of by its label.
    friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }
};

// A document that must be refused with a parse error.
struct Refused {
    std::string label;
    std::vector<uint8_t> bytes;

    friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }
};

}  // namespace

// ---- MessagePack: every type, each encoding, the widths at their edges ----

class MsgpackDecoderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(MsgpackDecoderAccepts, GivesTheValue) {
    const Accepted& c = GetParam();
    const json value = decodeMsgpackBody(c.bytes);
    // The JSON library's equality converts between number types: 127 equals 127U, and 1 equals
    // 1.0. This check alone would therefore pass a number of the wrong kind, which is why the
    // types are compared separately.
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(value.type(), c.expected.type());  // unsigned stays unsigned, binary stays binary
}

// The encoding decides the number type, not the value: 7f must give an unsigned 127 but d0 7f a
// signed one. Lengths and counts are big-endian, so da 0003 announces three bytes. In the 8-byte
// timestamp the upper 30 bits are nanoseconds: ee6b27fc shifted right by 2 is 3b9ac9ff, or
// 999999999, the most allowed. The string with a NUL is built with an explicit length, since a
// plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    core, MsgpackDecoderAccepts,
    testing::Values(
        Accepted{"nil", hex("c0"), nullptr},
        Accepted{"false", hex("c2"), false},
        Accepted{"true", hex("c3"), true},
        Accepted{"positiveFixintZero", hex("00"), 0U},
        Accepted{"positiveFixintMax", hex("7f"), 127U},
        Accepted{"negativeFixintMinusOne", hex("ff"), -1},
        Accepted{"negativeFixintMin", hex("e0"), -32},
        Accepted{"uint8Zero", hex("cc 00"), 0U},
        Accepted{"uint8Max", hex("cc ff"), 255U},
        Accepted{"uint16Max", hex("cd ffff"), 65535U},
        Accepted{"uint32Max", hex("ce ffffffff"), 4294967295U},
        Accepted{"uint64Max", hex("cf ffffffffffffffff"), std::numeric_limits<uint64_t>::max()},
        Accepted{"int8Min", hex("d0 80"), -128},
        Accepted{"int8Max", hex("d0 7f"), 127},
        Accepted{"int16Min", hex("d1 8000"), -32768},
        Accepted{"int32Min", hex("d2 80000000"), std::numeric_limits<int32_t>::min()},
        Accepted{"int64Min", hex("d3 8000000000000000"), std::numeric_limits<int64_t>::min()},
        Accepted{"int64Max", hex("d3 7fffffffffffffff"), std::numeric_limits<int64_t>::max()},
        Accepted{"float32One", hex("ca 3f800000"), 1.0},
        Accepted{"float32Max", hex("ca 7f7fffff"), static_cast<double>(std::numeric_limits<float>::max())},
        Accepted{"float32Infinity", hex("ca 7f800000"), std::numeric_limits<double>::infinity()},
        Accepted{"float64NegativeZero", hex("cb 8000000000000000"), -0.0},
        Accepted{"float64Max", hex("cb 7fefffffffffffff"), std::numeric_limits<double>::max()},
        Accepted{"float64SmallestSubnormal", hex("cb 0000000000000001"),
                 std::numeric_limits<double>::denorm_min()},
        Accepted{"float64MinusInfinity", hex("cb fff0000000000000"), -std::numeric_limits<double>::infinity()},
        Accepted{"fixstrEmpty", hex("a0"), ""},
        Accepted{"fixstr", hex("a3 616263"), "abc"},
        Accepted{"fixstrLongest", concat(hex("bf"), repeat(hex("78"), 31)), std::string(31, 'x')},
        Accepted{"str8", hex("d9 03 616263"), "abc"},
        Accepted{"str8Empty", hex("d9 00"), ""},
        Accepted{"str8Longest", concat(hex("d9 ff"), repeat(hex("78"), 255)), std::string(255, 'x')},
        Accepted{"str16", hex("da 0003 616263"), "abc"},
        Accepted{"str32", hex("db 00000003 616263"), "abc"},
        Accepted{"strWithNul", hex("a3 610062"), std::string("a\0b", 3)},
        Accepted{"utf8TwoBytesFirst", hex("a2 c280"), "\xc2\x80"},
        Accepted{"utf8TwoBytesLast", hex("a2 dfbf"), "\xdf\xbf"},
        Accepted{"utf8ThreeBytesFirst", hex("a3 e0a080"), "\xe0\xa0\x80"},
        Accepted{"utf8BeforeSurrogates", hex("a3 ed9fbf"), "\xed\x9f\xbf"},
        Accepted{"utf8AfterSurrogates", hex("a3 ee8080"), "\xee\x80\x80"},
        Accepted{"utf8ThreeBytesLast", hex("a3 efbfbf"), "\xef\xbf\xbf"},
        Accepted{"utf8FourBytesFirst", hex("a4 f0908080"), "\xf0\x90\x80\x80"},
        Accepted{"utf8FourBytesLast", hex("a4 f48fbfbf"), "\xf4\x8f\xbf\xbf"},
        Accepted{"bin8Empty", hex("c4 00"), bin({})},
        Accepted{"bin8", hex("c4 02 00ff"), bin({0x00, 0xff})},
        Accepted{"bin16", hex("c5 0002 00ff"), bin({0x00, 0xff})},
        Accepted{"bin32", hex("c6 00000002 00ff"), bin({0x00, 0xff})},
        Accepted{"binInvalidUtf8IsFine", hex("c4 02 c328"), bin({0xc3, 0x28})},
        Accepted{"fixext1", hex("d4 01 aa"), ext(1, {0xaa})},
        Accepted{"fixext2", hex("d5 02 aabb"), ext(2, {0xaa, 0xbb})},
        Accepted{"fixext4", hex("d6 03 00010203"), ext(3, {0, 1, 2, 3})},
        Accepted{"fixext8", hex("d7 04 0001020304050607"), ext(4, {0, 1, 2, 3, 4, 5, 6, 7})},
        Accepted{"fixext16", hex("d8 05 000102030405060708090a0b0c0d0e0f"),
                 ext(5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
        Accepted{"ext8Empty", hex("c7 00 06"), ext(6, {})},
        Accepted{"ext8", hex("c7 03 07 000102"), ext(7, {0, 1, 2})},
        Accepted{"ext16", hex("c8 0003 08 000102"), ext(8, {0, 1, 2})},
        Accepted{"ext32", hex("c9 00000003 09 000102"), ext(9, {0, 1, 2})},
        Accepted{"extTypeZero", hex("d4 00 aa"), ext(0, {0xaa})},
        Accepted{"extTypeMax", hex("d4 7f aa"), ext(127, {0xaa})},
        Accepted{"timestamp32", hex("d6 ff 00000001"), ext(-1, {0, 0, 0, 1})},
        Accepted{"timestamp64MostNanoseconds", hex("d7 ff ee6b27fc00000001"),
                 ext(-1, {0xee, 0x6b, 0x27, 0xfc, 0, 0, 0, 1})},
        Accepted{"timestamp96MostNanoseconds", hex("c7 0c ff 3b9ac9ff ffffffffffffffff"),
                 ext(-1, {0x3b, 0x9a, 0xc9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        Accepted{"fixarrayEmpty", hex("90"), json::array()},
        Accepted{"fixarray", hex("92 01 a1 61"), json::array({1U, "a"})},
        Accepted{"fixarrayLongest", concat(hex("9f"), repeat(hex("c0"), 15)), json(std::vector<json>(15))},
        Accepted{"array16", hex("dc 0002 01 02"), json::array({1U, 2U})},
        Accepted{"array32", hex("dd 00000001 c3"), json::array({true})},
        Accepted{"fixmapEmpty", hex("80"), json::object()},
        Accepted{"fixmap", hex("82 a1 62 01 a1 61 02"), json{{"a", 2U}, {"b", 1U}}},
        Accepted{"map16", hex("de 0001 a1 6b c2"), json{{"k", false}}},
        Accepted{"map32", hex("df 00000001 a1 6b c0"), json{{"k", nullptr}}},
        Accepted{"emptyKey", hex("81 a0 01"), json{{"", 1U}}},
        Accepted{"str8Key", hex("81 d9 01 6b 01"), json{{"k", 1U}}},
        Accepted{"duplicateKeyLastWins", hex("82 a1 61 01 a1 61 02"), json{{"a", 2U}}},
        Accepted{"nestedMix", hex("81 a1 6d 92 80 91 c4 01 00"),
                 json{{"m", json::array({json::object(), json::array({bin({0})})})}}}),
    caseLabel<Accepted>);

// These cases cannot join the table above: NaN compares unequal to itself, so an equality check
// would fail even on a correct result.
TEST(coreMsgpackDecoder, NotANumberStaysNotANumber) {
    // One quiet NaN in each float width, 32 and 64 bits.
    for (const char* encoded : {"ca 7fc00000", "cb 7ff8000000000000"}) {
        const json value = decodeMsgpackBody(hex(encoded));
        // Asserted rather than expected, because get<double>() throws a type error on a value that
        // is not a number and would hide the real cause.
        ASSERT_TRUE(value.is_number_float()) << encoded;
        EXPECT_TRUE(std::isnan(value.get<double>())) << encoded;
    }
}

class MsgpackDecoderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(MsgpackDecoderRefuses, WithAParseError) {
    // Another exception type fails the test too. That matters for the huge-length cases: a reader
    // that allocated the announced size before looking at the remaining input could end in an
    // allocation error instead of a parse error.
    EXPECT_THROW(decodeMsgpackBody(GetParam().bytes), json::parse_error);
}

// The length cases announce up to 4294967295 bytes or elements with next to nothing behind them.
// The UTF-8 cases lie just outside the accepted edges: eda080 would be the surrogate U+D800, c0af
// a two-byte form of the one-byte "/", and f4908080 the code point U+110000. Timestamps have 4, 8
// or 12 bytes of data, and ee6b2800 shifted right by 2 gives 1000000000 nanoseconds, one more than
// fits in a second.
INSTANTIATE_TEST_SUITE_P(
    core, MsgpackDecoderRefuses,
    testing::Values(
        Refused{"empty", {}},
        Refused{"neverUsedCode", hex("c1")},
        Refused{"trailingByte", hex("01 02")},
        Refused{"twoValues", hex("c0 c0")},
        Refused{"uint16CutShort", hex("cd ff")},
        Refused{"uint64CutShort", hex("cf 00")},
        Refused{"float32CutShort", hex("ca 00")},
        Refused{"float64CutShort", hex("cb 3ff0")},
        Refused{"str8WithoutLength", hex("d9")},
        Refused{"fixstrCutShort", hex("a5 6162")},
        Refused{"str32HugeLength", hex("db ffffffff 61")},
        Refused{"bin8CutShort", hex("c4 05 00")},
        Refused{"bin32HugeLength", hex("c6 ffffffff")},
        Refused{"fixextWithoutData", hex("d4 01")},
        Refused{"ext8WithoutType", hex("c7 01")},
        Refused{"ext32HugeLength", hex("c9 ffffffff 01")},
        Refused{"arrayShortOfItsCount", hex("92 01")},
        Refused{"array16LengthCut", hex("dc 00")},
        Refused{"array32HugeCount", hex("dd ffffffff")},
        Refused{"map32HugeCount", hex("df ffffffff")},
        Refused{"mapKeyWithoutValue", hex("81 a1 61")},
        // Strings must be UTF-8, map keys too.
        Refused{"strTruncatedSequence", hex("a2 c328")},
        Refused{"strSequenceCutByTheEnd", hex("a1 c3")},
        Refused{"strEncodedSurrogate", hex("a3 eda080")},
        Refused{"strEncodedLowSurrogate", hex("a3 edbfbf")},
        Refused{"strOverlongTwoBytes", hex("a2 c0af")},
        Refused{"strOverlongC1", hex("a2 c1bf")},
        Refused{"strOverlongThreeBytes", hex("a3 e08080")},
        Refused{"strOverlongFourBytes", hex("a4 f08f bfbf")},
        Refused{"strAboveUnicode", hex("a4 f4908080")},
        Refused{"strLeadF5", hex("a4 f5808080")},
        Refused{"strLoneContinuation", hex("a1 80")},
        Refused{"strByteFF", hex("a1 ff")},
        Refused{"str8Invalid", hex("d9 02 c328")},
        Refused{"str32Invalid", hex("db 00000003 eda080")},
        Refused{"keyInvalid", hex("81 a2 c328 01")},
        Refused{"keyInvalidInNestedMap", hex("91 81 a1 ff 01")},
        // Map keys are strings: JSON objects have nothing else.
        Refused{"keyInteger", hex("81 01 01")},
        Refused{"keyNil", hex("81 c0 01")},
        Refused{"keyArray", hex("81 90 01")},
        Refused{"keyBinary", hex("81 c4 01 61 01")},
        // Of the negative extension types only a well-formed timestamp.
        Refused{"extTypeMinusTwo", hex("d4 fe 00")},
        Refused{"extTypeMin", hex("d4 80 00")},
        Refused{"timestampOneByte", hex("d4 ff 00")},
        Refused{"timestampTwoBytes", hex("d5 ff 0000")},
        Refused{"timestampSixteenBytes", hex("d8 ff 00000000000000000000000000000000")},
        Refused{"timestampEmpty", hex("c7 00 ff")},
        Refused{"timestampThreeBytes", hex("c7 03 ff 000000")},
        Refused{"timestamp64TooManyNanoseconds", hex("d7 ff ee6b280000000000")},
        Refused{"timestamp96TooManyNanoseconds", hex("c7 0c ff 3b9aca00 0000000000000000")}),
    caseLabel<Refused>);

// ---- JSON: the grammar's edges ----

class JsonDecoderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(JsonDecoderAccepts, GivesTheValue) {
    const Accepted& c = GetParam();
    const json value = decodeJsonBody(c.bytes);
    EXPECT_EQ(value, c.expected);
    // Needed besides the equality because numbers of different kinds can compare equal: "-0" has
    // to come out as a signed integer, "0" as an unsigned one and "1E+2" as a float.
    EXPECT_EQ(value.type(), c.expected.type());
}

// Integers keep an integer type while 64 bits can hold them: 18446744073709551615 is the last
// unsigned one, and the next number becomes a double. The raw string literals leave the
// backslashes in place, so it is the decoder that resolves the escapes. For the pair d83d, de00
// that is 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in UTF-8. A number too small for a
// double is accepted as 0.0, whereas one too large is refused in the table further down.
INSTANTIATE_TEST_SUITE_P(
    core, JsonDecoderAccepts,
    testing::Values(
        Accepted{"zero", bytesOf("0"), 0U},
        Accepted{"minusZeroInteger", bytesOf("-0"), 0},
        Accepted{"minusZeroFloat", bytesOf("-0.0"), -0.0},
        Accepted{"exponentPlus", bytesOf("1E+2"), 100.0},
        Accepted{"exponentMinus", bytesOf("1e-2"), 0.01},
        Accepted{"largestUnsigned", bytesOf("18446744073709551615"), std::numeric_limits<uint64_t>::max()},
        Accepted{"pastUnsignedIsADouble", bytesOf("18446744073709551616"), 18446744073709551616.0},
        Accepted{"smallestSigned", bytesOf("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
        Accepted{"pastSignedIsADouble", bytesOf("-9223372036854775809"), -9223372036854775809.0},
        Accepted{"manyDigits", bytesOf("12345678901234567890123"), 1.2345678901234568e22},
        Accepted{"largestDouble", bytesOf("1.7976931348623157e308"), std::numeric_limits<double>::max()},
        Accepted{"smallestSubnormal", bytesOf("4.9e-324"), std::numeric_limits<double>::denorm_min()},
        Accepted{"underflowIsZero", bytesOf("1e-400"), 0.0},
        Accepted{"literals", bytesOf("[true,false,null]"), json::array({true, false, nullptr})},
        Accepted{"emptyContainers", bytesOf(R"({"a":[],"b":{}})"), json{{"a", json::array()}, {"b", json::object()}}},
        Accepted{"duplicateKeyLastWins", bytesOf(R"({"a":1,"a":2})"), json{{"a", 2U}}},
        Accepted{"emptyKey", bytesOf(R"({"":""})"), json{{"", ""}}},
        Accepted{"whitespaceAround", bytesOf(" \t\r\n[ 1 , { \"a\" : 2 } ] \t\r\n"),
                 json::array({1U, json{{"a", 2U}}})},
        Accepted{"shortEscapes", bytesOf(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t"},
        Accepted{"escapedNul", bytesOf(R"("a\u0000b")"), std::string("a\0b", 3)},
        Accepted{"escapedBmp", bytesOf(R"("\u00e9\u20AC")"), "\xc3\xa9\xe2\x82\xac"},
        Accepted{"escapedSurrogatePair", bytesOf(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80"},
        Accepted{"escapedHighestPair", bytesOf(R"("\uDBFF\uDFFF")"), "\xf4\x8f\xbf\xbf"},
        Accepted{"delIsNotAControlCharacter", bytesOf("\"\x7f\""), "\x7f"},
        Accepted{"utf8Edges", bytesOf("\"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""),
                 "\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        Accepted{"scalarString", bytesOf(R"("s")"), "s"}),
    caseLabel<Accepted>);

class JsonDecoderRefuses : public testing::TestWithParam<Refused> {};

// The exact type is part of the contract. The JSON library's own parser reports a number beyond
// the double range, such as 1e400, as json::out_of_range, which would fail this test.
TEST_P(JsonDecoderRefuses, WithAParseError) { EXPECT_THROW(decodeJsonBody(GetParam().bytes), json::parse_error); }

// The number made of 400 ones is about 1.1e399, past the largest double of about 1.8e308, so plain
// digits can overflow just like an exponent. Cases with a NUL pass their length explicitly to keep
// the bytes from the NUL on. In the pair d800, 0041 both escapes are well formed, but the second
// is no low surrogate. A byte order mark is refused here, although the JSON library's own parser
// skips one.
INSTANTIATE_TEST_SUITE_P(
    core, JsonDecoderRefuses,
    testing::Values(
        Refused{"empty", {}},
        Refused{"onlyWhitespace", bytesOf(" \n")},
        Refused{"leadingZero", bytesOf("01")},
        Refused{"pointWithoutDigits", bytesOf("1.")},
        Refused{"noIntegerPart", bytesOf(".5")},
        Refused{"plusSign", bytesOf("+1")},
        Refused{"exponentWithoutDigits", bytesOf("1e")},
        Refused{"loneMinus", bytesOf("-")},
        Refused{"hexNumber", bytesOf("0x10")},
        Refused{"notANumber", bytesOf("NaN")},
        Refused{"infinity", bytesOf("-Infinity")},
        Refused{"overflowingExponent", bytesOf("1e400")},
        Refused{"overflowingNegative", bytesOf("-1e400")},
        Refused{"overflowingDigits", bytesOf(std::string(400, '1'))},
        Refused{"loneHighSurrogate", bytesOf(R"("\ud800")")},
        Refused{"loneLowSurrogate", bytesOf(R"("\udc00")")},
        Refused{"highSurrogateThenLetter", bytesOf(R"(["\ud800\u0041"])")},
        Refused{"unknownEscape", bytesOf(R"("\x")")},
        Refused{"shortUnicodeEscape", bytesOf(R"("\u12")")},
        Refused{"unterminatedString", bytesOf(R"("abc)")},
        Refused{"rawTab", bytesOf("\"\t\"")},
        Refused{"rawNewline", bytesOf("\"\n\"")},
        Refused{"rawUnitSeparator", bytesOf("\"\x1f\"")},
        Refused{"rawNulInString", bytesOf(std::string("\"a\0b\"", 5))},
        Refused{"formFeedIsNotWhitespace", bytesOf("\x0c[1]")},
        Refused{"noBreakSpaceIsNotWhitespace", bytesOf("\xc2\xa0[1]")},
        Refused{"lineSeparatorIsNotWhitespace", bytesOf("\xe2\x80\xa8[1]")},
        Refused{"byteOrderMark", bytesOf("\xef\xbb\xbf[1]")},
        Refused{"byteOrderMarkAlone", bytesOf("\xef\xbb\xbf")},
        Refused{"trailingWord", bytesOf("[1] x")},
        Refused{"twoLiterals", bytesOf("true false")},
        Refused{"twoObjects", bytesOf("{}{}")},
        Refused{"trailingNul", bytesOf(std::string("[1]\0", 4))},
        Refused{"invalidUtf8InString", bytesOf("\"\xc3\x28\"")},
        Refused{"encodedSurrogateInString", bytesOf("\"\xed\xa0\x80\"")},
        Refused{"overlongInString", bytesOf("\"\xc0\xaf\"")},
        Refused{"aboveUnicodeInString", bytesOf("\"\xf4\x90\x80\x80\"")},
        Refused{"invalidUtf8AfterValue", bytesOf("[1]\xa0")},
        Refused{"trailingCommaInArray", bytesOf("[1,]")},
        Refused{"trailingCommaInObject", bytesOf(R"({"a":1,})")},
        Refused{"numberKey", bytesOf("{1:2}")},
        Refused{"singleQuotes", bytesOf("'a'")},
        Refused{"missingComma", bytesOf("[1 2]")},
        Refused{"missingColon", bytesOf(R"({"a" 1})")},
        Refused{"missingValue", bytesOf(R"({"a":})")},
        Refused{"unclosedArray", bytesOf("[")},
        Refused{"closingOnly", bytesOf("]")},
        Refused{"blockComment", bytesOf("/* c */ 1")},
        Refused{"lineComment", bytesOf("// c\n1")}),
    caseLabel<Refused>);

// ---- the nesting limit ----

namespace {

// Selects the matching reader and writer, so that the nesting tests below can be written once for
// both formats.
enum class Format { Json, Msgpack };

// The span does not own its bytes. Callers may pass a temporary vector, which lives until the full
// expression ends, and the returned value is a tree of its own.
json decode(Format format, std::span<const uint8_t> bytes) {
    return format == Format::Json ? decodeJsonBody(bytes) : decodeMsgpackBody(bytes);
}

// The JSON writer's text is turned into bytes so that both formats give what decode() takes, and a
// round trip reads the same for either.
std::vector<uint8_t> encode(Format format, const json& value) {
    return format == Format::Json ? bytesOf(encodeJsonBody(value)) : encodeMsgpackBody(value);
}

// One way of nesting a document: `levels` containers one inside the other
// are open^(levels-1) innermost close^(levels-1), and stand for value(levels).
struct Nesting {
    std::string label;
    Format format;
    // Opens one container and, for objects and maps, also writes the key "a" whose value is the
    // next container. It thus leaves the document at a place where a value is due.
    std::vector<uint8_t> open;
    // A complete empty container. Its first byte alone has to open it, because opening() cuts the
    // document off right after that byte.
    std::vector<uint8_t> innermost;
    // Empty for MessagePack, where a container's header states its count and nothing marks its
    // end.
    std::vector<uint8_t> close;
    // Builds the expected tree directly, without going through a reader, so it can serve both for
    // comparison with decoded documents and as input for the writer's check.
    json (*value)(size_t levels);

    // The document up to and including its innermost container's first byte.
    std::vector<uint8_t> opening(size_t levels) const {
        // With three levels the JSON arrays give "[[" and "[", and the JSON objects give the key
        // prefix twice and then "{". The number of levels has to be at least 1, since levels - 1
        // is unsigned and would wrap around at 0.
        return concat(repeat(open, levels - 1), std::vector<uint8_t>(innermost.begin(), innermost.begin() + 1));
    }
    std::vector<uint8_t> document(size_t levels) const {
        // The innermost container is itself one level, hence levels - 1 wrappers around it. Three
        // levels are "[[" "[]" "]]" as JSON arrays and 81 a1 61, 81 a1 61, 80 as MessagePack maps.
        // As in opening(), levels must be at least 1.
        return concat(concat(repeat(open, levels - 1), innermost), repeat(close, levels - 1));
    }

    friend void PrintTo(const Nesting& n, std::ostream* os) { *os << n.label; }
};

// Both container kinds in both formats, as each may have its own path through a reader. In
// MessagePack 91 is an array of one element and 90 an empty one; 81 is a map of one entry, a1 61
// its key "a", and 80 an empty map.
const std::vector<Nesting> nestings = {
    {"jsonArrays", Format::Json, bytesOf("["), bytesOf("[]"), bytesOf("]"), nestedArrays},
    {"jsonObjects", Format::Json, bytesOf("{\"a\":"), bytesOf("{}"), bytesOf("}"), nestedObjects},
    {"msgpackArrays", Format::Msgpack, hex("91"), hex("90"), {}, nestedArrays},
    {"msgpackMaps", Format::Msgpack, hex("81 a1 61"), hex("80"), {}, nestedObjects},
};

// The parse error of a reader, or an empty text when it read the document.
std::string readError(Format format, const std::vector<uint8_t>& bytes) {
    // Catches parse errors alone; any other exception leaves the function and fails the calling
    // test. The empty text for a document that was read fails the callers as well, since they
    // search the result for the limit's message.
    try {
        decode(format, bytes);
    } catch (const json::parse_error& error) {
        return error.what();
    }
    return {};
}

}  // namespace

// Pins the number because the tests below search for the literal text "1024 levels". A change of
// the constant has to be carried through to them.
TEST(coreBodyNesting, LimitIsThePythonReadersOne) { EXPECT_EQ(maxBodyNesting, 1024U); }

class BodyNesting : public testing::TestWithParam<Nesting> {};

TEST_P(BodyNesting, DecoderTakesTheLimit) {
    const Nesting& n = GetParam();
    // The comparison with the independently built tree shows that no level was lost or cut off,
    // which the mere absence of an exception would not.
    EXPECT_EQ(decode(n.format, n.document(maxBodyNesting)), n.value(maxBodyNesting));
}

TEST_P(BodyNesting, DecoderRefusesOnePastTheLimitNamingIt) {
    const Nesting& n = GetParam();
    // The document is well formed apart from its 1025 levels, so depth is the one reason to refuse
    // it. The text is checked because the type alone does not tell the limit from a syntax error.
    const std::string error = readError(n.format, n.document(maxBodyNesting + 1));
    EXPECT_NE(error.find("nested deeper than 1024 levels"), std::string::npos) << error;
}

TEST_P(BodyNesting, DecoderRefusesAMillionLevels) {
    const Nesting& n = GetParam();
    // Again a well-formed document. A reader that recursed into each level before checking the
    // depth could run out of stack here, which would end the whole test program rather than fail
    // one test.
    const std::string error = readError(n.format, n.document(millionLevels));
    EXPECT_NE(error.find("nested deeper than 1024 levels"), std::string::npos) << error;
}

// The reader stops at the first container too many: bytes after it are never
// looked at, so a malformed tail does not change the error.
TEST_P(BodyNesting, DecoderStopsAtTheLimitWithoutReadingFurther) {
    const Nesting& n = GetParam();
    // These are 1024 opening sequences and the first byte of container 1025. The byte added next
    // would cause a syntax error of its own, so finding the limit's message shows that the depth
    // check came first.
    std::vector<uint8_t> document = n.opening(maxBodyNesting + 1);
    document.push_back(n.format == Format::Json ? '?' : 0xc1);  // never valid there
    const std::string error = readError(n.format, document);
    EXPECT_NE(error.find("nested deeper than 1024 levels"), std::string::npos) << error;
}

TEST_P(BodyNesting, CheckTakesTheLimitAndItsEncodingReadsBack) {
    const Nesting& n = GetParam();
    const json value = n.value(maxBodyNesting);
    // The writers' side must agree with the readers' side at exactly 1024 levels: a value that
    // passes this check has to encode to something that the reader of the same format accepts, as
    // the next line verifies.
    EXPECT_NO_THROW(checkBodyNesting(value));
    EXPECT_EQ(decode(n.format, encode(n.format, value)), value);
}

TEST_P(BodyNesting, CheckRefusesOnePastTheLimitAndAMillionLevelsNamingIt) {
    const Nesting& n = GetParam();
    // One past the limit catches an error by one in the check; the very deep value shows that the
    // check itself copes with a depth far beyond it.
    for (const size_t levels : {maxBodyNesting + 1, millionLevels}) {
        try {
            checkBodyNesting(n.value(levels));
            // Reached when the check did not throw. It records a failure without leaving the loop,
            // so the second depth is tried even if the first one passed by mistake.
            ADD_FAILURE() << levels << " levels passed";
        } catch (const json::out_of_range& error) {
            EXPECT_NE(std::string(error.what()).find("nested deeper than 1024 levels"), std::string::npos)
                << error.what();
        }
    }
}

// The six tests above run once for each of the four nestings, which makes 24 tests.
INSTANTIATE_TEST_SUITE_P(core, BodyNesting, testing::ValuesIn(nestings), caseLabel<Nesting>);

// Nesting counts containers of both kinds together, however they alternate,
// and a scalar at the bottom adds no level.
TEST(coreBodyNesting, MixedContainersCountAlike) {
    // Each unit opens an array and an object inside it, two levels, so 512 units reach 1024. The
    // scalar 1 is the innermost value. Halving relies on the limit being even; with an odd one the
    // document would end up one level short of it.
    const std::vector<uint8_t> atLimit = concat(repeat(bytesOf("[{\"a\":"), maxBodyNesting / 2), bytesOf("1"));
    std::vector<uint8_t> closed = atLimit;
    for (size_t i = 0; i < maxBodyNesting / 2; ++i) {
        // The object was opened last, so it is closed first. Each round undoes one unit.
        closed.push_back('}');
        closed.push_back(']');
    }
    EXPECT_NO_THROW(decodeJsonBody(closed));
    // One more array around the document makes 1025 levels while the brackets stay balanced, so
    // the depth is what gets it refused.
    EXPECT_THROW(decodeJsonBody(concat(bytesOf("["), concat(closed, bytesOf("]")))), json::parse_error);

    // The same shape in MessagePack: 91 is an array of one element, 81 a map of one entry and a1
    // 61 its key. Nothing needs closing, so the scalar 01 completes the document.
    const std::vector<uint8_t> packed = concat(repeat(hex("91 81 a1 61"), maxBodyNesting / 2), hex("01"));
    EXPECT_NO_THROW(decodeMsgpackBody(packed));
    // A leading 91 wraps the whole document in an array of one element, which is still well formed
    // but 1025 levels deep.
    EXPECT_THROW(decodeMsgpackBody(concat(hex("91"), packed)), json::parse_error);
}
