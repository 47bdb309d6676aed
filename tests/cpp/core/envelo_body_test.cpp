// Content type, metadata, raw attachments and the JSON and MessagePack bodies.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "envelo.hpp"
#include "solclient_testing.h"

using nlohmann::json;

// ---- content type: "ct" first, then the HTTP content type ----

enum class BodyFormat { Json, Msgpack };

// One row of the table below. An unset ct or http differs from an empty string: with nullopt the
// setter is not called at all, while "" writes an empty value that still counts as present. The
// fields expected and decodes are separate because a type can be returned as written and still not
// be decodable.
struct ContentTypeCase {
    std::string label;
    std::optional<std::string> ct;    // the user property, when set
    std::optional<std::string> http;  // the HTTP content type, when set
    BodyFormat format;                // how the attachment is encoded
    std::string expected;             // what getContentType returns
    bool decodes;                     // whether the getter of that format parses the attachment

    // gtest finds this by argument-dependent lookup; without it a failing case would be shown as a
    // dump of the struct's bytes.
    friend void PrintTo(const ContentTypeCase& c, std::ostream* os) { *os << c.label; }
};

class ContentTypeLookup : public testing::TestWithParam<ContentTypeCase> {};

// Each getter decodes only under its own content types, read as media types
// (content_types.hpp); the other getter always yields null.
TEST_P(ContentTypeLookup, PrefersTheUserPropertyAndReadsMediaTypes) {
    const ContentTypeCase& c = GetParam();
    // nlohmann reads a braced list as an object only when each element is a pair starting with a
    // string. So the outer list becomes an object, and {1, 2} stays an array.
    const json body = {{"k", {1, 2}}, {"s", "v"}};
    Envelo e;
    // The property is skipped, not written empty, when the case has none; the rows "none" and
    // "ctEmptyOverHttpJson" rely on that difference.
    if (c.ct) {
        ASSERT_EQ(e.setContentType(*c.ct), SOLCLIENT_OK);
    }
    if (c.http) {
        ASSERT_EQ(solClientTest_msg_setHttpContentType(e.ptr(), c.http->c_str()), SOLCLIENT_OK);
    }
    // The encoding follows the case's format, not its content type, so the attachment is well
    // formed in every row. In "ctTextPlain", for example, it is valid JSON, and a null body can
    // only come from the content type.
    const std::vector<uint8_t> encoded =
        c.format == BodyFormat::Json ? bytesOf(body.dump()) : json::to_msgpack(body);
    ASSERT_EQ(e.setBinaryAttachment(encoded.data(), encoded.size()), SOLCLIENT_OK);

    EXPECT_EQ(e.getContentType(), c.expected);
    // At most one of the two expectations is the body. For "ctMsgpack" the JSON side is null and
    // the MessagePack side is the body; for "ctTextPlain" both are null. The body is an object, so
    // null cannot be mistaken for a decoded value.
    const json expectJson = c.format == BodyFormat::Json && c.decodes ? body : json(nullptr);
    const json expectMsgpack = c.format == BodyFormat::Msgpack && c.decodes ? body : json(nullptr);
    EXPECT_EQ(e.getJsonBody(), expectJson);
    EXPECT_EQ(e.getMsgpackBody(), expectMsgpack);
}

// Short names for the format column, to keep the table rows narrow.
constexpr auto J = BodyFormat::Json;
constexpr auto M = BodyFormat::Msgpack;

// The columns follow the field order of ContentTypeCase. The expected text repeats the input
// exactly, so " json" keeps its space and "MsgPack" its capitals although both decode. A charset
// of utf-8 is accepted and latin-1 is not; a "+json" suffix counts as JSON, "json-seq" does not.
// Labels must be unique, since they end the generated test names.
INSTANTIATE_TEST_SUITE_P(
    core, ContentTypeLookup,
    testing::Values(
        ContentTypeCase{"ctJson", "json", std::nullopt, J, "json", true},
        ContentTypeCase{"ctApplicationJson", "application/json", std::nullopt, J, "application/json", true},
        ContentTypeCase{"ctCapitalJson", "Json", std::nullopt, J, "Json", true},
        ContentTypeCase{"ctUpperJson", "JSON", std::nullopt, J, "JSON", true},
        ContentTypeCase{"ctJsonWithCharset", "application/json; charset=utf-8", std::nullopt, J,
                        "application/json; charset=utf-8", true},
        ContentTypeCase{"ctJsonWithOtherCharset", "application/json; charset=latin-1", std::nullopt, J,
                        "application/json; charset=latin-1", false},
        ContentTypeCase{"ctLeadingSpace", " json", std::nullopt, J, " json", true},
        ContentTypeCase{"ctJsonSuffix", "application/cloudevents+json", std::nullopt, J,
                        "application/cloudevents+json", true},
        ContentTypeCase{"ctJsonSeq", "application/json-seq", std::nullopt, J, "application/json-seq", false},
        ContentTypeCase{"ctTextPlain", "text/plain", std::nullopt, J, "text/plain", false},
        ContentTypeCase{"httpApplicationJson", std::nullopt, "application/json", J, "application/json", true},
        ContentTypeCase{"httpJson", std::nullopt, "json", J, "json", true},
        ContentTypeCase{"httpUpperApplicationJson", std::nullopt, "Application/JSON", J, "Application/JSON", true},
        ContentTypeCase{"httpJsonWithCharset", std::nullopt, "application/json; charset=utf-8", J,
                        "application/json; charset=utf-8", true},
        // A "ct" property wins over the HTTP content type, even an empty one.
        ContentTypeCase{"ctTextPlainOverHttpJson", "text/plain", "application/json", J, "text/plain", false},
        ContentTypeCase{"ctJsonOverHttpText", "json", "text/plain", J, "json", true},
        ContentTypeCase{"ctEmptyOverHttpJson", "", "application/json", J, "", false},
        ContentTypeCase{"none", std::nullopt, std::nullopt, J, "", false},
        ContentTypeCase{"ctMsgpack", "msgpack", std::nullopt, M, "msgpack", true},
        ContentTypeCase{"httpMsgpack", std::nullopt, "msgpack", M, "msgpack", true},
        ContentTypeCase{"ctMixedCaseMsgpack", "MsgPack", std::nullopt, M, "MsgPack", true},
        ContentTypeCase{"ctApplicationMsgpack", "application/msgpack", std::nullopt, M, "application/msgpack", true},
        ContentTypeCase{"ctOtherOverHttpMsgpack", "application/x-msgpack", "msgpack", M, "application/x-msgpack",
                        true},
        ContentTypeCase{"ctTextOverHttpMsgpack", "text/plain", "msgpack", M, "text/plain", false}),
    caseLabel<ContentTypeCase>);

// Reading through both getContentType and getMetaData shows that the content type is stored as the
// ordinary user property "ct".
TEST(coreEnveloContentType, AnyStringRoundTrips) {
    Envelo e;
    ASSERT_EQ(e.setContentType("text/plain; charset=utf-8"), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "text/plain; charset=utf-8");
    EXPECT_EQ(e.getMetaData("ct"), "text/plain; charset=utf-8");
}

TEST(coreEnveloContentType, FreeFunctionsReadAndWriteCtWithoutHttpFallback) {
    Envelo e;
    // A marker value: a failed read must leave the caller's pointer as it was, which a null start
    // value could not tell apart from a pointer being cleared.
    const char* ct = "untouched";
    EXPECT_NE(getMetaContentType(e.ptr(), &ct), SOLCLIENT_OK);
    EXPECT_STREQ(ct, "untouched");

    // With only the HTTP type set, the free function still fails, whereas Envelo::getContentType
    // would return "application/json" here, as the "http" rows above show.
    ASSERT_EQ(solClientTest_msg_setHttpContentType(e.ptr(), "application/json"), SOLCLIENT_OK);
    EXPECT_NE(getMetaContentType(e.ptr(), &ct), SOLCLIENT_OK);
    EXPECT_STREQ(ct, "untouched");

    ASSERT_EQ(setMetaContentType(e.ptr(), "msgpack"), SOLCLIENT_OK);
    ASSERT_EQ(getMetaContentType(e.ptr(), &ct), SOLCLIENT_OK);
    EXPECT_STREQ(ct, "msgpack");
    EXPECT_EQ(e.getContentType(), "msgpack");
}

TEST(coreEnveloContentType, FreeFunctionsRefuseANullMessage) {
    const char* ct = nullptr;
    EXPECT_NE(setMetaContentType(nullptr, "json"), SOLCLIENT_OK);
    EXPECT_NE(getMetaContentType(nullptr, &ct), SOLCLIENT_OK);
    EXPECT_EQ(ct, nullptr);
}

// ---- content-type writes, whatever the library does with a name it holds ----

// The interface leaves an add under a name the map holds to the library
// (replace it, or add a second field) and which of two it reads: a write that
// returns 0 reads back as written, a refused one leaves the value before.
TEST(coreEnveloContentType, AWriteReadsBackOrIsRefusedLeavingTheValueBefore) {
    Envelo e;
    // Starts empty because a message without any content type reads back as "".
    std::string current;
    // The list changes the value, returns to an earlier one and passes through the empty string,
    // so a library that keeps old fields and reads the first or the last of them would be noticed.
    for (const char* ct : {"json", "msgpack", "json", "bytes/json", "", "msgpack"}) {
        // The expectation moves only on success, so both library behaviours pass. If "json" is
        // held and "msgpack" is refused, "json" must still be read; if the write returns
        // SOLCLIENT_OK, "msgpack" must be.
        if (e.setContentType(ct) == SOLCLIENT_OK) {
            current = ct;
        }
        EXPECT_EQ(e.getContentType(), current) << "after writing \"" << ct << "\"";
    }
}

TEST(coreEnveloContentType, WritingTheValueItHasAddsNoField) {
    Envelo e;
    // Each round writes "json" twice, once directly and once through setJsonBody, so six writes
    // must leave a single field.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(e.setContentType("json"), SOLCLIENT_OK);
        ASSERT_EQ(e.setJsonBody(json{{"a", i}}), SOLCLIENT_OK);
    }
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_getUserPropertyMap(e.ptr(), &map), SOLCLIENT_OK);
    // Comparing the whole field list catches a second "ct" as well as any unrelated property;
    // getContentType alone would hide a duplicate.
    EXPECT_EQ(readFields(map), std::vector<FieldView>{stringField("ct", "json")});
}

// ---- metadata ----

TEST(coreEnveloMetaData, ValueReadsBackUnderItsName) {
    Envelo e;
    ASSERT_EQ(e.addMetaData("origin", "unit test"), SOLCLIENT_OK);
    EXPECT_EQ(e.getMetaData("origin"), "unit test");
    // Names are matched with case, so a different capital is a different, absent name.
    EXPECT_EQ(e.getMetaData("Origin"), "");
}

TEST(coreEnveloMetaData, MissingNameGivesAnEmptyString) {
    Envelo e;
    EXPECT_EQ(e.getMetaData("absent"), "");  // no user-property map at all
    ASSERT_EQ(e.addMetaData("present", "1"), SOLCLIENT_OK);
    EXPECT_EQ(e.getMetaData("absent"), "");  // a map without that name
}

// A library may refuse to create a user-property map for a message that has
// one: every write then goes to the map the message has.
TEST(coreEnveloMetaData, WritesGoToTheMapTheMessageHas) {
    spy::reset();
    // From here a second attempt to create the map fails, so the later writes can succeed only by
    // finding the map that the first one made.
    spy::refuseSecondUserPropertyMap(true);
    Envelo e;
    ASSERT_EQ(e.setContentType("json"), SOLCLIENT_OK);
    ASSERT_EQ(e.addMetaData("origin", "unit test"), SOLCLIENT_OK);
    ASSERT_EQ(e.setJsonBody(json::object({{"a", 1}})), SOLCLIENT_OK);
    ASSERT_EQ(e.addMetaData("seq", "1"), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "json");
    EXPECT_EQ(e.getMetaData("origin"), "unit test");
    EXPECT_EQ(e.getMetaData("seq"), "1");
    // One recorded size means that one creation was asked for, by setContentType, and that it used
    // the class's own map size.
    EXPECT_EQ(spy::seen().userPropertyMapSizes, std::vector<uint32_t>{Envelo::userPropertyMapSize});
    // Ends the forced refusal, which would otherwise stay in force for later tests in the same
    // process.
    spy::reset();
}

TEST(coreEnveloMetaData, CtWrittenAsMetaDataIsTheContentType) {
    Envelo e;
    ASSERT_EQ(e.addMetaData("ct", "json"), SOLCLIENT_OK);
    // The attachment is stored raw, without setJsonBody, so the decoding below depends on nothing
    // but the "ct" written as metadata.
    ASSERT_EQ(e.setBinaryAttachment(R"([1,2])"), SOLCLIENT_OK);
    EXPECT_EQ(e.getJsonBody(), json::array({1, 2}));
}

// ---- JSON and MessagePack round trips ----

// A JSON value with a short label: gtest prints the label, never the value
// (printing serialises it, which throws for invalid UTF-8 and floods the log
// for long strings).
struct LabelledJson {
    std::string label;
    json value;
};

void PrintTo(const LabelledJson& p, std::ostream* os) { *os << p.label; }

// Both tests below run for every value, so a value added to the list must be representable in JSON
// and in MessagePack. A null value would weaken them, because null is also what a getter returns
// for a content type that is not its own.
class BodyRoundTrip : public testing::TestWithParam<LabelledJson> {};

TEST_P(BodyRoundTrip, JsonStoresCompactTextAndReadsBack) {
    const json& value = GetParam().value;
    Envelo e;
    ASSERT_EQ(e.setJsonBody(value), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "json");
    // dump() without arguments gives text without indentation or spaces between tokens; the stored
    // bytes must be exactly that, not merely equivalent JSON.
    EXPECT_EQ(e.getBinaryAttachmentString(), value.dump());
    EXPECT_EQ(e.getJsonBody(), value);
    EXPECT_TRUE(e.getMsgpackBody().is_null());
}

TEST_P(BodyRoundTrip, MsgpackStoresPackedBytesAndReadsBack) {
    const json& value = GetParam().value;
    Envelo e;
    ASSERT_EQ(e.setMsgpackBody(value), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "msgpack");
    // The bytes are compared with the library's own packing, so a different but equally valid
    // encoding of the same value would fail.
    EXPECT_EQ(e.getBinaryAttachmentVector(), json::to_msgpack(value));
    EXPECT_EQ(e.getMsgpackBody(), value);
    EXPECT_TRUE(e.getJsonBody().is_null());
}

// Several values sit at a boundary. -9007199254740993 is -(2^53 + 1), which a double would round
// to -9007199254740992. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer. A
// string of 70000 bytes is past the 65535 that a 16-bit MessagePack length can hold. The non-ASCII
// text has UTF-8 sequences of two, three and four bytes.
INSTANTIATE_TEST_SUITE_P(
    core, BodyRoundTrip,
    testing::Values(
        LabelledJson{"nestedObject", json::parse(R"({"b":{"y":[1,2.5,-3,true,false,null],"x":"t"},"a":[]})")},
        LabelledJson{"emptyObject", json::object()},
        LabelledJson{"mixedArray", json::array({json::object(), json::array(), "s", 1})},
        LabelledJson{"string", json("plain text")},
        LabelledJson{"nonAsciiString", json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
        LabelledJson{"zero", json(0)},
        LabelledJson{"negativeBeyondDouble", json(-9007199254740993LL)},
        LabelledJson{"largestUnsigned", json(18446744073709551615ULL)},
        LabelledJson{"fraction", json(0.1)},
        LabelledJson{"boolean", json(true)},
        LabelledJson{"emptyKeyAndValue", json::parse(R"({"":""})")},
        LabelledJson{"longString", json(std::string(70000, 'x'))}),
    caseLabel<LabelledJson>);

TEST(coreEnveloJsonBody, ObjectKeysAreOrderedAndTextIsCompact) {
    Envelo e;
    // The keys are given out of order at both levels, and json's default object type sorts them.
    // The space inside "x y" must survive, since compactness concerns only the text between
    // tokens.
    ASSERT_EQ(e.setJsonBody(json{{"b", 1}, {"a", {{"d", nullptr}, {"c", "x y"}}}}), SOLCLIENT_OK);
    EXPECT_EQ(e.getBinaryAttachmentString(), R"({"a":{"c":"x y","d":null},"b":1})");
}

TEST(coreEnveloJsonBody, NonAsciiIsWrittenAsUtf8NotEscaped) {
    Envelo e;
    ASSERT_EQ(e.setJsonBody(json{{"k", "\xc3\xa9"}}), SOLCLIENT_OK);
    EXPECT_EQ(e.getBinaryAttachmentString(), "{\"k\":\"\xc3\xa9\"}");
}

// The pairs are given as "b", "a" and come out sorted, which is what makes a comparison byte by
// byte possible.
TEST(coreEnveloMsgpackBody, MapKeysAreOrdered) {
    Envelo e;
    ASSERT_EQ(e.setMsgpackBody(json{{"b", 1}, {"a", 2}}), SOLCLIENT_OK);
    // fixmap of 2, "a" 2, "b" 1
    EXPECT_EQ(e.getBinaryAttachmentVector(),
              (std::vector<uint8_t>{0x82, 0xa1, 'a', 0x02, 0xa1, 'b', 0x01}));
}

class InvalidUtf8 : public testing::TestWithParam<LabelledJson> {};

// This fixes the order of steps in setJsonBody: record the content type, serialise, then store.
// Serialising throws in the middle, so the message ends up typed "json" with its earlier
// attachment. A refusal for nesting, tested further down, comes before the first step instead.
TEST_P(InvalidUtf8, JsonBodyThrowsAfterRecordingCtAndKeepsTheAttachment) {
    Envelo e;
    ASSERT_EQ(e.setBinaryAttachment("keep me"), SOLCLIENT_OK);
    // Clears the count made by the setup call, so that the zero below speaks only of the throwing
    // call.
    spy::reset();
    EXPECT_THROW(e.setJsonBody(GetParam().value), json::type_error);
    EXPECT_EQ(spy::seen().setBinaryAttachment, 0);
    EXPECT_EQ(e.getContentType(), "json");
    EXPECT_EQ(e.getBinaryAttachmentString(), "keep me");
}

// The bad bytes appear as a whole value, inside an object value, in a key and after a good array
// element, so a check limited to top-level strings or to values would not pass.
INSTANTIATE_TEST_SUITE_P(
    core, InvalidUtf8,
    testing::Values(
        LabelledJson{"loneFF", json(std::string("\xff"))},
        LabelledJson{"truncatedSequence", json{{"k", std::string("ab\xc3")}}},
        LabelledJson{"overlongKey", json{{std::string("\xc0\xaf"), 1}}},
        LabelledJson{"surrogateInArray", json::array({1, std::string("\xed\xa0\x80")})}),
    caseLabel<LabelledJson>);

// ---- decoding errors ----

struct DecodeErrorCase {
    std::string label;
    std::string contentType;
    std::vector<uint8_t> attachment;

    friend void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.label; }
};

// Under a matching content type a bad body must throw; null is reserved for a content type that
// does not match.
class DecodeError : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeError, PropagatesTheParseError) {
    const DecodeErrorCase& c = GetParam();
    Envelo e;
    ASSERT_EQ(e.setContentType(c.contentType), SOLCLIENT_OK);
    // An empty vector in the table stands for no attachment at all, so the getter meets a message
    // on which none was ever set.
    if (!c.attachment.empty()) {
        ASSERT_EQ(e.setBinaryAttachment(c.attachment.data(), c.attachment.size()), SOLCLIENT_OK);
    }
    // The choice of getter compares the exact text "msgpack". Any other type goes to the JSON
    // getter, so a row with "application/msgpack" would need this condition widened.
    if (c.contentType == "msgpack") {
        EXPECT_THROW(e.getMsgpackBody(), json::parse_error);
    } else {
        EXPECT_THROW(e.getJsonBody(), json::parse_error);
    }
}

// Rows with an embedded NUL pass an explicit length, or the string would end at the NUL: {"a":1}
// is 7 bytes, the NUL 1 and "garbage" 7, hence 15. The JSON getter must therefore parse the full
// attachment length and not stop at a NUL. The trailing-data rows start with a complete value, so
// parsing only a prefix would wrongly succeed.
INSTANTIATE_TEST_SUITE_P(
    core, DecodeError,
    testing::Values(
        DecodeErrorCase{"jsonNoAttachment", "json", {}},
        DecodeErrorCase{"applicationJsonNoAttachment", "application/json", {}},
        DecodeErrorCase{"jsonTrailingGarbage", "json", bytesOf(R"({"a":1} x)")},
        DecodeErrorCase{"jsonTwoValues", "json", bytesOf(R"({"a":1}{})")},
        DecodeErrorCase{"jsonTrailingComma", "json", bytesOf(R"({"a":1,})")},
        DecodeErrorCase{"jsonComment", "json", bytesOf("/* c */ 1")},
        DecodeErrorCase{"jsonNulThenGarbage", "json", bytesOf(std::string("{\"a\":1}\0garbage", 15))},
        DecodeErrorCase{"jsonTrailingNul", "application/json", bytesOf(std::string("[1]\0", 4))},
        DecodeErrorCase{"msgpackNoAttachment", "msgpack", {}},
        DecodeErrorCase{"msgpackArrayShortOfItsCount", "msgpack", {0x92, 0x01}},
        DecodeErrorCase{"msgpackTrailingByte", "msgpack", {0x01, 0x02}},
        DecodeErrorCase{"msgpackNeverUsedCode", "msgpack", {0xc1}},
        DecodeErrorCase{"msgpackStringCutShort", "msgpack", {0xa5, 'a', 'b'}}),
    caseLabel<DecodeErrorCase>);

TEST(coreEnveloJsonBody, EmptyAttachmentAfterABodyIsAParseError) {
    Envelo e;
    ASSERT_EQ(e.setJsonBody(json{{"a", 1}}), SOLCLIENT_OK);
    // Only the attachment is replaced; "ct" is still "json" from the line before, so the getter
    // parses empty text and throws instead of returning null.
    ASSERT_EQ(e.setBinaryAttachment(std::string()), SOLCLIENT_OK);
    EXPECT_EQ(e.getBinaryAttachmentString(), "");
    EXPECT_THROW(e.getJsonBody(), json::parse_error);
}

// ---- the nesting limit on the body setters ----

// A value nested to some depth, written through one of the setters.
struct NestedBody {
    std::string label;
    BodyFormat format;
    // A builder rather than a finished value, so that each test picks its depth and a
    // million-level value exists only while its test runs.
    json (*value)(size_t levels);

    friend void PrintTo(const NestedBody& c, std::ostream* os) { *os << c.label; }
};

class BodySetterNesting : public testing::TestWithParam<NestedBody> {};

TEST_P(BodySetterNesting, TakesTheLimitAndItReadsBack) {
    const NestedBody& c = GetParam();
    // The outermost container counts as level one: nestedArrays(1) is [] and nestedArrays(3) is
    // [[[]]]. The value here is thus exactly at the limit, not one short of it.
    const json value = c.value(maxBodyNesting);
    Envelo e;
    if (c.format == BodyFormat::Json) {
        ASSERT_EQ(e.setJsonBody(value), SOLCLIENT_OK);
        EXPECT_EQ(e.getJsonBody(), value);
    } else {
        ASSERT_EQ(e.setMsgpackBody(value), SOLCLIENT_OK);
        EXPECT_EQ(e.getMsgpackBody(), value);
    }
}

// Past the limit the setters refuse before touching the message: neither
// the content type nor the attachment changes.
TEST_P(BodySetterNesting, RefusesOnePastTheLimitAndAMillionLevelsLeavingTheMessage) {
    const NestedBody& c = GetParam();
    for (const size_t levels : {maxBodyNesting + 1, millionLevels}) {
        const json value = c.value(levels);
        // A new message for each depth, so the second refusal is not judged on what the first one
        // left behind.
        Envelo e;
        ASSERT_EQ(e.setContentType("text/plain"), SOLCLIENT_OK);
        ASSERT_EQ(e.setBinaryAttachment("keep me"), SOLCLIENT_OK);
        // The setup has itself added a string and set an attachment; after this reset both counts
        // cover only the refused call.
        spy::reset();
        // A try block instead of EXPECT_THROW, because the message text is checked too. An
        // exception of another type is not caught here and fails the test.
        try {
            c.format == BodyFormat::Json ? e.setJsonBody(value) : e.setMsgpackBody(value);
            ADD_FAILURE() << levels << " levels written";
        } catch (const json::out_of_range& error) {
            // The number is spelt out in the text, so this check does not follow maxBodyNesting if
            // the limit changes.
            EXPECT_NE(std::string(error.what()).find("nested deeper than 1024 levels"), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(spy::seen().setBinaryAttachment, 0);
        // No string add was even tried, which shows that the depth is checked before "ct" is
        // written; reading the content type alone could not rule out a write that was refused.
        EXPECT_EQ(spy::seen().addString, 0);
        EXPECT_EQ(e.getContentType(), "text/plain");
        EXPECT_EQ(e.getBinaryAttachmentString(), "keep me");
    }
}

INSTANTIATE_TEST_SUITE_P(core, BodySetterNesting,
                         testing::Values(NestedBody{"jsonArrays", BodyFormat::Json, nestedArrays},
                                         NestedBody{"jsonObjects", BodyFormat::Json, nestedObjects},
                                         NestedBody{"msgpackArrays", BodyFormat::Msgpack, nestedArrays},
                                         NestedBody{"msgpackMaps", BodyFormat::Msgpack, nestedObjects}),
                         caseLabel<NestedBody>);

// A refused body throws from the complete-message constructor, which frees
// the message it had allocated.
TEST(coreEnveloBodyNesting, CompleteMessageConstructorFreesTheMessageOnRefusal) {
    const json value = nestedArrays(maxBodyNesting + 1);
    for (const std::string contentType : {"json", "msgpack"}) {
        // Reset for each content type, so that the count of one belongs to a single construction.
        spy::reset();
        EXPECT_THROW(Envelo("topic/t", value, contentType, false, Direct), json::out_of_range) << contentType;
        // The throw leaves no object to inspect, so the spy's count is the evidence: 0 would mean
        // a leaked message, 2 a double free.
        EXPECT_EQ(spy::seen().msgFree, 1) << contentType;
    }
}

// ---- raw attachments ----

TEST(coreEnveloAttachment, FreshMessageHasNone) {
    Envelo e;
    const Bytes b = e.getBinaryAttachment();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0U);
    EXPECT_EQ(e.getBinaryAttachmentString(), "");
    EXPECT_TRUE(e.getBinaryAttachmentVector().empty());
}

TEST(coreEnveloAttachment, NulBytesComeBackWhole) {
    // The length 7 is needed because the literal contains NULs: a, NUL, b, NUL, NUL, c, NUL.
    // Without it the string would be just "a".
    const std::string raw("a\0b\0\0c\0", 7);
    Envelo fromString;
    Envelo fromPointer;
    ASSERT_EQ(fromString.setBinaryAttachment(raw), SOLCLIENT_OK);
    // The cast and the separate length select the pointer overload, so both ways of storing the
    // same bytes are covered.
    ASSERT_EQ(fromPointer.setBinaryAttachment(static_cast<const void*>(raw.data()), uint64_t{raw.size()}),
              SOLCLIENT_OK);
    for (Envelo* e : {&fromString, &fromPointer}) {
        const Bytes b = e->getBinaryAttachment();
        // An ASSERT, so the test stops before a std::string is built from a null pointer below.
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(b.size, raw.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size), raw);
        EXPECT_EQ(e->getBinaryAttachmentString(), raw);
        EXPECT_EQ(e->getBinaryAttachmentVector(), bytesOf(raw));
    }
}

TEST(coreEnveloAttachment, IsCopiedIntoTheMessage) {
    Envelo e;
    std::string raw = "original";
    ASSERT_EQ(e.setBinaryAttachment(raw), SOLCLIENT_OK);
    // The new text has the same eight characters' length as the old, so it can overwrite the same
    // buffer; a message that merely pointed at it would then read "changed!".
    raw.assign("changed!");
    EXPECT_EQ(e.getBinaryAttachmentString(), "original");
}

TEST(coreEnveloAttachment, RawSettersLeaveTheContentTypeAlone) {
    Envelo e;
    ASSERT_EQ(e.setBinaryAttachment("raw"), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "");

    ASSERT_EQ(e.setJsonBody(json{{"a", 1}}), SOLCLIENT_OK);
    // The content type may now disagree with the bytes: a caller who replaces a body by a raw
    // attachment has to set a matching type as well.
    ASSERT_EQ(e.setBinaryAttachment("not json"), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "json");
    EXPECT_EQ(e.getBinaryAttachmentString(), "not json");

    // A message of its own: a library may keep the first content type.
    Envelo f;
    ASSERT_EQ(f.setMsgpackBody(json{{"a", 1}}), SOLCLIENT_OK);
    const std::array<uint8_t, 2> bytes{0x00, 0xff};
    ASSERT_EQ(f.setBinaryAttachment(bytes.data(), bytes.size()), SOLCLIENT_OK);
    EXPECT_EQ(f.getContentType(), "msgpack");
}

TEST(coreEnveloAttachment, LengthBeyond32BitsIsRefusedWithoutReadingOrStoring) {
    Envelo e;
    ASSERT_EQ(e.setBinaryAttachment("kept"), SOLCLIENT_OK);
    // Far smaller than the length claimed: reading it would overrun.
    const std::array<char, 4> small{'a', 'b', 'c', 'd'};
    spy::reset();
    // Cut to 32 bits, these lengths would become 0, 4 and 4294967295. The middle one matters most:
    // 4 is the true size of the array, so a silent truncation would store "abcd" and look like
    // success.
    for (const uint64_t length : {uint64_t{1} << 32, (uint64_t{1} << 32) + 4, ~uint64_t{0}}) {
        EXPECT_EQ(e.setBinaryAttachment(small.data(), length), SOLCLIENT_FAIL) << length;
    }
    // The refusal happens before the library is called, so the earlier attachment cannot have been
    // replaced.
    EXPECT_EQ(spy::seen().setBinaryAttachment, 0);
    EXPECT_EQ(e.getBinaryAttachmentString(), "kept");
    // bodyFits must accept the limit itself and refuse 2^32, the first length that no longer fits
    // in 32 bits.
    EXPECT_TRUE(bodyFits(maxBodyBytes));
    EXPECT_FALSE(bodyFits(uint64_t{1} << 32));
}
