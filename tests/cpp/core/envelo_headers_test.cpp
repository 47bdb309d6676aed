// Destinations and the header operations of Envelo.
#include <array>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "envelo.hpp"
#include "library_calls.hpp"

// ---- Destination ----

TEST(coreDestinationValue, CopiesNameAndTypeFromARecord) {
    const std::string name = "a/b";
    // Only the pointer from name.c_str() goes into the record, so the constructor has to make its
    // own copy to outlive name.
    const Destination d(solClient_destination_t{SOLCLIENT_QUEUE_TEMP_DESTINATION, name.c_str()});
    EXPECT_EQ(d.dest, "a/b");
    EXPECT_EQ(d.dest_type, SOLCLIENT_QUEUE_TEMP_DESTINATION);
    // Both sides are char pointers, which googletest compares by address, not by text: different
    // addresses with equal text prove a copy.
    EXPECT_NE(d.dest.c_str(), name.c_str());
}

TEST(coreDestinationValue, NullNameInARecordGivesAnEmptyName) {
    // Building a std::string from a null pointer is undefined behaviour, so the constructor must
    // turn null into the empty name itself. The type is kept even then.
    const Destination d(solClient_destination_t{SOLCLIENT_TOPIC_DESTINATION, nullptr});
    EXPECT_EQ(d.dest, "");
    EXPECT_EQ(d.dest_type, SOLCLIENT_TOPIC_DESTINATION);
}

TEST(coreDestinationValue, RecordPointsAtTheOwnName) {
    const Destination d("q/1", SOLCLIENT_QUEUE_DESTINATION);
    const solClient_destination_t r = d.to_solClient_destination_t();
    EXPECT_EQ(r.destType, SOLCLIENT_QUEUE_DESTINATION);
    // An address comparison again, this time expecting equality: the record borrows the name's
    // storage, so it is valid only while d lives and its name is unchanged.
    EXPECT_EQ(r.dest, d.dest.c_str());
}

// ---- destination and reply-to round trips ----

struct DestinationCase {
    std::string label;
    std::string name;
    solClient_destinationType type;

    // googletest finds this by argument-dependent lookup and prints the label for a failed case
    // instead of the raw bytes of the struct.
    friend void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.label; }
};

class DestinationRoundTrip : public testing::TestWithParam<DestinationCase> {};

TEST_P(DestinationRoundTrip, DestinationFromEitherSetterReadsBack) {
    const std::string& name = GetParam().name;
    const solClient_destinationType type = GetParam().type;
    // One message per setter overload, so that a value stored by one overload cannot hide a
    // failure of the other.
    Envelo fromValue;
    Envelo fromRecord;
    ASSERT_EQ(fromValue.setDestination(Destination(name, type)), SOLCLIENT_OK);
    ASSERT_EQ(fromRecord.setDestination(solClient_destination_t{type, name.c_str()}), SOLCLIENT_OK);
    for (const Envelo* e : {&fromValue, &fromRecord}) {
        const Destination d = e->getDestination();
        EXPECT_EQ(d.dest, name);
        EXPECT_EQ(d.dest_type, type);
    }
    // The reply-to destination is a separate header.
    EXPECT_EQ(fromValue.getReplyToDestination().dest, "");
}

TEST_P(DestinationRoundTrip, ReplyToReadsBack) {
    const std::string& name = GetParam().name;
    const solClient_destinationType type = GetParam().type;
    Envelo e;
    ASSERT_EQ(e.setReplyToDestination(Destination(name, type)), SOLCLIENT_OK);
    const Destination d = e.getReplyToDestination();
    EXPECT_EQ(d.dest, name);
    EXPECT_EQ(d.dest_type, type);
    // The mirror of the check in the test above: setting the reply-to must not leak into the
    // destination.
    EXPECT_EQ(e.getDestination().dest, "");
}

// The temporary types show that the type is stored and not worked out from the name. The last case
// has exactly SOLCLIENT_MAX_DESTINATION_NAME characters, so a length that is off by one would cut
// or refuse it.
INSTANTIATE_TEST_SUITE_P(
    core, DestinationRoundTrip,
    testing::Values(
        DestinationCase{"topic", "a/b/c", SOLCLIENT_TOPIC_DESTINATION},
        DestinationCase{"queue", "orders", SOLCLIENT_QUEUE_DESTINATION},
        DestinationCase{"topicTemp", "#P2P/tmp/1", SOLCLIENT_TOPIC_TEMP_DESTINATION},
        DestinationCase{"queueTemp", "#tmpq/x", SOLCLIENT_QUEUE_TEMP_DESTINATION},
        DestinationCase{"longestName", std::string(SOLCLIENT_MAX_DESTINATION_NAME, 'n'), SOLCLIENT_TOPIC_DESTINATION}),
    caseLabel<DestinationCase>);

TEST(coreEnveloHeaders, NoDestinationGivesAnEmptyNameAndTheNullType) {
    Envelo e;
    const Destination d = e.getDestination();
    // A header that was never set is not an error: the getter gives an empty name with the null
    // type. It throws only when the library call itself fails, as the test without a message
    // shows.
    EXPECT_EQ(d.dest, "");
    EXPECT_EQ(d.dest_type, SOLCLIENT_NULL_DESTINATION);
    const Destination r = e.getReplyToDestination();
    EXPECT_EQ(r.dest, "");
    EXPECT_EQ(r.dest_type, SOLCLIENT_NULL_DESTINATION);
}

TEST(coreEnveloHeaders, DestinationIsCopiedNotKept) {
    Envelo e;
    {
        Destination d("short/lived", SOLCLIENT_TOPIC_DESTINATION);
        ASSERT_EQ(e.setDestination(d), SOLCLIENT_OK);
        // "changed" has 7 characters and fits in the storage of the 11 in "short/lived", so it
        // normally overwrites them in place. A message that kept the pointer would then read back
        // the wrong name.
        d.dest.assign("changed");
    }
    EXPECT_EQ(e.getDestination().dest, "short/lived");
}

// ---- point-to-point ----

struct P2PCase {
    std::string label;
    std::string name;
    bool expected;

    friend void PrintTo(const P2PCase& c, std::ostream* os) { *os << c.label; }
};

class IsP2P : public testing::TestWithParam<P2PCase> {};

TEST_P(IsP2P, DependsOnlyOnTheNamePrefix) {
    const std::string& name = GetParam().name;
    const bool expected = GetParam().expected;
    // The same name must give the same answer for a topic and for a queue, which shows that the
    // destination type plays no part.
    for (const auto type : {SOLCLIENT_TOPIC_DESTINATION, SOLCLIENT_QUEUE_DESTINATION}) {
        Envelo e;
        // The empty case sets nothing, so it covers a message with no destination at all: isP2P
        // must answer false there and not throw.
        if (!name.empty()) {
            ASSERT_EQ(e.setDestination(Destination(name, type)), SOLCLIENT_OK);
        }
        EXPECT_EQ(e.isP2P(), expected) << "name \"" << name << "\", type " << type;
    }
}

// The first four characters decide, with exact case: "#P2Px" matches although no slash follows,
// "#P2" is one character short, and a leading space moves the prefix away from the start.
INSTANTIATE_TEST_SUITE_P(
    core, IsP2P,
    testing::Values(
        P2PCase{"exactly", "#P2P", true},
        P2PCase{"prefixThenMore", "#P2Px", true},
        P2PCase{"inboxName", "#P2P/v:host/client/0", true},
        P2PCase{"threeChars", "#P2", false},
        P2PCase{"lowerCase", "#p2p", false},
        P2PCase{"mixedCase", "#P2p/x", false},
        P2PCase{"notAtStart", "x#P2P", false},
        P2PCase{"leadingSpace", " #P2P", false},
        P2PCase{"empty", "", false}),
    caseLabel<P2PCase>);

TEST(coreEnveloHeaders, ReplyToWithP2PNameDoesNotMakeAP2PMessage) {
    Envelo e;
    // The name would match if isP2P looked at the reply-to, so a false answer shows that it reads
    // the destination alone.
    ASSERT_EQ(e.setReplyToDestination(Destination("#P2P/reply", SOLCLIENT_TOPIC_DESTINATION)), SOLCLIENT_OK);
    EXPECT_FALSE(e.isP2P());
}

// ---- request and reply ----

TEST(coreEnveloHeaders, ReplyToWithoutTheReplyFlagIsARequest) {
    Envelo e;
    ASSERT_EQ(e.setReplyToDestination(Destination("replies/1", SOLCLIENT_TOPIC_DESTINATION)), SOLCLIENT_OK);
    EXPECT_FALSE(e.isReply());
    EXPECT_TRUE(e.isRequest());

    // The reply flag outranks the reply-to: with both present the message is a reply and no longer
    // a request.
    ASSERT_EQ(e.setAsReply(true), SOLCLIENT_OK);
    EXPECT_TRUE(e.isReply());
    EXPECT_FALSE(e.isRequest());

    // Clearing the flag makes it a request again without setting the reply-to a second time, so
    // setAsReply must leave that header in place.
    ASSERT_EQ(e.setAsReply(false), SOLCLIENT_OK);
    EXPECT_FALSE(e.isReply());
    EXPECT_TRUE(e.isRequest());
}

TEST(coreEnveloHeaders, NoReplyToIsNoRequest) {
    Envelo e;
    // isReply and isRequest are not opposites: a plain message is neither of the two.
    EXPECT_FALSE(e.isRequest());
    ASSERT_EQ(e.setDestination(Destination("a/b", SOLCLIENT_TOPIC_DESTINATION)), SOLCLIENT_OK);
    EXPECT_FALSE(e.isRequest());
    ASSERT_EQ(e.setAsReply(true), SOLCLIENT_OK);
    EXPECT_TRUE(e.isReply());
    EXPECT_FALSE(e.isRequest());
}

// ---- class of service ----

class ClassOfService : public testing::TestWithParam<uint32_t> {};

TEST_P(ClassOfService, CountsFromOneOverTheLibrarysZero) {
    const uint32_t cos = GetParam();
    Envelo e;
    spy::reset();
    ASSERT_EQ(e.setCOS(cos), SOLCLIENT_OK);
    // Checks the number handed to the library, for example 0 for class 1. A setter and a getter
    // that both forgot the offset would still pass the round trip below.
    EXPECT_EQ(spy::seen().lastClassOfService, cos - 1);
    EXPECT_EQ(e.getCOS(), cos);
}

INSTANTIATE_TEST_SUITE_P(core, ClassOfService, testing::Values(1U, 2U, 3U));

TEST(coreEnveloHeaders, FreshMessageHasClassOfServiceOne) {
    Envelo e;
    EXPECT_EQ(e.getCOS(), 1U);
}

TEST(coreEnveloHeaders, ClassOfServiceZeroWrapsAndIsRefusedByTheLibrary) {
    Envelo e;
    // Starts from 3 and not from the default of 1, so that the last check can tell a kept value
    // from a reset one.
    ASSERT_EQ(e.setCOS(3), SOLCLIENT_OK);
    spy::reset();
    EXPECT_NE(e.setCOS(0), SOLCLIENT_OK);
    // 0 - 1 in unsigned 32-bit arithmetic is 0xFFFFFFFF. The setter passes it on unchecked, the
    // library refuses it, and the earlier value stays.
    EXPECT_EQ(spy::seen().lastClassOfService, 0xFFFFFFFFU);
    EXPECT_EQ(e.getCOS(), 3U);
}

// ---- other headers ----

TEST(coreEnveloHeaders, CorrelationIdIsEmptyUntilSet) {
    Envelo e;
    EXPECT_EQ(e.getCorrlationId(), "");
    ASSERT_EQ(e.setCorrlationId("req-42"), SOLCLIENT_OK);
    EXPECT_EQ(e.getCorrlationId(), "req-42");
}

class DeliveryModes : public testing::TestWithParam<DeliveryMode> {};

TEST_P(DeliveryModes, ReadBackUnchanged) {
    Envelo e;
    ASSERT_EQ(e.setDeliveryMode(GetParam()), SOLCLIENT_OK);
    EXPECT_EQ(e.getDeliveryMode(), GetParam());
    EXPECT_EQ(static_cast<uint32_t>(e.getDeliveryMode()), static_cast<uint32_t>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(core, DeliveryModes, testing::Values(Direct, Persistent, NonPersistent));

TEST(coreEnveloHeaders, FreshMessageIsDirect) {
    Envelo e;
    EXPECT_EQ(e.getDeliveryMode(), Direct);
}

TEST(coreEnveloHeaders, ElidingFlagReadsBack) {
    Envelo e;
    EXPECT_FALSE(e.isElidingEligible());
    ASSERT_EQ(e.setElidingEligible(true), SOLCLIENT_OK);
    EXPECT_TRUE(e.isElidingEligible());
    ASSERT_EQ(e.setElidingEligible(false), SOLCLIENT_OK);
    EXPECT_FALSE(e.isElidingEligible());
}

TEST(coreEnveloHeaders, DeliverToOneIsAccepted) {
    Envelo e;
    // Only the return codes are checked; the flag is not read back.
    EXPECT_EQ(e.setDeliveryToOne(true), SOLCLIENT_OK);
    EXPECT_EQ(e.setDeliveryToOne(false), SOLCLIENT_OK);
}

TEST(coreEnveloHeaders, DumpDescribesTheMessage) {
    Envelo e;
    ASSERT_EQ(e.setDestination(Destination("dump/me/please", SOLCLIENT_TOPIC_DESTINATION)), SOLCLIENT_OK);
    const std::string text = e.dump();
    EXPECT_NE(text.find("dump/me/please"), std::string::npos) << text;
    // Together with the next check this catches a fixed-size buffer returned whole: the text must
    // end at its terminator, and find on a std::string would see a NUL anywhere in its length.
    EXPECT_LT(text.size(), 4096U);
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

// ---- an Envelo without a message ----

TEST(coreEnveloHeaders, WithoutAMessageSettersFailAndGettersThrowTheLibrarysText) {
    Envelo source;
    // Moving away the message leaves source with a null handle, while target keeps the real one
    // alive and out of the way.
    Envelo target(std::move(source));
    Envelo& e = source;
    ASSERT_EQ(e.ptr(), nullptr);

    // Setters report failure by their return code, whereas the getters below throw.
    EXPECT_NE(e.setDestination(Destination("a", SOLCLIENT_TOPIC_DESTINATION)), SOLCLIENT_OK);
    EXPECT_NE(e.setCOS(1), SOLCLIENT_OK);
    EXPECT_NE(e.setCorrlationId("x"), SOLCLIENT_OK);
    EXPECT_NE(e.setBinaryAttachment("x"), SOLCLIENT_OK);
    EXPECT_NE(e.setContentType("json"), SOLCLIENT_OK);

    // A refused handle is a failure, not an empty value.
    const std::pair<const char*, void (*)(Envelo&)> getters[] = {
        {"destination", [](Envelo& m) { m.getDestination(); }},
        {"reply-to destination", [](Envelo& m) { m.getReplyToDestination(); }},
        {"delivery mode", [](Envelo& m) { m.getDeliveryMode(); }},
        {"class of service", [](Envelo& m) { m.getCOS(); }},
        {"correlation id", [](Envelo& m) { m.getCorrlationId(); }},
        {"reply-to destination", [](Envelo& m) { m.isRequest(); }},
        {"destination", [](Envelo& m) { m.isP2P(); }},
        {"content type", [](Envelo& m) { m.getContentType(); }},
        {"content type", [](Envelo& m) { m.getJsonBody(); }},
        {"body", [](Envelo& m) { m.getBinaryAttachment(); }},
        {"body", [](Envelo& m) { m.getBinaryAttachmentString(); }},
        {"dump", [](Envelo& m) { m.dump(); }},
    };
    // The first string of a pair must appear in the exception text. It names the header that is
    // read first, so isRequest fails on the reply-to and getJsonBody on the content type, before
    // any body is read.
    for (const auto& [what, get] : getters) {
        try {
            get(e);
            ADD_FAILURE() << what << ": no LibraryFailure";
        } catch (const LibraryFailure& failure) {
            const std::string text = failure.what();
            EXPECT_NE(text.find(what), std::string::npos) << text;
            // Compares with the library's last error, so no other library call may come between
            // the failing getter and this line.
            EXPECT_NE(text.find(lastErrorText()), std::string::npos) << text;
            // Guards the check above: searching for an empty string succeeds in any text.
            EXPECT_FALSE(lastErrorText().empty());
        }
    }
    // Their operations return the flag alone: a refused handle reads as false.
    EXPECT_FALSE(e.isReply());
    EXPECT_FALSE(e.isElidingEligible());
    // Null is also the answer for a message without a map body, so a caller cannot tell the two
    // cases apart by this method.
    EXPECT_EQ(e.getBinaryAttachmentMap(), nullptr);
}
