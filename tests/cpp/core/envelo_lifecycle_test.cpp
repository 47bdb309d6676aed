// Construction, adoption, move and destruction of Envelo, and the one log
// record of a failed allocation.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "envelo.hpp"
#include "library_calls.hpp"
#include "solclient_testing.h"

namespace {

std::string payloadOf(const spdlog::details::log_msg_buffer& record) {
    // The payload is a view with a length and need not end in a NUL, so the size is passed along.
    return std::string(record.payload.data(), record.payload.size());
}

// The one record a failed allocation leaves: error level, the library's text,
// and the location of the logging statement in the core.
void expectAllocFailureRecord(DefaultLoggerCapture& log, const std::string& libraryText) {
    const auto records = log.records();
    // A fatal assertion leaves this helper but not the calling test. It has to come before
    // front(), which is undefined on an empty vector.
    ASSERT_EQ(records.size(), 1U);
    const auto& record = records.front();
    EXPECT_EQ(record.level, spdlog::level::err);
    EXPECT_EQ(payloadOf(record), "Envelo alloc failed, error: " + libraryText);
    // Checked first, because the string comparison below is meant for a real name; a record logged
    // without a source location has null here.
    ASSERT_NE(record.source.funcname, nullptr);
    // Inside a constructor the function name is the class name, so this ties the record to a
    // statement in the constructor itself.
    EXPECT_STREQ(record.source.funcname, "Envelo");
    ASSERT_NE(record.source.filename, nullptr);
    // Only the ending is compared, since the compiler may record the file with its directory.
    EXPECT_TRUE(std::string_view(record.source.filename).ends_with("envelo.cpp")) << record.source.filename;
    EXPECT_GT(record.source.line, 0);
}

}  // namespace

TEST(coreEnveloLifecycle, DefaultConstructorAllocatesAMessageAndLogsNothing) {
    // Must exist before the Envelo, or records written during construction would be missed.
    DefaultLoggerCapture log;
    Envelo e;
    EXPECT_NE(e.ptr(), nullptr);
    EXPECT_TRUE(log.records().empty());
}

TEST(coreEnveloLifecycle, AllocationFailureLogsOneErrorRecordAndHoldsNoMessage) {
    DefaultLoggerCapture log;
    spy::reset();
    std::string libraryText;
    {
        // Armed directly before the constructor, so that no other allocation uses up the forced
        // failure.
        solClientTest_failNextAlloc();
        Envelo e;
        EXPECT_EQ(e.ptr(), nullptr);
        // Read before anything else calls the library and could replace its last error. The block
        // then ends, so the destructor has already run when the counts are checked.
        libraryText = lastErrorText();  // as the module shows it
    }
    // An empty text would let the record check pass without showing that the library's reason was
    // logged.
    EXPECT_FALSE(libraryText.empty());
    expectAllocFailureRecord(log, libraryText);
    // Nothing was allocated, so nothing is freed or closed.
    EXPECT_EQ(spy::seen().msgFree, 0);
    EXPECT_EQ(spy::seen().closeMapStream, 0);
}

TEST(coreEnveloLifecycle, FiveArgumentConstructorReturnsAtOnceWhenAllocationFails) {
    DefaultLoggerCapture log;
    spy::reset();
    std::string libraryText;
    {
        solClientTest_failNextAlloc();
        // The arguments ask for a body, a destination, a flag and a mode, so a constructor that
        // went on after the failed allocation would have a JSON body to store.
        Envelo e("a/b", nlohmann::json{{"k", 1}}, "json", true, Persistent);
        EXPECT_EQ(e.ptr(), nullptr);
        libraryText = lastErrorText();  // as the module shows it
    }
    expectAllocFailureRecord(log, libraryText);
    // No body was encoded or stored.
    EXPECT_EQ(spy::seen().setBinaryAttachment, 0);
    EXPECT_EQ(spy::seen().msgFree, 0);
}

TEST(coreEnveloLifecycle, AllocationWorksAgainAfterAFailure) {
    // One arming fails one allocation: the first Envelo gets no message, the second gets one as
    // usual.
    solClientTest_failNextAlloc();
    Envelo failed;
    Envelo next;
    EXPECT_EQ(failed.ptr(), nullptr);
    EXPECT_NE(next.ptr(), nullptr);
}

TEST(coreEnveloLifecycle, AdoptedHandleIsFreedExactlyOnceByTheAdopter) {
    solClient_opaqueMsg_pt raw = nullptr;
    ASSERT_EQ(solClient_msg_alloc(&raw), SOLCLIENT_OK);
    ASSERT_NE(raw, nullptr);
    // Reset after the direct allocation, so the counts cover just what the adopter does.
    spy::reset();
    {
        Envelo adopted(raw);
        // The same pointer comes back: adoption takes over the handle and does not duplicate the
        // message.
        EXPECT_EQ(adopted.ptr(), raw);
        EXPECT_EQ(adopted.setCorrlationId("adopted"), SOLCLIENT_OK);
        EXPECT_EQ(adopted.getCorrlationId(), "adopted");
        EXPECT_EQ(spy::seen().msgFree, 0);
    }
    EXPECT_EQ(spy::seen().msgFree, 1);
    // Comparing the list of handles proves more than the count: the one freed message is the
    // adopted one.
    EXPECT_EQ(spy::seen().freedMessages, std::vector<solClient_opaqueMsg_pt>{raw});
}

TEST(coreEnveloLifecycle, MoveTakesBothHandlesAndTheMovedFromObjectCallsNothing) {
    // Declared first so that it outlives every map built in it; room to
    // spare, as a library may keep part of a caller's buffer for itself.
    std::array<char, 1 << 16> buffer{};  // room for any share the library keeps of it
    // Held by pointer so that the moved-from object can be destroyed in the middle of the test,
    // while the target lives on.
    auto source = std::make_unique<Envelo>();
    ASSERT_EQ(source->setDestination(Destination("orders/new", SOLCLIENT_QUEUE_DESTINATION)), SOLCLIENT_OK);
    // The map is started but not attached, so the move has a second handle to carry besides the
    // message.
    ASSERT_EQ(source->addContainerString(buffer.data(), buffer.size(), "field", "value"), SOLCLIENT_OK);
    void* const handle = source->ptr();

    Envelo target(std::move(*source));
    EXPECT_EQ(target.ptr(), handle);
    EXPECT_EQ(source->ptr(), nullptr);

    spy::reset();
    source.reset();
    EXPECT_EQ(spy::seen().msgFree, 0);
    EXPECT_EQ(spy::seen().closeMapStream, 0);

    // The target still holds a live message and the map under construction.
    const Destination d = target.getDestination();
    EXPECT_EQ(d.dest, "orders/new");
    EXPECT_EQ(d.dest_type, SOLCLIENT_QUEUE_DESTINATION);
    // Attaching succeeds with the field only if the handle of the unfinished map moved along with
    // the message.
    ASSERT_EQ(target.attachmentContainerMap(), SOLCLIENT_OK);
    EXPECT_EQ(readFields(target.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("field", "value")});
}

TEST(coreEnveloLifecycle, MoveCarriesAMapBodyInOwnedMemory) {
    auto source = std::make_unique<Envelo>();
    // Here the Envelo owns the memory under the map. Had the move left that memory behind,
    // destroying the source would pull it from under the target's map.
    ASSERT_EQ(source->setStringMapBody("name", "value"), SOLCLIENT_OK);
    Envelo target(std::move(*source));
    spy::reset();
    source.reset();
    EXPECT_EQ(spy::seen().closeMapStream, 0);
    EXPECT_EQ(readFields(target.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("name", "value")});
}

TEST(coreEnveloLifecycle, MoveAssignmentFreesWhatItHeldAndTakesTheOther) {
    auto source = std::make_unique<Envelo>();
    ASSERT_EQ(source->setStringMapBody("name", "value"), SOLCLIENT_OK);
    void* const handle = source->ptr();
    Envelo target;
    ASSERT_EQ(target.setStringMapBody("old", "map"), SOLCLIENT_OK);
    // Remembered now, because after the assignment the target no longer knows its old handle.
    void* const previous = target.ptr();

    spy::reset();
    target = std::move(*source);
    // The one close is for the target's old map; the map that moved over must stay open.
    EXPECT_EQ(spy::seen().closeMapStream, 1);
    // Only the previous message may be in the list. The incoming handle here would mean that the
    // target holds a freed message.
    EXPECT_EQ(spy::seen().freedMessages, std::vector<solClient_opaqueMsg_pt>{previous});
    EXPECT_EQ(target.ptr(), handle);
    EXPECT_EQ(source->ptr(), nullptr);

    spy::reset();
    source.reset();
    EXPECT_EQ(spy::seen().msgFree, 0);
    EXPECT_EQ(readFields(target.getBinaryAttachmentMap()), std::vector<FieldView>{stringField("name", "value")});
}

TEST(coreEnveloLifecycle, MoveAssignmentIntoAnEmptyEnveloFreesNothing) {
    solClient_opaqueMsg_pt raw = nullptr;
    ASSERT_EQ(solClient_msg_alloc(&raw), SOLCLIENT_OK);
    // Adopting null gives an Envelo that holds nothing, so the assignment has nothing to release.
    Envelo target(nullptr);
    spy::reset();
    target = Envelo(raw);
    // The temporary is destroyed at the end of the assignment statement, so this count also shows
    // that its destructor did not free the handle it gave away.
    EXPECT_EQ(spy::seen().msgFree, 0);
    EXPECT_EQ(spy::seen().closeMapStream, 0);
    EXPECT_EQ(target.ptr(), raw);
}

TEST(coreEnveloLifecycle, DestructorClosesTheMapThenFreesTheMessage) {
    spy::reset();
    {
        Envelo e;
        ASSERT_EQ(e.setStringMapBody("k", "v"), SOLCLIENT_OK);
        // Drops the counts of building the body, which may itself close maps of refused attempts,
        // so what follows comes from the destructor alone.
        spy::reset();
    }
    EXPECT_EQ(spy::seen().closeMapStream, 1);
    EXPECT_EQ(spy::seen().msgFree, 1);
}

// ---- the five-argument constructor ----

enum class BodyKind { None, Json, Msgpack };

struct CtorCase {
    std::string label;
    std::string contentType;
    // The expected outcome, stated apart from contentType, so the test does not repeat the
    // constructor's own matching rule.
    BodyKind body;
    std::string destination;
    bool elide;
    DeliveryMode mode;

    friend void PrintTo(const CtorCase& c, std::ostream* os) { *os << c.label; }
};

class FiveArgumentConstructor : public testing::TestWithParam<CtorCase> {};

TEST_P(FiveArgumentConstructor, SetsBodyByContentTypeAndAlwaysATopicDestination) {
    const CtorCase& c = GetParam();
    // Pairs that start with a string make an object, and {1, 2, 3} becomes an array. Keys are kept
    // sorted, so dump gives {"a":"text","b":[1,2,3],"n":null} whatever the order written here.
    const nlohmann::json body = {{"b", {1, 2, 3}}, {"a", "text"}, {"n", nullptr}};
    Envelo e(c.destination, body, c.contentType, c.elide, c.mode);
    ASSERT_NE(e.ptr(), nullptr);

    const Destination d = e.getDestination();
    EXPECT_EQ(d.dest, c.destination);
    // A topic even for names such as "#P2P/v:host/client": the constructor does not derive the
    // type from the name.
    EXPECT_EQ(d.dest_type, SOLCLIENT_TOPIC_DESTINATION);
    EXPECT_EQ(e.getDeliveryMode(), c.mode);
    EXPECT_EQ(e.isElidingEligible(), c.elide);

    switch (c.body) {
        case BodyKind::Json:
            EXPECT_EQ(e.getContentType(), "json");
            EXPECT_EQ(e.getMetaData("ct"), "json");
            EXPECT_EQ(e.getBinaryAttachmentString(), body.dump());
            EXPECT_EQ(e.getJsonBody(), body);
            break;
        case BodyKind::Msgpack:
            EXPECT_EQ(e.getContentType(), "msgpack");
            EXPECT_EQ(e.getMetaData("ct"), "msgpack");
            EXPECT_EQ(e.getBinaryAttachmentVector(), nlohmann::json::to_msgpack(body));
            EXPECT_EQ(e.getMsgpackBody(), body);
            break;
        // An unmatched content type is not an error: destination, mode and flag are still set, but
        // neither a body nor a content type is stored, and both decoders give a JSON null.
        case BodyKind::None:
            EXPECT_EQ(e.getContentType(), "");
            EXPECT_EQ(e.getMetaData("ct"), "");
            EXPECT_EQ(e.getBinaryAttachment().size, 0U);
            EXPECT_TRUE(e.getJsonBody().is_null());
            EXPECT_TRUE(e.getMsgpackBody().is_null());
            break;
    }
}

// The content type must match exactly. "JSON", "Msgpack", "application/json" and "json " with its
// trailing space all end without a body: case is not folded and nothing is trimmed.
INSTANTIATE_TEST_SUITE_P(
    core, FiveArgumentConstructor,
    testing::Values(
        CtorCase{"msgpack", "msgpack", BodyKind::Msgpack, "a/b/c", true, Persistent},
        CtorCase{"json", "json", BodyKind::Json, "orders/queue-like-name", false, NonPersistent},
        CtorCase{"jsonToP2PName", "json", BodyKind::Json, "#P2P/v:host/client", true, Direct},
        CtorCase{"empty", "", BodyKind::None, "t", false, Persistent},
        CtorCase{"upperJson", "JSON", BodyKind::None, "t/upper", true, NonPersistent},
        CtorCase{"capitalMsgpack", "Msgpack", BodyKind::None, "t/upper", false, Direct},
        CtorCase{"applicationJson", "application/json", BodyKind::None, "t/http", true, Persistent},
        CtorCase{"jsonTrailingSpace", "json ", BodyKind::None, "t/space", false, Direct}),
    caseLabel<CtorCase>);

TEST(coreFiveArgumentConstructorFailure, InvalidUtf8BodyFreesTheMessageAndRethrows) {
    // The byte 0xFF never occurs in valid UTF-8. The json value accepts it unchecked, and the
    // error appears only when dump encodes the text.
    const nlohmann::json body = {{"k", std::string("ok\xff")}};
    spy::reset();
    EXPECT_THROW({ Envelo e("t", body, "json", false, Direct); }, nlohmann::json::type_error);
    // The message was allocated before the encoding failed, so it has to be released on the way
    // out: 0 would be a leak, 2 a double free.
    EXPECT_EQ(spy::seen().msgFree, 1);
    EXPECT_EQ(spy::seen().setBinaryAttachment, 0);
}
