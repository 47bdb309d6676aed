// Structured-data map bodies: built field by field in a caller's buffer, built
// in memory the Envelo owns, and read back from the message.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "envelo.hpp"
#include "library_calls.hpp"
#include "solclient_testing.h"

namespace {

std::string stringAt(solClient_opaqueContainer_pt map, const char* name) {
    const char* value = nullptr;
    if (solClient_container_getStringPtr(map, &value, name) != SOLCLIENT_OK || value == nullptr) {
        return "<none>";
    }
    return value;
}

}  // namespace

// ---- built field by field in the caller's buffer ----

class coreCallerBufferMap : public testing::Test {
protected:
    // Declared before the Envelo so that it outlives the map built in it.
    std::array<char, 1 << 16> buffer{};  // room for any share the library keeps of it
    Envelo e;
};

TEST_F(coreCallerBufferMap, AddingWithoutCreatingFirstCreatesTheMapInTheGivenBuffer) {
    spy::reset();
    ASSERT_EQ(e.addContainerString(buffer.data(), buffer.size(), "first", "1"), SOLCLIENT_OK);
    // Later calls use the map already there, whatever buffer they pass.
    ASSERT_EQ(e.addContainerString(nullptr, 0, "second", "two"), SOLCLIENT_OK);
    ASSERT_EQ(e.addContainerString(nullptr, 0, "third", ""), SOLCLIENT_OK);
    EXPECT_EQ(spy::seen().createMapSizes, std::vector<size_t>{buffer.size()});
    ASSERT_EQ(e.attachmentContainerMap(), SOLCLIENT_OK);

    solClient_opaqueContainer_pt map = e.getBinaryAttachmentMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(readFields(map), (std::vector<FieldView>{stringField("first", "1"), stringField("second", "two"),
                                                      stringField("third", "")}));
    EXPECT_EQ(stringAt(map, "second"), "two");
    EXPECT_EQ(stringAt(map, "absent"), "<none>");
}

TEST_F(coreCallerBufferMap, CreatingTwiceKeepsTheFirstMapAndReturnsZero) {
    spy::reset();
    ASSERT_EQ(e.createContainerMap(buffer.data(), buffer.size()), SOLCLIENT_OK);
    std::array<char, 64> other{};
    EXPECT_EQ(e.createContainerMap(other.data(), other.size()), SOLCLIENT_OK);
    EXPECT_EQ(spy::seen().createMapSizes, std::vector<size_t>{buffer.size()});

    ASSERT_EQ(e.addContainerString(other.data(), other.size(), "k", "v"), SOLCLIENT_OK);
    ASSERT_EQ(e.attachmentContainerMap(), SOLCLIENT_OK);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("k", "v")});
    // The second buffer was never written.
    EXPECT_EQ(other, (std::array<char, 64>{}));
}

TEST_F(coreCallerBufferMap, AttachmentIsACopyTakenWhenAttached) {
    ASSERT_EQ(e.addContainerString(buffer.data(), buffer.size(), "a", "1"), SOLCLIENT_OK);
    ASSERT_EQ(e.attachmentContainerMap(), SOLCLIENT_OK);
    // Added after attaching: not part of the body until attached again.
    ASSERT_EQ(e.addContainerString(buffer.data(), buffer.size(), "b", "2"), SOLCLIENT_OK);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("a", "1")});
}

TEST_F(coreCallerBufferMap, CreateFailureIsReportedAndAddsThenFail) {
    solClientTest_failNextAlloc();
    EXPECT_NE(e.createContainerMap(buffer.data(), buffer.size()), SOLCLIENT_OK);
    solClientTest_failNextAlloc();
    EXPECT_NE(e.addContainerString(buffer.data(), buffer.size(), "k", "v"), SOLCLIENT_OK);
    // A later create works.
    EXPECT_EQ(e.addContainerString(buffer.data(), buffer.size(), "k", "v"), SOLCLIENT_OK);
}

// ---- reading the map body ----

TEST(coreEnveloMapBody, NoMapBodyGivesNull) {
    Envelo e;
    EXPECT_EQ(e.getBinaryAttachmentMap(), nullptr);
    EXPECT_EQ(e.getBinaryAttachmentMap(), nullptr);
}

// A body replaced by bytes that are not a map: the map read before is closed
// and never handed out again.
class coreEnveloReplacedMapBody : public testing::TestWithParam<std::string> {};

TEST_P(coreEnveloReplacedMapBody, GivesNullAndClosesTheOldHandle) {
    Envelo e;
    ASSERT_EQ(e.setStringMapBody("bytes/json", R"({"user":"ada"})"), SOLCLIENT_OK);
    ASSERT_NE(e.getBinaryAttachmentMap(), nullptr);
    ASSERT_EQ(e.setBinaryAttachment(GetParam()), SOLCLIENT_OK);
    spy::reset();
    EXPECT_EQ(e.getBinaryAttachmentMap(), nullptr);
    EXPECT_EQ(spy::seen().closeMapStream, 1);
    EXPECT_EQ(e.getBinaryAttachmentMap(), nullptr);
    EXPECT_EQ(spy::seen().closeMapStream, 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, coreEnveloReplacedMapBody,
                         testing::Values(std::string("not a map"), std::string(), std::string(8, '\0')));

TEST_F(coreCallerBufferMap, MapBeingBuiltIsReturnedWhileTheMessageHasNoMapBody) {
    ASSERT_EQ(e.addContainerString(buffer.data(), buffer.size(), "k", "v"), SOLCLIENT_OK);
    solClient_opaqueContainer_pt building = e.getBinaryAttachmentMap();
    ASSERT_NE(building, nullptr);
    EXPECT_EQ(readFields(building), std::vector<FieldView>{stringField("k", "v")});
    // Still the same map: more fields go into it, then it is attached.
    ASSERT_EQ(e.addContainerString(nullptr, 0, "k2", "v2"), SOLCLIENT_OK);
    ASSERT_EQ(e.attachmentContainerMap(), SOLCLIENT_OK);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()),
              (std::vector<FieldView>{stringField("k", "v"), stringField("k2", "v2")}));
}

TEST(coreEnveloMapBody, ReadingTwiceClosesTheFirstHandle) {
    Envelo e;
    ASSERT_EQ(e.setStringMapBody("k", "v"), SOLCLIENT_OK);
    spy::reset();
    solClient_opaqueContainer_pt first = e.getBinaryAttachmentMap();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(readFields(first), std::vector<FieldView>{stringField("k", "v")});
    // The map built by setStringMapBody was closed when the first read handle came.
    EXPECT_EQ(spy::seen().closeMapStream, 1);

    solClient_opaqueContainer_pt second = e.getBinaryAttachmentMap();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(spy::seen().closeMapStream, 2);
    EXPECT_EQ(readFields(second), std::vector<FieldView>{stringField("k", "v")});
}

TEST(coreEnveloMapBody, ReceivedMapIsReadBack) {
    // Encode a map elsewhere and attach its bytes as a received message would
    // carry them (room to spare: a library may keep part of the buffer).
    std::array<char, 1 << 16> buffer{};  // room for any share the library keeps of it
    solClient_opaqueContainer_pt built = nullptr;
    ASSERT_EQ(solClient_container_createMap(&built, buffer.data(), buffer.size()), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(built, "x", "name"), SOLCLIENT_OK);
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(solClientTest_container_getEncoding(built, &bytes, &size), SOLCLIENT_OK);

    Envelo e;
    ASSERT_EQ(solClientTest_msg_setReceivedMapAttachment(e.ptr(), bytes, size), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_closeMapStream(&built), SOLCLIENT_OK);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("name", "x")});
}

// ---- one-field map body in owned memory ----

class StringMapBody : public testing::TestWithParam<size_t> {};

TEST_P(StringMapBody, HoldsTheOneField) {
    const std::string value(GetParam(), 'v');
    Envelo e;
    ASSERT_EQ(e.setStringMapBody("bytes/json", value), SOLCLIENT_OK);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("bytes/json", value)});
}

TEST_P(StringMapBody, SecondCallReplacesTheFirst) {
    const std::string value(GetParam(), 'w');
    Envelo e;
    ASSERT_EQ(e.setStringMapBody("first", "0123456789"), SOLCLIENT_OK);
    const solClient_opaqueContainer_pt firstMap = e.getBinaryAttachmentMap();
    spy::reset();
    ASSERT_EQ(e.setStringMapBody("second", value), SOLCLIENT_OK);
    // The map of the first call was closed before its memory was replaced,
    // before any map of a refused attempt.
    ASSERT_FALSE(spy::seen().closedContainers.empty());
    EXPECT_EQ(spy::seen().closedContainers.front(), firstMap);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("second", value)});
}

INSTANTIATE_TEST_SUITE_P(core, StringMapBody, testing::Values(size_t{0}, size_t{10}, size_t{100 * 1024}));

// Bodies rewritten one after another, each in the memory of the one before
// when it fits: each reads back as written, with nothing of the one before.
TEST(coreEnveloStringMapBody, RewritesReadBackExactly) {
    Envelo e;
    char fill = 'a';
    for (const size_t size : {900u, 1000u, 600u, 599u, 5000u, 100u, 0u, 70000u}) {
        const std::string value(size, fill++);
        ASSERT_EQ(e.setStringMapBody(size % 2 == 0 ? "bytes/json" : "k", value), SOLCLIENT_OK);
        EXPECT_EQ(readFields(e.getBinaryAttachmentMap()),
                  std::vector<FieldView>{stringField(size % 2 == 0 ? "bytes/json" : "k", value)})
            << size;
    }
}

TEST(coreEnveloStringMapBody, ClosesAMapReadBeforeReplacingTheBody) {
    Envelo e;
    ASSERT_EQ(e.setStringMapBody("old", "1"), SOLCLIENT_OK);
    const solClient_opaqueContainer_pt read = e.getBinaryAttachmentMap();
    ASSERT_NE(read, nullptr);
    spy::reset();
    ASSERT_EQ(e.setStringMapBody("new", "2"), SOLCLIENT_OK);
    // First of all: a library may refuse attempts in small buffers, each
    // closing a map of its own.
    ASSERT_FALSE(spy::seen().closedContainers.empty());
    EXPECT_EQ(spy::seen().closedContainers.front(), read);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("new", "2")});
}

TEST(coreEnveloStringMapBody, ReplacesARawBodyAndLeavesTheContentType) {
    Envelo e;
    ASSERT_EQ(e.setJsonBody(nlohmann::json{{"a", 1}}), SOLCLIENT_OK);
    ASSERT_EQ(e.setStringMapBody("k", "v"), SOLCLIENT_OK);
    EXPECT_EQ(e.getContentType(), "json");
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("k", "v")});
}

// The interface does not promise why a library refused: the map is tried
// again in a buffer twice as large, whatever the sub-code says.
class coreEnveloStringMapBodyRefused : public testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        if (solClientTest_isStrict()) {
            GTEST_SKIP() << "own library: counts attempts in buffers our library fills to their size; "
                            "the strict build refuses the first sizes by itself";
        }
    }
    const std::string name = "field";
    const std::string value = std::string(300, 'z');
    const size_t first = value.size() + name.size() + 128;
};

TEST_P(coreEnveloStringMapBodyRefused, AddIsTriedAgainInADoubledBuffer) {
    Envelo e;
    spy::reset();
    spy::failNextAdds(2, GetParam());
    ASSERT_EQ(e.setStringMapBody(name, value), SOLCLIENT_OK);
    EXPECT_EQ(spy::seen().createMapSizes, (std::vector<size_t>{first, 2 * first, 4 * first}));
    EXPECT_EQ(spy::seen().addString, 3);
    EXPECT_EQ(spy::seen().closeMapStream, 2);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField(name, value)});
}

TEST_P(coreEnveloStringMapBodyRefused, CreateIsTriedAgainInADoubledBuffer) {
    Envelo e;
    spy::reset();
    spy::failNextCreates(2, GetParam());
    ASSERT_EQ(e.setStringMapBody(name, value), SOLCLIENT_OK);
    EXPECT_EQ(spy::seen().createMapSizes, (std::vector<size_t>{first, 2 * first, 4 * first}));
    EXPECT_EQ(spy::seen().addString, 1);
    EXPECT_EQ(spy::seen().closeMapStream, 0);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField(name, value)});
}

TEST_P(coreEnveloStringMapBodyRefused, RefusedAtEverySizeReturnsTheCodeAndHoldsNoMap) {
    Envelo e;
    spy::reset();
    spy::failNextAdds(1 << 20, GetParam());
    EXPECT_EQ(e.setStringMapBody(name, value), SOLCLIENT_FAIL);
    EXPECT_EQ(spy::seen().createMapSizes, doubledUpTo(first, growLimit(first)));
    EXPECT_EQ(spy::seen().closeMapStream, static_cast<int>(spy::seen().createMapSizes.size()));
    spy::reset();
    EXPECT_EQ(e.getBinaryAttachmentMap(), nullptr);
    EXPECT_EQ(spy::seen().closeMapStream, 0);
}

// The text is the refusal's own, read before the map is closed.
TEST_P(coreEnveloStringMapBodyRefused, RefusalCarriesTheTextOfTheFailingCall) {
    Envelo e;
    spy::reset();
    spy::failNextAdds(1 << 20, GetParam());
    try {
        e.writeStringMapBody(name, value.c_str());
        ADD_FAILURE() << "no LibraryFailure";
    } catch (const LibraryFailure& refused) {
        EXPECT_EQ(refused.what(), std::string("could not add the field: forced by the test spy"));
    }
    spy::reset();
}

INSTANTIATE_TEST_SUITE_P(core, coreEnveloStringMapBodyRefused,
                         testing::Values(SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE, SOLCLIENT_SUBCODE_OK,
                                         SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, SOLCLIENT_SUBCODE_OUT_OF_MEMORY));

TEST(coreEnveloStringMapBody, CreateRefusedAtEverySizeReturnsItsCodeAndLeavesNoMap) {
    Envelo e;
    ASSERT_EQ(e.setStringMapBody("old", "1"), SOLCLIENT_OK);
    spy::reset();
    spy::failNextCreates(1 << 20, SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(e.setStringMapBody("new", "2"), SOLCLIENT_FAIL);
    EXPECT_EQ(spy::seen().createMapSizes.back(), growLimit(spy::seen().createMapSizes.front()));
    spy::reset();
    // The old map was closed; the message still carries the old body.
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("old", "1")});
}

// No sub-code is read: a create said to be out of memory is tried again
// like any other refusal.
TEST(coreEnveloStringMapBody, CreateOutOfMemoryIsRetriedLikeAnyRefusal) {
    Envelo e;
    spy::reset();
    spy::failNextCreates(1, SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
    EXPECT_EQ(e.setStringMapBody("new", "2"), SOLCLIENT_OK);
    ASSERT_GE(spy::seen().createMapSizes.size(), 2u);
    EXPECT_EQ(spy::seen().createMapSizes[1], 2 * spy::seen().createMapSizes[0]);
    EXPECT_EQ(readFields(e.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("new", "2")});
}
