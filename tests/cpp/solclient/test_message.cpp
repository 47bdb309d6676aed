// Messages: lifecycle, headers, attachments, user properties, allocation failure.
#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

using namespace sctest;

namespace {

// ---- lifecycle ----

TEST(MessageLifecycle, AllocAndFreeClearTheHandle) {
    // The handle makes one full trip: alloc fills it through its address, and free takes the same
    // address so that it can write null back and leave no stale handle with the caller.
    solClient_opaqueMsg_pt m = nullptr;
    ASSERT_EQ(solClient_msg_alloc(&m), SOLCLIENT_OK);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(solClient_msg_free(&m), SOLCLIENT_OK);
    EXPECT_EQ(m, nullptr);
}

TEST(MessageLifecycle, BadFreeAndAllocArgumentsFail) {
    EXPECT_EQ(solClient_msg_alloc(nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(solClient_msg_free(nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // A valid address that holds a null handle is a different case from a null address. Both must
    // fail, and the text checked here is the one the handle tests below expect as well.
    solClient_opaqueMsg_pt m = nullptr;
    EXPECT_EQ(solClient_msg_free(&m), SOLCLIENT_FAIL);
    EXPECT_EQ(last_text(), "null message handle");
}

TEST(MessageLifecycle, FreeingAContainerAsAMessageIsRefused) {
    Built c(true, 64);
    // The call gets the address of this copy, so a free that cleared the handle despite refusing
    // it would show up as h differing from c.get().
    solClient_opaqueMsg_pt h = c.get();
    EXPECT_EQ(solClient_msg_free(&h), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INVALID_HANDLE);
    EXPECT_EQ(h, c.get());
}

// ---- defaults of a fresh message ----

TEST(MessageDefaults, FreshMessageHasDirectModeNoHeadersNoBody) {
    Msg m;
    // 99 is not an accepted delivery mode, so the first check can pass only if the getter really
    // wrote v. The other variables in this test also start with marker values, because a getter
    // that answers NOT_FOUND must leave its out parameter as it was.
    uint32_t v = 99;
    ASSERT_EQ(solClient_msg_getDeliveryMode(m.get(), &v), SOLCLIENT_OK);
    EXPECT_EQ(v, uint32_t{SOLCLIENT_DELIVERY_MODE_DIRECT});
    ASSERT_EQ(solClient_msg_getClassOfService(m.get(), &v), SOLCLIENT_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(solClient_msg_isReplyMsg(m.get()), 0);
    EXPECT_EQ(solClient_msg_isElidingEligible(m.get()), 0);

    // Both the type and the name are set to something other than an empty record, so a getter that
    // cleared either field before finding nothing would be caught. The reply-to getter then reuses
    // the same record.
    solClient_destination_t d{SOLCLIENT_QUEUE_DESTINATION, "untouched"};
    EXPECT_EQ(solClient_msg_getDestination(m.get(), &d, sizeof d), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NOT_FOUND);
    EXPECT_EQ(d.destType, SOLCLIENT_QUEUE_DESTINATION);
    EXPECT_STREQ(d.dest, "untouched");
    EXPECT_EQ(solClient_msg_getReplyTo(m.get(), &d, sizeof d), SOLCLIENT_NOT_FOUND);
    EXPECT_STREQ(d.dest, "untouched");

    const char* s = "untouched";
    EXPECT_EQ(solClient_msg_getCorrelationId(m.get(), &s), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(solClient_msg_getHttpContentType(m.get(), &s), SOLCLIENT_NOT_FOUND);
    EXPECT_STREQ(s, "untouched");

    // The address of v is just a convenient non-null marker. It is compared afterwards and never
    // read through, and the same trick serves the container handle below.
    void* p = &v;
    uint32_t n = 1234;
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &p, &n), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(p, &v);
    EXPECT_EQ(n, 1234u);

    solClient_opaqueContainer_pt c = &v;
    EXPECT_EQ(solClient_msg_getUserPropertyMap(m.get(), &c), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), &c), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(c, &v);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_NOT_FOUND);
}

// ---- every operation refuses a null or wrong-kind message handle ----

using MsgOp = std::function<solClient_returnCode_t(solClient_opaqueMsg_pt)>;

// One row of the table that the two MessageHandles tests loop over: a label and a call that needs
// nothing but the message handle.
struct NamedOp {
    // Streamed into the expectations, because the rows share the same source lines and a failure
    // would otherwise not tell which operation broke.
    const char* name;
    MsgOp op;
};

// Builds the table of calls for the bad-handle tests. A new message operation that returns a
// return code needs just one more row here to be tried with both a null handle and a container.
std::vector<NamedOp> message_ops() {
    // These are static for two reasons: lambdas without a capture can name them, and they still
    // exist when the operations run, after this function has returned. The rows share them, which
    // works because the handle is meant to be refused before an out parameter is written.
    static solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, "t"};
    static uint32_t u;
    static const char* s;
    static void* p;
    static solClient_opaqueContainer_pt c;
    static char buf[256];
    static const uint8_t bytes[5] = {SOLCLIENT_MAP, 5, 0, 0, 0};
    return {
        {"dump", [](auto m) { return solClient_msg_dump(m, buf, sizeof buf); }},
        {"setDestination", [](auto m) { return solClient_msg_setDestination(m, &d, sizeof d); }},
        {"setReplyTo", [](auto m) { return solClient_msg_setReplyTo(m, &d, sizeof d); }},
        {"getDestination", [](auto m) { return solClient_msg_getDestination(m, &d, sizeof d); }},
        {"getReplyTo", [](auto m) { return solClient_msg_getReplyTo(m, &d, sizeof d); }},
        {"setDeliveryMode", [](auto m) { return solClient_msg_setDeliveryMode(m, 0); }},
        {"getDeliveryMode", [](auto m) { return solClient_msg_getDeliveryMode(m, &u); }},
        {"setClassOfService", [](auto m) { return solClient_msg_setClassOfService(m, 0); }},
        {"getClassOfService", [](auto m) { return solClient_msg_getClassOfService(m, &u); }},
        {"setElidingEligible", [](auto m) { return solClient_msg_setElidingEligible(m, 1); }},
        {"setAsReplyMsg", [](auto m) { return solClient_msg_setAsReplyMsg(m, 1); }},
        {"setDeliverToOne", [](auto m) { return solClient_msg_setDeliverToOne(m, 1); }},
        {"setCorrelationId", [](auto m) { return solClient_msg_setCorrelationId(m, "x"); }},
        {"getCorrelationId", [](auto m) { return solClient_msg_getCorrelationId(m, &s); }},
        {"getHttpContentType", [](auto m) { return solClient_msg_getHttpContentType(m, &s); }},
        {"setHttpContentType", [](auto m) { return solClientTest_msg_setHttpContentType(m, "x"); }},
        {"setBinaryAttachment", [](auto m) { return solClient_msg_setBinaryAttachment(m, "x", 1); }},
        {"getBinaryAttachmentPtr", [](auto m) { return solClient_msg_getBinaryAttachmentPtr(m, &p, &u); }},
        {"getBinaryAttachmentMap", [](auto m) { return solClient_msg_getBinaryAttachmentMap(m, &c); }},
        {"createUserPropertyMap", [](auto m) { return solClient_msg_createUserPropertyMap(m, &c, 64); }},
        {"getUserPropertyMap", [](auto m) { return solClient_msg_getUserPropertyMap(m, &c); }},
        {"setReceivedMapAttachment",
         [](auto m) { return solClientTest_msg_setReceivedMapAttachment(m, bytes, sizeof bytes); }},
    };
}

TEST(MessageHandles, NullHandleFailsEverywhere) {
    for (const auto& [name, op] : message_ops()) {
        // The rows expect the same sub-code and text, so the error recorded by one row must not be
        // able to satisfy the checks of the next one.
        mark_error();
        EXPECT_EQ(op(nullptr), SOLCLIENT_FAIL) << name;
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR) << name;
        EXPECT_EQ(last_text(), "null message handle") << name;
    }
    // The two predicates stay out of the table because they return a flag instead of a return
    // code. A 0 from them could also be an honest "no", so the last error is what tells a bad
    // handle apart.
    mark_error();
    EXPECT_EQ(solClient_msg_isReplyMsg(nullptr), 0);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    mark_error();
    EXPECT_EQ(solClient_msg_isElidingEligible(nullptr), 0);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
}

TEST(MessageHandles, ContainerPassedAsMessageIsRefused) {
    // A live container is a non-null handle of the wrong kind. The operations must notice the kind
    // and answer INVALID_HANDLE, not the PARAM_NULL_PTR of the previous test.
    Built c(true, 64);
    for (const auto& [name, op] : message_ops()) {
        mark_error();
        EXPECT_EQ(op(c.get()), SOLCLIENT_FAIL) << name;
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INVALID_HANDLE) << name;
    }
    EXPECT_EQ(solClient_msg_isReplyMsg(c.get()), 0);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INVALID_HANDLE);
    // The container is intact afterwards.
    EXPECT_EQ(solClient_container_addInt64(c.get(), 1, "a"), SOLCLIENT_OK);
}

// ---- destination and reply-to ----

struct DestCase {
    // Selects the pair of functions under test: true sends the fixture's set and get to the
    // reply-to calls, false to the destination calls.
    bool reply_to;
    solClient_destinationType type;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as DestCase.
void PrintTo(const DestCase& c, std::ostream* os) { *os << (c.reply_to ? "reply-to " : "destination ") << c.type; }

// Lets one test body cover both headers. The tests call set, get and stored, and the parameter
// decides which library functions run and which destination type is written.
class DestinationTest : public ::testing::TestWithParam<DestCase> {
protected:
    // The size is passed on exactly as the caller claims it, not computed here, so that tests can
    // announce a record that is too small or too large.
    solClient_returnCode_t set(solClient_opaqueMsg_pt m, const solClient_destination_t* d, size_t n) {
        return GetParam().reply_to ? solClient_msg_setReplyTo(m, d, n) : solClient_msg_setDestination(m, d, n);
    }
    solClient_returnCode_t get(solClient_opaqueMsg_pt m, solClient_destination_t* d, size_t n) {
        return GetParam().reply_to ? solClient_msg_getReplyTo(m, d, n) : solClient_msg_getDestination(m, d, n);
    }
    // The stored destination, or "(none)".
    std::string stored(solClient_opaqueMsg_pt m) {
        solClient_destination_t d{SOLCLIENT_NULL_DESTINATION, nullptr};
        // A get that fails outright also reads as "(none)", not just NOT_FOUND. The tests that
        // compare against a stored name therefore notice a failing getter too.
        if (get(m, &d, sizeof d) != SOLCLIENT_OK) return "(none)";
        // Type and name are joined into one text, so a single comparison catches a change in
        // either of them.
        return std::to_string(d.destType) + ":" + d.dest;
    }
};

TEST_P(DestinationTest, RoundTripCopiesTheName) {
    Msg m;
    // The name has multi-byte characters, so the round trip also shows that its bytes come back
    // unchanged.
    std::string name = "orders/ünï/1";
    solClient_destination_t in{GetParam().type, name.c_str()};
    ASSERT_EQ(set(m.get(), &in, sizeof in), SOLCLIENT_OK);
    // The length stays the same, so the string refills the buffer that in.dest points to. A
    // message that had kept the pointer would now return a run of x.
    name.assign(name.size(), 'x');  // the message keeps its own copy
    solClient_destination_t out{SOLCLIENT_NULL_DESTINATION, nullptr};
    ASSERT_EQ(get(m.get(), &out, sizeof out), SOLCLIENT_OK);
    EXPECT_EQ(out.destType, GetParam().type);
    EXPECT_STREQ(out.dest, "orders/ünï/1");
    // The pointer is the message's and stable while unchanged.
    solClient_destination_t again{};
    ASSERT_EQ(get(m.get(), &again, sizeof again), SOLCLIENT_OK);
    // This compares the pointers, not the text: a second get must hand out the same address
    // instead of a new copy.
    EXPECT_EQ(again.dest, out.dest);
}

TEST_P(DestinationTest, LargerRecordSizeIsAccepted) {
    Msg m;
    // A record followed by extra bytes, as a caller with a longer structure would pass. The real
    // record comes first, so &big.d is also the start of the whole block and sizeof big is a
    // truthful size for it.
    struct {
        solClient_destination_t d;
        char pad[16];
    } big{{GetParam().type, "q"}, {}};
    // The size argument is a lower bound and not an exact match: more than
    // sizeof(solClient_destination_t) is accepted here, while one byte less is refused in
    // BadRecordsChangeNothing.
    EXPECT_EQ(set(m.get(), &big.d, sizeof big), SOLCLIENT_OK);
    EXPECT_EQ(get(m.get(), &big.d, sizeof big), SOLCLIENT_OK);
}

TEST_P(DestinationTest, LongestNameFitsOneMoreIsRefused) {
    Msg m;
    std::string ok(SOLCLIENT_MAX_DESTINATION_NAME, 'a');
    solClient_destination_t d{GetParam().type, ok.c_str()};
    ASSERT_EQ(set(m.get(), &d, sizeof d), SOLCLIENT_OK);
    // One character past the limit. It is filled with b where the accepted name has a, so the
    // final comparison shows which of the two the message holds, including whether part of the
    // long name was copied before the refusal.
    std::string bad(SOLCLIENT_MAX_DESTINATION_NAME + 1, 'b');
    d.dest = bad.c_str();
    EXPECT_EQ(set(m.get(), &d, sizeof d), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_NE(last_text().find("longer than 250"), std::string::npos) << last_text();
    EXPECT_EQ(stored(m.get()), std::to_string(GetParam().type) + ":" + ok);
}

TEST_P(DestinationTest, BadRecordsChangeNothing) {
    Msg m;
    solClient_destination_t good{GetParam().type, "keep"};
    ASSERT_EQ(set(m.get(), &good, sizeof good), SOLCLIENT_OK);
    // A snapshot taken before the bad calls. It is compared once at the end, so one refused set
    // that altered the header is enough to fail the test.
    const std::string before = stored(m.get());

    EXPECT_EQ(set(m.get(), nullptr, sizeof good), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // The record itself is good and just the announced size is one byte short, so the size check
    // alone must cause the refusal.
    EXPECT_EQ(set(m.get(), &good, sizeof good - 1), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(set(m.get(), &good, 0), SOLCLIENT_FAIL);
    // A missing name is an error for a real destination type. With the null destination type the
    // name is not looked at, as NullDestinationTypeClears shows.
    solClient_destination_t null_name{GetParam().type, nullptr};
    EXPECT_EQ(set(m.get(), &null_name, sizeof null_name), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // Numbers on both sides of the valid range, near it and far from it. Negative ones are
    // included so that a check of the upper bound alone would not be enough.
    for (int t : {-2, 4, 100, -1000}) {
        solClient_destination_t d = raw_dest(t, "x");
        EXPECT_EQ(set(m.get(), &d, sizeof d), SOLCLIENT_FAIL) << t;
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
        EXPECT_NE(last_text().find("out of range"), std::string::npos);
    }
    EXPECT_EQ(stored(m.get()), before);
}

TEST_P(DestinationTest, GetterChecksItsRecord) {
    Msg m;
    solClient_destination_t good{GetParam().type, "keep"};
    ASSERT_EQ(set(m.get(), &good, sizeof good), SOLCLIENT_OK);
    // The getter has a value to deliver here, so if it wrote the record before checking the size,
    // "untouched" would be replaced by "keep".
    solClient_destination_t out{SOLCLIENT_NULL_DESTINATION, "untouched"};
    EXPECT_EQ(get(m.get(), &out, sizeof out - 1), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_STREQ(out.dest, "untouched");
    EXPECT_EQ(get(m.get(), nullptr, sizeof out), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
}

TEST_P(DestinationTest, NullDestinationTypeClears) {
    Msg m;
    solClient_destination_t good{GetParam().type, "keep"};
    ASSERT_EQ(set(m.get(), &good, sizeof good), SOLCLIENT_OK);
    // Setting the null destination type is how a header is removed: afterwards the getter finds
    // nothing, and the name given along with it is neither stored nor checked.
    solClient_destination_t none{SOLCLIENT_NULL_DESTINATION, "ignored"};
    ASSERT_EQ(set(m.get(), &none, sizeof none), SOLCLIENT_OK);
    EXPECT_EQ(stored(m.get()), "(none)");
    none.dest = nullptr;  // the name does not matter for the null destination
    // The header is already clear at this point, so this also shows that clearing twice succeeds.
    EXPECT_EQ(set(m.get(), &none, sizeof none), SOLCLIENT_OK);
}

TEST_P(DestinationTest, DestinationAndReplyToAreIndependent) {
    Msg m;
    solClient_destination_t d{GetParam().type, "mine"};
    ASSERT_EQ(set(m.get(), &d, sizeof d), SOLCLIENT_OK);
    solClient_destination_t other{};
    // Picks the getter opposite to the one the fixture uses. With reply_to true the test writes
    // the reply-to and then reads the destination, which must still be missing.
    auto other_get = GetParam().reply_to ? solClient_msg_getDestination : solClient_msg_getReplyTo;
    EXPECT_EQ(other_get(m.get(), &other, sizeof other), SOLCLIENT_NOT_FOUND);
}

// Four destination types for each of the two headers, giving eight runs of each DestinationTest
// body.
INSTANTIATE_TEST_SUITE_P(AllTypes, DestinationTest,
                         ::testing::Values(DestCase{false, SOLCLIENT_TOPIC_DESTINATION},
                                           DestCase{false, SOLCLIENT_QUEUE_DESTINATION},
                                           DestCase{false, SOLCLIENT_TOPIC_TEMP_DESTINATION},
                                           DestCase{false, SOLCLIENT_QUEUE_TEMP_DESTINATION},
                                           DestCase{true, SOLCLIENT_TOPIC_DESTINATION},
                                           DestCase{true, SOLCLIENT_QUEUE_DESTINATION},
                                           DestCase{true, SOLCLIENT_TOPIC_TEMP_DESTINATION},
                                           DestCase{true, SOLCLIENT_QUEUE_TEMP_DESTINATION}),
                         [](const auto& info) {
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores. The header prefix separates the two groups, and the
                             // numeric type separates the cases within a group. The text from
                             // PrintTo would not do, since it has spaces and a hyphen.
                             return std::string(info.param.reply_to ? "ReplyTo" : "Destination") + "Type" +
                                    std::to_string(static_cast<int>(info.param.type));
                         });

// ---- delivery mode and class of service ----

class DeliveryModeAccepted : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DeliveryModeAccepted, RoundTrips) {
    Msg m;
    ASSERT_EQ(solClient_msg_setDeliveryMode(m.get(), GetParam()), SOLCLIENT_OK);
    // 12345 is not an accepted mode, so the comparison below cannot pass unless the getter wrote
    // the variable.
    uint32_t v = 12345;
    ASSERT_EQ(solClient_msg_getDeliveryMode(m.get(), &v), SOLCLIENT_OK);
    EXPECT_EQ(v, GetParam());
}
// The same three values that the refusal text lists as valid. A change to the accepted set has to
// be made here, in the refused values and in the expected texts.
INSTANTIATE_TEST_SUITE_P(Modes, DeliveryModeAccepted, ::testing::Values(0u, 16u, 32u));

class DeliveryModeRefused : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DeliveryModeRefused, LeavesTheModeAlone) {
    Msg m;
    // Starts from a mode other than the default, so that a refused call which reset the message to
    // direct mode would be noticed.
    ASSERT_EQ(solClient_msg_setDeliveryMode(m.get(), SOLCLIENT_DELIVERY_MODE_PERSISTENT), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_setDeliveryMode(m.get(), GetParam()), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    // The whole text is compared, including the refused number in unsigned decimal: UINT32_MAX
    // must appear as 4294967295 and not as -1.
    EXPECT_EQ(last_text(), "delivery mode " + std::to_string(GetParam()) + " out of range (0, 16, 32)");
    uint32_t v = 0;
    ASSERT_EQ(solClient_msg_getDeliveryMode(m.get(), &v), SOLCLIENT_OK);
    EXPECT_EQ(v, 16u);
}
// Mostly direct neighbours of the accepted 0, 16 and 32. 48 is 16 + 32, and its refusal shows that
// the mode is a single value and not a set of bits that can be combined.
INSTANTIATE_TEST_SUITE_P(Modes, DeliveryModeRefused, ::testing::Values(1u, 7u, 15u, 17u, 31u, 33u, 48u, UINT32_MAX));

TEST(ClassOfService, ZeroToTwoRoundTripThreeAndAboveAreRefused) {
    Msg m;
    for (uint32_t cos : {0u, 1u, 2u}) {
        ASSERT_EQ(solClient_msg_setClassOfService(m.get(), cos), SOLCLIENT_OK);
        uint32_t v = 99;
        ASSERT_EQ(solClient_msg_getClassOfService(m.get(), &v), SOLCLIENT_OK);
        EXPECT_EQ(v, cos);
    }
    // 3 is the first value past the limit. 0xFFFFFFFF would be -1 if the library compared it as a
    // signed number, and would then slip under the upper bound.
    for (uint32_t cos : {3u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(solClient_msg_setClassOfService(m.get(), cos), SOLCLIENT_FAIL);
        EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
        EXPECT_NE(last_text().find("class of service"), std::string::npos);
    }
    // The accepting loop ended with 2, so reading 2 here proves that none of the three refused
    // calls changed the class. Reordering the first loop would change the number to expect.
    uint32_t v = 99;
    ASSERT_EQ(solClient_msg_getClassOfService(m.get(), &v), SOLCLIENT_OK);
    EXPECT_EQ(v, 2u);
}

TEST(ScalarGetters, NullOutPointersFail) {
    Msg m;
    EXPECT_EQ(solClient_msg_getDeliveryMode(m.get(), nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(solClient_msg_getClassOfService(m.get(), nullptr), SOLCLIENT_FAIL);
    // No correlation id has been set, so a getter that looked for the value first would answer
    // NOT_FOUND. FAIL shows that the out pointer is checked before that, and the content type
    // below works the same way.
    EXPECT_EQ(solClient_msg_getCorrelationId(m.get(), nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(solClient_msg_getHttpContentType(m.get(), nullptr), SOLCLIENT_FAIL);
}

// ---- flags ----

TEST(Flags, SetClearAndAnyNonZeroIsTrue) {
    Msg m;
    // The sequence sets, clears, sets with two other non-zero values and clears again, so the
    // flags are seen changing in both directions. For 2 and 255 the getters must return exactly 1,
    // not the number that was passed in.
    for (solClient_bool_t v : {1, 0, 2, 255, 0}) {
        ASSERT_EQ(solClient_msg_setAsReplyMsg(m.get(), v), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_setElidingEligible(m.get(), v), SOLCLIENT_OK);
        // Just the return code is checked for this flag, as the test reads back the other two
        // alone.
        ASSERT_EQ(solClient_msg_setDeliverToOne(m.get(), v), SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_isReplyMsg(m.get()), v != 0 ? 1 : 0);
        EXPECT_EQ(solClient_msg_isElidingEligible(m.get()), v != 0 ? 1 : 0);
    }
}

TEST(Flags, EachFlagIsIndependent) {
    Msg m;
    ASSERT_EQ(solClient_msg_setAsReplyMsg(m.get(), 1), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_isElidingEligible(m.get()), 0);
    ASSERT_EQ(solClient_msg_setElidingEligible(m.get(), 1), SOLCLIENT_OK);
    // Clearing one flag while the other is set catches a setter that resets the flags together,
    // which the first half of the test, with a single flag set, could not reveal.
    ASSERT_EQ(solClient_msg_setAsReplyMsg(m.get(), 0), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_isElidingEligible(m.get()), 1);
    EXPECT_EQ(solClient_msg_isReplyMsg(m.get()), 0);
}

// ---- header strings: correlation id and HTTP content type ----

struct HeaderString {
    // Serves both as the printed parameter and as the last part of the test name, so it has to be
    // made of letters, digits and underscores.
    const char* name;
    // The two headers have setters and getters with the same signatures, so plain function
    // pointers are enough to run the same tests on both. For the content type the setter is a
    // solClientTest_ function.
    solClient_returnCode_t (*set)(solClient_opaqueMsg_pt, const char*);
    solClient_returnCode_t (*get)(solClient_opaqueMsg_pt, const char**);
};

// Without this, GoogleTest would print the structure as raw bytes, which say nothing about the
// header that failed.
void PrintTo(const HeaderString& h, std::ostream* os) { *os << h.name; }

class HeaderStringTest : public ::testing::TestWithParam<HeaderString> {};

TEST_P(HeaderStringTest, RoundTripCopies) {
    Msg m;
    std::string v = "id-ünï-42";
    ASSERT_EQ(GetParam().set(m.get(), v.c_str()), SOLCLIENT_OK);
    // Overwrites the caller's buffer in place, so a message that had stored the pointer instead of
    // the characters would now give back a run of z.
    v.assign(v.size(), 'z');
    const char* out = nullptr;
    ASSERT_EQ(GetParam().get(m.get(), &out), SOLCLIENT_OK);
    EXPECT_STREQ(out, "id-ünï-42");
    // An empty string is a value like others and does not remove the header: the getter must
    // answer OK with "" here, where a message that never had the header answers NOT_FOUND.
    ASSERT_EQ(GetParam().set(m.get(), ""), SOLCLIENT_OK);
    ASSERT_EQ(GetParam().get(m.get(), &out), SOLCLIENT_OK);
    EXPECT_STREQ(out, "");
}

TEST_P(HeaderStringTest, LengthBoundAndNullChangeNothing) {
    Msg m;
    const std::string longest(SOLCLIENT_MAX_HEADER_STRING, 'k');
    ASSERT_EQ(GetParam().set(m.get(), longest.c_str()), SOLCLIENT_OK);
    // One character more than the longest accepted value. By the expected text the limit is 256,
    // so 256 characters pass and 257 do not.
    const std::string too_long(SOLCLIENT_MAX_HEADER_STRING + 1, 'x');
    EXPECT_EQ(GetParam().set(m.get(), too_long.c_str()), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_NE(last_text().find("longer than 256"), std::string::npos) << last_text();
    // Null is refused and is not a way to clear the header, in contrast to the null destination
    // type. The check at the end shows that the longest value is still there.
    EXPECT_EQ(GetParam().set(m.get(), nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    const char* out = nullptr;
    ASSERT_EQ(GetParam().get(m.get(), &out), SOLCLIENT_OK);
    EXPECT_EQ(std::string(out), longest);
}

// A further header string with the same limit and copying rules can be covered by adding a row
// here.
INSTANTIATE_TEST_SUITE_P(Headers, HeaderStringTest,
                         ::testing::Values(HeaderString{"CorrelationId", solClient_msg_setCorrelationId,
                                                        solClient_msg_getCorrelationId},
                                           HeaderString{"HttpContentType", solClientTest_msg_setHttpContentType,
                                                        solClient_msg_getHttpContentType}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- binary attachment ----

std::vector<uint8_t> attachment_of(solClient_opaqueMsg_pt m) {
    // Starting values for a failed get: if the getter leaves them alone, the function returns an
    // empty vector instead of reading through a stray pointer.
    void* p = nullptr;
    uint32_t n = 0;
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can be used only in functions
    // that return void.
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(m, &p, &n), SOLCLIENT_OK);
    auto* b = static_cast<uint8_t*>(p);
    // Copies the bytes out, so the result stays usable after the message gets another attachment
    // or is freed.
    return std::vector<uint8_t>(b, b + n);
}

TEST(Attachment, RawBytesAreCopied) {
    Msg m;
    // Zero bytes at the start and in the middle would cut the data short if its length were taken
    // as that of a C string. The size argument alone must decide.
    std::vector<uint8_t> src = {0, 1, 2, 0xFF, 0, 'a'};
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), src.data(), static_cast<uint32_t>(src.size())), SOLCLIENT_OK);
    // The expected bytes have to be saved before the next line overwrites the source. That
    // overwrite is what exposes an attachment that still refers to the caller's memory.
    const std::vector<uint8_t> want = src;
    src.assign(src.size(), 0xEE);
    EXPECT_EQ(attachment_of(m.get()), want);
}

TEST(Attachment, EmptyAttachmentHasANonNullPointer) {
    Msg m;
    // With size 0 it does not matter whether the source is a real pointer or null. The casts give
    // both elements one type, which the braced list in the loop needs.
    for (const void* src : {static_cast<const void*>("abc"), static_cast<const void*>(nullptr)}) {
        ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), src, 0), SOLCLIENT_OK);
        void* p = nullptr;
        uint32_t n = 99;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &p, &n), SOLCLIENT_OK);
        // An empty attachment is still an attachment: the getter answers OK with a usable pointer
        // and size 0, while a message without one answers NOT_FOUND.
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(n, 0u);
    }
}

TEST(Attachment, NullBufferWithSizeIsRefusedAndKeepsTheOld) {
    Msg m;
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), "keep", 4), SOLCLIENT_OK);
    // Null is refused just because the size is not 0; the previous test passes null with size 0
    // and succeeds. The check must come before the old body is dropped, as "keep" has to survive.
    EXPECT_EQ(solClient_msg_setBinaryAttachment(m.get(), nullptr, 3), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(attachment_of(m.get()), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(Attachment, GetterNeedsBothOutPointers) {
    Msg m;
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), "x", 1), SOLCLIENT_OK);
    void* p = nullptr;
    uint32_t n = 0;
    // An attachment is present, so the missing out pointer is the only reason to fail. The pointer
    // that was supplied must not be filled either, or the caller would be left with half an
    // answer.
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), nullptr, &n), SOLCLIENT_FAIL);
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &p, nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Attachment, SettingFromItsOwnBytesWorks) {
    Msg m;
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), "selfcopy", 8), SOLCLIENT_OK);
    void* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &p, &n), SOLCLIENT_OK);
    // The source lies inside the message's own storage: offset 4 of "selfcopy" is "copy". A setter
    // that freed or cleared the old body before reading the new one would lose these bytes.
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), static_cast<char*>(p) + 4, 4), SOLCLIENT_OK);
    EXPECT_EQ(attachment_of(m.get()), (std::vector<uint8_t>{'c', 'o', 'p', 'y'}));
}

TEST(Attachment, AnotherBodyOfTheSameSizeReusesTheStorage) {
    Msg m;
    // Two bodies of 1 MiB with different contents, so that reuse of the storage and replacement of
    // the bytes can be checked separately, and one body of a single byte.
    const std::vector<uint8_t> first(1 << 20, 'a'), second(1 << 20, 'b'), small = {'s'};
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), first.data(), 1 << 20), SOLCLIENT_OK);
    void* before = nullptr;
    void* after = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &before, &n), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), second.data(), 1 << 20), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &after, &n), SOLCLIENT_OK);
    // Equal addresses show that the second body went into the storage of the first. The next check
    // is needed as well, since a setter that did nothing would also keep the address.
    EXPECT_EQ(after, before);
    EXPECT_EQ(attachment_of(m.get()), second);
    // A much smaller body does not keep the large storage alive.
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), small.data(), 1), SOLCLIENT_OK);
    EXPECT_EQ(attachment_of(m.get()), small);
}

TEST(Attachment, ContainerAttachmentGivesItsEncoding) {
    for (bool map : {true, false}) {
        Msg m;
        Built c(map, 256);
        // Fields in a map carry a name and those in a stream do not, hence the null name when map
        // is false.
        ASSERT_EQ(solClient_container_addString(c.get(), "v", map ? "k" : nullptr), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), c.get()), SOLCLIENT_OK);
        EXPECT_EQ(attachment_of(m.get()), c.encoding());
        // Later adds to the container do not change the attachment.
        ASSERT_EQ(solClient_container_addInt64(c.get(), 5, map ? "n" : nullptr), SOLCLIENT_OK);
        // The container's encoding now includes the second field, while the attachment must still
        // be the earlier snapshot. The two being unequal is therefore the wanted result.
        EXPECT_NE(attachment_of(m.get()), c.encoding());
    }
}

TEST(Attachment, SetContainerRefusesBadHandles) {
    Msg m;
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), "keep", 4), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // The reverse of passing a container as a message: a live handle of the wrong kind must be
    // refused by its kind, and the earlier body must stay.
    Msg other;
    EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), other.get()), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_INVALID_HANDLE);
    EXPECT_EQ(attachment_of(m.get()), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(AttachmentMap, OpensAMapAttachmentAsANewHandle) {
    Msg m;
    Built c(true, 256);
    ASSERT_EQ(solClient_container_addString(c.get(), "hello", "greeting"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), c.get()), SOLCLIENT_OK);
    // Two opens of the same attachment must give two distinct handles, so each caller can walk and
    // close its own.
    Cont a, b;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), a.out()), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), b.out()), SOLCLIENT_OK);
    EXPECT_NE(a.get(), b.get());
    const char* s = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(a.get(), &s, "greeting"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "hello");
    // The string points into the message's attachment: shared, not copied.
    void* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(m.get(), &p, &n), SOLCLIENT_OK);
    // The string has to lie in the range from p up to, but not including, p + n. A map that had
    // copied the attachment would return an address outside it.
    EXPECT_GE(s, static_cast<const char*>(p));
    EXPECT_LT(s, static_cast<const char*>(p) + n);
    // Opened maps are read-only.
    EXPECT_EQ(solClient_container_addInt64(a.get(), 1, "x"), SOLCLIENT_FAIL);
    EXPECT_NE(last_text().find("read-only"), std::string::npos);
}

TEST(AttachmentMap, HandleSurvivesReplacementAndFreeOfTheMessage) {
    // Held by pointer so that the message can be freed in the middle of the test while the map
    // handle a lives on.
    auto m = std::make_unique<Msg>();
    Built c(true, 256);
    ASSERT_EQ(solClient_container_addString(c.get(), "still here", "k"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m->get(), c.get()), SOLCLIENT_OK);
    Cont a;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m->get(), a.out()), SOLCLIENT_OK);
    // The opened map reads the attachment's storage and not a copy, as the previous test shows.
    // Replacing the body must therefore leave the old bytes alive for as long as this handle needs
    // them.
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m->get(), "replaced", 8), SOLCLIENT_OK);
    const char* s = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(a.get(), &s, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "still here");
    m.reset();  // frees the message
    solClient_field_t f;
    const char* name = nullptr;
    // After the free, the walk reads both a name and a value from the old bytes. This covers more
    // than the lookup above, which ran while the message still existed.
    ASSERT_EQ(solClient_container_getNextField(a.get(), &f, sizeof f, &name), SOLCLIENT_OK);
    EXPECT_STREQ(name, "k");
    EXPECT_STREQ(f.value.string, "still here");
}

TEST(AttachmentMap, OtherAttachmentKindsAreRefusedOutUntouched) {
    Msg m;
    // An arbitrary non-null marker that is compared but never used as a handle. It reveals a call
    // that writes the out parameter, even with null, before it fails.
    solClient_opaqueContainer_pt out = reinterpret_cast<void*>(0x1234);
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), "raw", 3), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), &out), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_TYPE_MISMATCH);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));

    Built s(false, 64);
    ASSERT_EQ(solClient_container_addInt64(s.get(), 1, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), s.get()), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), &out), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_TYPE_MISMATCH);
    // A stream is a valid container but not a map. It gives the same sub-code as raw bytes, and
    // the text names what was found instead.
    EXPECT_NE(last_text().find("stream"), std::string::npos);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));

    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
}

// ---- user-property map ----

TEST(UserProperties, CreateTwiceGivesTheSameMapWithItsFields) {
    Msg m;
    // Filled in turn by the first create, a repeated create and the getter; the three must end up
    // equal. The map belongs to the message, so the test does not close these handles.
    solClient_opaqueContainer_pt a = nullptr, b = nullptr, g = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &a, 64), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(a, "json", "ct"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &b, 64), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_getUserPropertyMap(m.get(), &g), SOLCLIENT_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, g);
    const char* s = nullptr;
    // Reads through b the field that was added through a, which shows that the second create did
    // not empty the map.
    ASSERT_EQ(solClient_container_getStringPtr(b, &s, "ct"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "json");
}

TEST(UserProperties, GrowsToHundredsOfFieldsFromATinyHint) {
    // The size is just a starting hint. Even 0 must give a map that works and grows, unlike a
    // container built in a caller's fixed buffer.
    for (uint32_t hint : {0u, 1u, 64u}) {
        Msg m;
        solClient_opaqueContainer_pt map = nullptr;
        ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, hint), SOLCLIENT_OK);
        constexpr int kFields = 600;
        for (int i = 0; i < kFields; ++i) {
            const std::string name = "prop" + std::to_string(i);
            // The values vary from 1 to 52 characters, so that growth happens at uneven positions.
            // For i = 137 the value is 37 times v followed by "137".
            const std::string value = std::string(static_cast<size_t>(i % 50), 'v') + std::to_string(i);
            ASSERT_EQ(solClient_container_addString(map, value.c_str(), name.c_str()), SOLCLIENT_OK) << i;
        }
        solClient_opaqueContainer_pt again = nullptr;
        ASSERT_EQ(solClient_msg_getUserPropertyMap(m.get(), &again), SOLCLIENT_OK);
        // The storage has grown many times over by now, yet the handle must be the same, because
        // callers keep using the one they got from the first create.
        ASSERT_EQ(again, map);
        for (int i = 0; i < kFields; ++i) {
            const char* s = nullptr;
            // Looks the fields up after the last add, so fields written before the storage grew
            // are checked in their final place.
            ASSERT_EQ(solClient_container_getStringPtr(map, &s, ("prop" + std::to_string(i)).c_str()), SOLCLIENT_OK);
            EXPECT_EQ(std::string(s), std::string(static_cast<size_t>(i % 50), 'v') + std::to_string(i));
        }
        int count = 0;
        solClient_field_t f;
        const char* name = nullptr;
        ASSERT_EQ(solClient_container_rewind(map), SOLCLIENT_OK);
        // The walk must meet the fields in the order they were added. The loop ends on anything
        // but OK, an error included, so the count after it is what proves that the walk reached
        // the last of the 600 fields.
        while (solClient_container_getNextField(map, &f, sizeof f, &name) == SOLCLIENT_OK) {
            EXPECT_EQ(std::string(name), "prop" + std::to_string(count));
            ++count;
        }
        EXPECT_EQ(count, kFields);
    }
}

// A view of a nested map in the user-property map stays readable whatever
// change then replaces the map's storage.
void expectNestedViewSurvives(uint32_t sizeHint, const std::function<void(solClient_opaqueContainer_pt)>& change) {
    // The order of steps matters: the nested view is taken first, then change runs, and the view
    // is read last. The callers supply the change, and the size hint lets them choose how soon the
    // storage runs out.
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, sizeHint), SOLCLIENT_OK);
    Built inner(true, 64);
    ASSERT_EQ(solClient_container_addString(inner.get(), "deep", "x"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(map, inner.get(), "inner"), SOLCLIENT_OK);
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(map, &f, sizeof f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(f.type, SOLCLIENT_MAP);
    // This handle comes from the walk over the outer map, so it stands for the nested field there
    // and not for inner, which was merely the source of the add.
    solClient_opaqueContainer_pt view = f.value.map;
    change(map);
    const char* s = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(view, &s, "x"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "deep");
}

TEST(UserProperties, NestedViewStaysReadableWhileTheMapGrows) {
    // A hint of 8 is far too small for what follows: 300 values of 23 characters are 6900 bytes
    // before names and field headers are counted.
    expectNestedViewSurvives(8, [](solClient_opaqueContainer_pt map) {
        for (int i = 0; i < 300; ++i)  // forces the map's storage to be replaced
            ASSERT_EQ(
                solClient_container_addString(map, "padding-padding-padding", ("p" + std::to_string(i)).c_str()),
                SOLCLIENT_OK);
    });
}

// The names and string values of a map, in container order.
std::vector<std::pair<std::string, std::string>> propertyFields(solClient_opaqueContainer_pt map) {
    std::vector<std::pair<std::string, std::string>> fields;
    solClient_field_t f;
    const char* name = nullptr;
    // The rewind makes the result independent of where an earlier walk stopped. The walk below
    // runs to the end, so without it a second call on the same map would find nothing.
    EXPECT_EQ(solClient_container_rewind(map), SOLCLIENT_OK);
    while (solClient_container_getNextField(map, &f, sizeof f, &name) == SOLCLIENT_OK) {
        // The string member is read just when the type says that the field holds a string. Other
        // fields are shown by their type number, so an integer appears as "<type 8>" and can be
        // compared in the same list.
        fields.emplace_back(name, f.type == SOLCLIENT_STRING ? f.value.string : "<type " + std::to_string(f.type) + ">");
    }
    return fields;
}

TEST(UserProperties, AnAddUnderAHeldNameReplacesThatField) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, 64), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "json", "ct"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "x", "other"), SOLCLIENT_OK);
    // A second add under "ct" replaces the first and keeps its place: "ct" must still come before
    // "other" although it was written last.
    ASSERT_EQ(solClient_container_addString(map, "msgpack", "ct"), SOLCLIENT_OK);
    EXPECT_EQ(propertyFields(map), (Fields{{"ct", "msgpack"}, {"other", "x"}}));
    // The same value again, a longer and a shorter one, another type: still one field each.
    ASSERT_EQ(solClient_container_addString(map, "msgpack", "ct"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "a much longer content type", "ct"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "", "other"), SOLCLIENT_OK);
    EXPECT_EQ(propertyFields(map), (Fields{{"ct", "a much longer content type"}, {"other", ""}}));
    // The replacement may be of another type than the old field, and it still takes over the same
    // position.
    ASSERT_EQ(solClient_container_addInt64(map, 7, "ct"), SOLCLIENT_OK);
    EXPECT_EQ(propertyFields(map), (Fields{{"ct", "<type 8>"}, {"other", ""}}));
    const char* s = nullptr;
    // The name exists but no longer holds a string, so the lookup must fail with a type mismatch.
    // NOT_FOUND would wrongly say that the name is gone.
    EXPECT_EQ(solClient_container_getStringPtr(map, &s, "ct"), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_TYPE_MISMATCH);
}

// Replacing a field of another size moves every field after it: each name
// is still found, with its own value, and a walk meets each name once.
TEST(UserProperties, LookupsFollowFieldsThatAReplacementMoves) {
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, 64), SOLCLIENT_OK);
    std::vector<std::string> values(50);
    const auto name = [](size_t i) { return "k" + std::to_string(i); };
    for (size_t i = 0; i < values.size(); ++i) {
        // Initial lengths run from 0 to 6 characters, so that the fields do not share one size and
        // a wrong offset is not hidden.
        values[i] = std::string(i % 7, 'v');
        ASSERT_EQ(solClient_container_addString(map, values[i].c_str(), name(i).c_str()), SOLCLIENT_OK);
    }
    // Longer, shorter, the same size, and a string of another type and back.
    for (const size_t i : {3u, 10u, 11u, 30u, 49u, 0u}) {
        // Multiples of 3 get 40 times w and the rest a single w, each followed by the index. So 3
        // grows from 3 to 41 characters, 10 stays at 3 ("vvv" becomes "w10") and 11 shrinks from 4
        // to 3. 49 has no field after it, and 0 moves all the others.
        values[i] = std::string(i % 3 == 0 ? 40 : 1, 'w') + std::to_string(i);
        // The field becomes an integer first and then a string again, so each index goes through
        // two replacements and changes type both times.
        ASSERT_EQ(solClient_container_addInt64(map, 5, name(i).c_str()), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_addString(map, values[i].c_str(), name(i).c_str()), SOLCLIENT_OK);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const char* s = nullptr;
        ASSERT_EQ(solClient_container_getStringPtr(map, &s, name(i).c_str()), SOLCLIENT_OK) << i;
        EXPECT_EQ(std::string(s), values[i]) << i;
    }
    std::vector<std::pair<std::string, std::string>> expected;
    // Expected in the order of the first adds: replacements must not reorder the map, whatever
    // order they were made in.
    for (size_t i = 0; i < values.size(); ++i) expected.emplace_back(name(i), values[i]);
    EXPECT_EQ(propertyFields(map), expected);
}

// A name looked up again after its field moved, changed type or came back,
// and after a lookup of another name: each answer is the map's now.
TEST(UserProperties, RepeatedLookupsFollowEveryChange) {
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, 64), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "x", "first"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "json", "ct"), SOLCLIENT_OK);
    // Folds the return code and the value into one text, so each step below is a single
    // comparison. A failed lookup reads as "<rc N>" and cannot be mistaken for a value.
    const auto lookup = [&](const char* name) {
        const char* s = nullptr;
        const solClient_returnCode_t rc = solClient_container_getStringPtr(map, &s, name);
        return rc == SOLCLIENT_OK ? std::string(s) : "<rc " + std::to_string(rc) + ">";
    };
    EXPECT_EQ(lookup("ct"), "json");
    // The longer value is in the field before "ct" and pushes it to a new position. A lookup that
    // remembered the old position would now read the wrong bytes.
    ASSERT_EQ(solClient_container_addString(map, "a value long enough to move what follows", "first"), SOLCLIENT_OK);
    EXPECT_EQ(lookup("ct"), "json");
    ASSERT_EQ(solClient_container_addString(map, "msgpack", "ct"), SOLCLIENT_OK);
    EXPECT_EQ(lookup("ct"), "msgpack");
    // "c" is the beginning of "ct", so this fails if names are compared by prefix. It also puts a
    // miss between two lookups of "ct", and the second must not be affected by it.
    EXPECT_EQ(lookup("c"), "<rc " + std::to_string(SOLCLIENT_NOT_FOUND) + ">");
    EXPECT_EQ(lookup("ct"), "msgpack");
    ASSERT_EQ(solClient_container_addInt64(map, 7, "ct"), SOLCLIENT_OK);
    // The last answer for "ct" was a string, and the field is now an integer. The current type
    // must decide, not the earlier successful lookup.
    EXPECT_EQ(lookup("ct"), "<rc " + std::to_string(SOLCLIENT_FAIL) + ">");
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_TYPE_MISMATCH);
    ASSERT_EQ(solClient_container_addString(map, "json", "ct"), SOLCLIENT_OK);
    EXPECT_EQ(lookup("ct"), "json");
    EXPECT_EQ(lookup("first"), "a value long enough to move what follows");
}

TEST(UserProperties, ManyWritesOfOneNameKeepOneField) {
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, 64), SOLCLIENT_OK);
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(solClient_container_addString(map, i % 2 == 0 ? "json" : "msgpack", "ct"), SOLCLIENT_OK);
    }
    // The last round is i = 99999, which is odd, so "msgpack" must be the value that remains.
    EXPECT_EQ(propertyFields(map), (std::vector<std::pair<std::string, std::string>>{{"ct", "msgpack"}}));
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(solClientTest_container_getEncoding(map, &bytes, &size), SOLCLIENT_OK);
    // The size of the encoding is checked as well, because a walk would not show bytes that
    // replaced values left behind. After 100000 writes, even a tiny leftover per write would go
    // far past 64.
    EXPECT_LT(size, 64U);
}

TEST(UserProperties, NestedViewStaysReadableWhenItsFieldIsReplaced) {
    // Here the nested field itself goes away: a string takes over the name "inner", so the map no
    // longer contains the bytes that the view was opened on.
    expectNestedViewSurvives(64, [](solClient_opaqueContainer_pt map) {
        ASSERT_EQ(solClient_container_addString(map, "flat now", "inner"), SOLCLIENT_OK);
    });
}

TEST(UserProperties, ClosingItIsHarmless) {
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, 64), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "v", "k"), SOLCLIENT_OK);
    // Close sets the handle it is given to null, so it gets a copy and map keeps the address for
    // the checks that follow. The message still holds the property map, which is why closing must
    // not end it.
    solClient_opaqueContainer_pt copy = map;
    ASSERT_EQ(solClient_container_closeMapStream(&copy), SOLCLIENT_OK);
    EXPECT_EQ(copy, nullptr);
    const char* s = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(map, &s, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(s, "v");
    solClient_opaqueContainer_pt again = nullptr;
    ASSERT_EQ(solClient_msg_getUserPropertyMap(m.get(), &again), SOLCLIENT_OK);
    EXPECT_EQ(again, map);
}

TEST(UserProperties, CanBeAttachedAsTheBody) {
    Msg m;
    solClient_opaqueContainer_pt map = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &map, 64), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(map, -7, "n"), SOLCLIENT_OK);
    // The map that the message owns is taken as the source of its own body. The handle opened
    // below reads it back from the attachment, not from the property map.
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), map), SOLCLIENT_OK);
    Cont body;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), body.out()), SOLCLIENT_OK);
    solClient_field_t f;
    ASSERT_EQ(solClient_container_getNextField(body.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.type, SOLCLIENT_INT64);
    EXPECT_EQ(f.value.int64, -7);
}

TEST(UserProperties, NullOutPointerFails) {
    Msg m;
    EXPECT_EQ(solClient_msg_createUserPropertyMap(m.get(), nullptr, 64), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // This message has no property map, because the create above failed, and a getter that looked
    // for the map first would answer NOT_FOUND. FAIL shows that the null pointer is noticed before
    // that.
    EXPECT_EQ(solClient_msg_getUserPropertyMap(m.get(), nullptr), SOLCLIENT_FAIL);
}

// ---- simulated allocation failure ----

TEST(AllocationFailure, NextMessageAllocFailsOnce) {
    // A marker that is not a real handle. It must come back unchanged after the failed alloc, and
    // it is only compared, never freed.
    solClient_opaqueMsg_pt m = reinterpret_cast<void*>(0x77);
    solClientTest_failNextAlloc();
    EXPECT_EQ(solClient_msg_alloc(&m), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
    EXPECT_NE(last_text().find("out of memory"), std::string::npos);
    EXPECT_EQ(m, reinterpret_cast<void*>(0x77));
    Msg ok;  // only the next one failed
    EXPECT_NE(ok.get(), nullptr);
}

TEST(AllocationFailure, ContainerCreationsFail) {
    char buf[64];
    solClient_opaqueContainer_pt c = nullptr;
    // A simulated failure is used up by the creation that meets it, so it is armed again before
    // each of the calls below.
    solClientTest_failNextAlloc();
    EXPECT_EQ(solClient_container_createMap(&c, buf, sizeof buf), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
    solClientTest_failNextAlloc();
    EXPECT_EQ(solClient_container_createStream(&c, buf, sizeof buf), SOLCLIENT_FAIL);
    EXPECT_EQ(c, nullptr);

    // The message is created before the failure is armed. The other way round, its own allocation
    // would consume the failure and the call under test would succeed.
    Msg m;
    solClientTest_failNextAlloc();
    EXPECT_EQ(solClient_msg_createUserPropertyMap(m.get(), &c, 64), SOLCLIENT_FAIL);
    EXPECT_EQ(c, nullptr);
    // The failed create must not leave a half-made map behind: the message still answers that it
    // has none.
    EXPECT_EQ(solClient_msg_getUserPropertyMap(m.get(), &c), SOLCLIENT_NOT_FOUND);

    // The body is built and attached first, again so that the failure hits the opening of the map
    // and not this setup.
    Built body(true, 64);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), body.get()), SOLCLIENT_OK);
    solClientTest_failNextAlloc();
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(m.get(), &c), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
    EXPECT_EQ(c, nullptr);
}

TEST(AllocationFailure, NestedHandleFailureLeavesThePositionForARetry) {
    Built inner(false, 32);
    Built outer(false, 64);
    ASSERT_EQ(solClient_container_addContainer(outer.get(), inner.get(), nullptr), SOLCLIENT_OK);
    solClient_field_t f;
    // Fills the record with a recognisable pattern. If the failed call wrote the type, it would no
    // longer read back as 0xABABABAB.
    std::memset(&f, 0xAB, sizeof f);
    solClientTest_failNextAlloc();
    // Reading a nested container needs a new handle for it, and that allocation is the one that
    // fails here.
    EXPECT_EQ(solClient_container_getNextField(outer.get(), &f, sizeof f, nullptr), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
    EXPECT_EQ(f.type, static_cast<int32_t>(0xABABABAB));
    // The same call again must return the nested stream. Had the failed attempt moved the
    // position, the single field would have been skipped and this would find nothing.
    ASSERT_EQ(solClient_container_getNextField(outer.get(), &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.type, SOLCLIENT_STREAM);
}

TEST(AllocationFailure, FlagIsPerThread) {
    // Armed on this thread before the other one starts and joined before the alloc below. The
    // other thread must neither meet the failure nor use it up, so it is still waiting for this
    // thread's next message.
    solClientTest_failNextAlloc();
    std::thread([] {
        Msg other;  // another thread is not affected
        EXPECT_NE(other.get(), nullptr);
    }).join();
    solClient_opaqueMsg_pt m = nullptr;
    EXPECT_EQ(solClient_msg_alloc(&m), SOLCLIENT_FAIL);
    EXPECT_EQ(m, nullptr);
}

// ---- last error ----

TEST(LastError, IsPerThread) {
    Msg m;
    ASSERT_EQ(solClient_msg_setDeliveryMode(m.get(), 7), SOLCLIENT_FAIL);
    // Keeps the pointer and not a copy of the text, so that the checks at the end read this
    // thread's record after the other thread has failed too.
    const solClient_errorInfo_pt mine = solClient_getLastErrorInfo();
    solClient_errorInfo_pt theirs = nullptr;
    std::string their_text;
    int32_t their_sub = 0;
    std::thread([&] {
        Msg other;
        EXPECT_EQ(solClient_msg_setClassOfService(other.get(), 9), SOLCLIENT_FAIL);
        theirs = solClient_getLastErrorInfo();
        // Text and sub-code are copied while the thread is running, since its record may not
        // outlive it. After the join the pointer theirs is compared but no longer read through.
        their_text = theirs->errorStr;
        their_sub = theirs->subCode;
    }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(their_sub, SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(their_text, "class of service 9 out of range (0..2)");
    // The record still describes the refused mode 7, so the other thread's class of service error
    // did not overwrite it.
    EXPECT_EQ(std::string(mine->errorStr), "delivery mode 7 out of range (0, 16, 32)");
    EXPECT_EQ(mine->responseCode, 0);
}

TEST(LastError, ConcurrentThreadsKeepTheirOwnErrors) {
    std::vector<std::thread> threads;
    // One counter per thread. No lock is needed, as each thread writes just its own element and
    // the totals are read after the joins.
    std::array<int, 4> bad = {0, 0, 0, 0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; the array is
        // captured by reference so that the counts come back.
        threads.emplace_back([t, &bad] {
            Msg m;
            for (int i = 0; i < 2000; ++i) {
                // The modes start at 1000, so none is one of the accepted 0, 16 and 32 and each
                // call records an error. For t = 2 and i = 5 the mode is 3005, and that number has
                // to appear in the text this thread reads back.
                const uint32_t mode = 1000u * static_cast<uint32_t>(t + 1) + static_cast<uint32_t>(i);
                solClient_msg_setDeliveryMode(m.get(), mode);
                if (std::string(solClient_getLastErrorInfo()->errorStr) !=
                    "delivery mode " + std::to_string(mode) + " out of range (0, 16, 32)")
                    ++bad[static_cast<size_t>(t)];
            }
        });
    }
    // The joins must come before the counters are read, and before the vector is destroyed,
    // because destroying a thread that is still joinable ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(LastError, TextFitsTheRecord) {
    Msg m;
    // A name far too long to be accepted, so that an error text quoting it would not fit the
    // record either.
    std::string long_name(70000, 'n');
    Built c(true, 64);
    ASSERT_EQ(solClient_container_addString(c.get(), "v", long_name.c_str()), SOLCLIENT_FAIL);
    const auto* e = solClient_getLastErrorInfo();
    // A length below the size of the array means that the text, cut short if need be, still has
    // its terminating zero inside the record.
    EXPECT_LT(std::strlen(e->errorStr), sizeof e->errorStr);
}

}  // namespace
