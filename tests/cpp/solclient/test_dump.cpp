// solClient_msg_dump: content, clean cuts at every size, valid UTF-8.
#include <cstring>
#include <string>
#include <vector>

#include "helpers.hpp"

using namespace sctest;

namespace {

// Dumps m into a buffer of size bytes and returns the text up to the terminator. The default of 1
// MiB leaves room for an uncut dump of the messages built here; the test with the large attachment
// asks for 4 MiB. The checks are EXPECT because gtest's ASSERT macros only work in functions
// returning void.
std::string dump(solClient_opaqueMsg_pt m, size_t size = 1 << 20) {
    // The fill is non-zero so that the NUL searched for below can only come from the dump. A
    // default-filled vector is all zeros and would hide a missing terminator.
    std::vector<char> buf(size, '\x7E');
    EXPECT_EQ(solClient_msg_dump(m, buf.data(), buf.size()), SOLCLIENT_OK);
    const void* nul = std::memchr(buf.data(), 0, buf.size());
    EXPECT_NE(nul, nullptr);
    return std::string(buf.data());
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A message with every header, user properties and a map body.
void fill_rich(solClient_opaqueMsg_pt m) {
    solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, "orders/ünï"};
    ASSERT_EQ(solClient_msg_setDestination(m, &d, sizeof d), SOLCLIENT_OK);
    solClient_destination_t r{SOLCLIENT_QUEUE_TEMP_DESTINATION, "#P2P/reply"};
    ASSERT_EQ(solClient_msg_setReplyTo(m, &r, sizeof r), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setDeliveryMode(m, SOLCLIENT_DELIVERY_MODE_PERSISTENT), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setClassOfService(m, 2), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setElidingEligible(m, 1), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setAsReplyMsg(m, 1), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setDeliverToOne(m, 1), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setCorrelationId(m, "corr-1"), SOLCLIENT_OK);
    ASSERT_EQ(solClientTest_msg_setHttpContentType(m, "application/json"), SOLCLIENT_OK);
    solClient_opaqueContainer_pt props = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m, &props, 64), SOLCLIENT_OK);
    // The add functions take the value before the name, so this is property "ct" with value
    // "json", and the dump lists it as "ct" STRING "json".
    ASSERT_EQ(solClient_container_addString(props, "json", "ct"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(props, -42, "n"), SOLCLIENT_OK);
    // The first argument picks the container kind: true builds a map, whose fields are named, and
    // false builds a stream.
    Built body(true, 512);
    ASSERT_EQ(solClient_container_addString(body.get(), "日本語 text", "greeting"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addDouble(body.get(), 0.25, "ratio"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m, body.get()), SOLCLIENT_OK);
}

TEST(Dump, BadArgumentsFail) {
    Msg m;
    char buf[64];
    EXPECT_EQ(solClient_msg_dump(nullptr, buf, sizeof buf), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_EQ(solClient_msg_dump(m.get(), nullptr, sizeof buf), SOLCLIENT_FAIL);
    EXPECT_EQ(last_sub(), SOLCLIENT_SUBCODE_PARAM_NULL_PTR);
    // A marker byte: with size 0 there is no room even for a terminator, so the call must fail and
    // leave the buffer untouched.
    buf[0] = 'x';
    EXPECT_EQ(solClient_msg_dump(m.get(), buf, 0), SOLCLIENT_FAIL);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Dump, DescribesEveryHeaderAndTheBody) {
    Msg m;
    fill_rich(m.get());
    const std::string text = dump(m.get());
    // Labels and values are looked up separately, which leaves the order of the headers and the
    // spacing after a label free to change.
    for (const char* want : {"Destination:", "Topic \"orders/ünï\"", "ReplyTo:", "TemporaryQueue \"#P2P/reply\"",
                             "DeliveryMode:", "PERSISTENT", "ClassOfService:", "ElidingEligible:", "ReplyMessage:",
                             "DeliverToOne:", "CorrelationId:", "\"corr-1\"", "HttpContentType:",
                             "\"application/json\"", "UserProperties:", "\"ct\" STRING \"json\"", "\"n\" INT64 -42",
                             "BinaryAttachment:", "map,", "\"greeting\" STRING \"日本語 text\"",
                             "\"ratio\" DOUBLE 0.25"})
        EXPECT_TRUE(contains(text, want)) << want << "\n" << text;
    EXPECT_TRUE(valid_utf8(text));
    EXPECT_EQ(text.back(), '\n');
}

TEST(Dump, FreshMessageShowsDefaults) {
    Msg m;
    const std::string text = dump(m.get());
    EXPECT_TRUE(contains(text, "DIRECT")) << text;
    EXPECT_TRUE(contains(text, "(none)")) << text;
    // This searches the whole text, so a label or default value that contains these letters would
    // also fail the test.
    EXPECT_FALSE(contains(text, "yes")) << text;
}

TEST(Dump, RawAttachmentPreviewEscapesBytes) {
    Msg m;
    // The last two bytes are valid UTF-8 for é, yet they are expected as \xC3\xA9: raw attachments
    // are escaped byte by byte, unlike strings. Printable ASCII stays as it is, and the quote and
    // backslash get a backslash in front.
    const uint8_t raw[] = {'A', 0x00, 0x01, 0xFF, '"', '\\', 'z', 0xC3, 0xA9};
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), raw, sizeof raw), SOLCLIENT_OK);
    const std::string text = dump(m.get());
    EXPECT_TRUE(contains(text, "raw, 9 bytes \"A\\x00\\x01\\xFF\\\"\\\\z\\xC3\\xA9\"")) << text;
}

TEST(Dump, StreamBodyAndNestedContainersAreListed) {
    Msg m;
    Built inner(true, 64);
    ASSERT_EQ(solClient_container_addBoolean(inner.get(), 1, "deep"), SOLCLIENT_OK);
    Built s(false, 256);
    // Stream fields carry no name, hence the null. The "deep" field is only found in the text if
    // the dump descends into this inner map.
    ASSERT_EQ(solClient_container_addContainer(s.get(), inner.get(), nullptr), SOLCLIENT_OK);
    solClient_field_t f{};
    f.type = SOLCLIENT_WCHAR;
    f.value.wchar = 0x263A;
    ASSERT_EQ(solClientTest_container_addField(s.get(), &f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), s.get()), SOLCLIENT_OK);
    const std::string text = dump(m.get());
    EXPECT_TRUE(contains(text, "stream,")) << text;
    EXPECT_TRUE(contains(text, "\"deep\" BOOL true")) << text;
    EXPECT_TRUE(contains(text, "WCHAR U+263A")) << text;
}

// 0.1f widened to double would print as 0.10000000149011612, so floats have to be formatted at
// their own precision. One third needs 16 digits to read back as the same double. The newline in
// each wanted string rejects extra digits at the end.
TEST(Dump, FloatsUseTheShortestFormThatReadsBack) {
    Msg m;
    Built s(false, 256);
    solClient_field_t f{};
    f.type = SOLCLIENT_FLOAT;
    f.value.float32 = 0.1f;
    ASSERT_EQ(solClientTest_container_addField(s.get(), &f, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addDouble(s.get(), 0.1, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addDouble(s.get(), 1.0 / 3, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.get(), s.get()), SOLCLIENT_OK);
    const std::string text = dump(m.get());
    EXPECT_TRUE(contains(text, "FLOAT 0.1\n")) << text;
    EXPECT_TRUE(contains(text, "DOUBLE 0.1\n")) << text;
    EXPECT_TRUE(contains(text, "DOUBLE 0.3333333333333333\n")) << text;
}

TEST(Dump, InvalidUtf8InNamesAndValuesIsEscaped) {
    Msg m;
    solClient_opaqueContainer_pt props = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &props, 64), SOLCLIENT_OK);
    // In order: a byte never used in UTF-8, a lead byte without its continuation, an overlong
    // form, a surrogate, a code point above U+10FFFF, a three-byte character missing its last
    // byte, a lone continuation byte, ASCII control characters, and the control character U+0085.
    // The last two are valid UTF-8.
    const std::vector<std::string> bad = {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                          "\xE2\x82", "\x80", "\x01\x1F\x7F", "\xC2\x85"};
    for (const auto& b : bad) ASSERT_EQ(solClient_container_addString(props, b.c_str(), b.c_str()), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(props, "ok ✓", "good ünï"), SOLCLIENT_OK);
    solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, "t/\xFE"};
    ASSERT_EQ(solClient_msg_setDestination(m.get(), &d, sizeof d), SOLCLIENT_OK);
    const std::string text = dump(m.get());
    EXPECT_TRUE(valid_utf8(text)) << text;
    EXPECT_TRUE(contains(text, "\"\\xFF\"")) << text;
    EXPECT_TRUE(contains(text, "\"\\xED\\xA0\\x80\"")) << text;
    EXPECT_TRUE(contains(text, "\"\\x01\\x1F\\x7F\"")) << text;
    EXPECT_TRUE(contains(text, "\"t/\\xFE\"")) << text;
    // Valid multi-byte text must come through unescaped, even next to broken entries.
    EXPECT_TRUE(contains(text, "\"good ünï\" STRING \"ok ✓\"")) << text;
}

// Checks a cut dump against the full one.
void expect_clean_cut(const std::string& full, solClient_opaqueMsg_pt m, size_t size) {
    // The 16 extra bytes lie beyond the size passed to the dump and must keep their fill, which
    // exposes a write past the end.
    std::vector<char> buf(size + 16, '\x7E');
    ASSERT_EQ(solClient_msg_dump(m, buf.data(), size), SOLCLIENT_OK) << size;
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x7E') << "wrote past " << size;
    const void* nul = std::memchr(buf.data(), 0, size);
    ASSERT_NE(nul, nullptr) << size;
    const std::string got(buf.data());
    ASSERT_EQ(full.compare(0, got.size(), got), 0) << "not a prefix at size " << size;
    ASSERT_TRUE(valid_utf8(got)) << size;
    // A prefix as long as the full text is the full text, so nothing was cut and the line rules
    // below don't apply.
    if (got.size() == full.size()) return;
    // Cut text keeps whole lines whenever one fits.
    const size_t first_line = full.find('\n') + 1;
    // One byte goes to the terminator, so size - 1 is the room for text. With a first line of 20
    // bytes including its newline, size 21 keeps it whole and size 20 must cut inside it. In that
    // case, at most 4 bytes of room may go unused, since a UTF-8 character takes up to 4 bytes.
    if (size - 1 >= first_line)
        ASSERT_EQ(got.back(), '\n') << size;
    else
        ASSERT_GE(got.size() + 4, size - 1) << "cut further than a character boundary needs";
}

TEST(Dump, EverySizeIsCutCleanly) {
    Msg m;
    fill_rich(m.get());
    const std::string full = dump(m.get());
    // Size 0 is an error and is tested apart. Sizes up to full.size() still cut, because the
    // terminator needs a byte too; the last two sizes hold everything.
    for (size_t size = 1; size <= full.size() + 2; ++size) {
        expect_clean_cut(full, m.get(), size);
        // An ASSERT in the helper only leaves the helper, so the loop has to stop itself or it
        // would repeat the failure for each later size.
        if (HasFatalFailure()) return;
    }
}

TEST(Dump, MultiByteCharactersAreNeverSplit) {
    // A first line made of 3-byte characters, so that short buffers cut inside it.
    Msg m;
    std::string name;
    // 60 characters of 3 bytes make 180 bytes, more than the largest size tried below, 119, can
    // hold.
    for (int i = 0; i < 60; ++i) name += "€";
    solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, name.c_str()};
    ASSERT_EQ(solClient_msg_setDestination(m.get(), &d, sizeof d), SOLCLIENT_OK);
    const std::string full = dump(m.get());
    for (size_t size = 1; size < 120; ++size) {
        expect_clean_cut(full, m.get(), size);
        if (HasFatalFailure()) return;
    }
}

TEST(Dump, ManyPropertiesAndAMegabyteAttachmentAreCutCleanly) {
    Msg m;
    solClient_opaqueContainer_pt props = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &props, 64), SOLCLIENT_OK);
    for (int i = 0; i < 100; ++i) {
        const std::string k = "key-ü-" + std::to_string(i);
        // Values grow by one byte per property, so line lengths differ and line ends don't fall at
        // a regular spacing.
        const std::string v = "välue-" + std::string(static_cast<size_t>(i), 'x');
        ASSERT_EQ(solClient_container_addString(props, v.c_str(), k.c_str()), SOLCLIENT_OK);
    }
    std::vector<uint8_t> big(1 << 20);
    // The cast keeps the low 8 bits, so the pattern wraps: i = 37 gives 259, stored as 3. As 7 is
    // odd, each run of 256 bytes holds every byte value once.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(solClient_msg_setBinaryAttachment(m.get(), big.data(), static_cast<uint32_t>(big.size())), SOLCLIENT_OK);
    const std::string full = dump(m.get(), 1 << 22);
    EXPECT_TRUE(contains(full, "raw, 1048576 bytes")) << full.substr(full.size() - 200);
    EXPECT_LT(full.size(), size_t{64} << 10);  // a preview, not the whole attachment
    // full.size() is one byte short because of the terminator and still cuts; full.size() + 1 is
    // the smallest size that fits everything.
    for (size_t size : {size_t{1}, size_t{2}, size_t{10}, size_t{100}, size_t{1000}, size_t{4096}, full.size() / 2,
                        full.size(), full.size() + 1}) {
        expect_clean_cut(full, m.get(), size);
        if (HasFatalFailure()) return;
    }
    // Consecutive sizes move the cut point one byte at a time through a stretch of the text, which
    // the spread-out sizes above would skip.
    for (size_t size = 1000; size < 1400; ++size) expect_clean_cut(full, m.get(), size);
}

TEST(Dump, LongStringsAreShortened) {
    Msg m;
    solClient_opaqueContainer_pt props = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(m.get(), &props, 64), SOLCLIENT_OK);
    const std::string v(100000, 'v');
    ASSERT_EQ(solClient_container_addString(props, v.c_str(), "long"), SOLCLIENT_OK);
    const std::string text = dump(m.get());
    // The limit covers the whole dump, headers included, so the 100000-byte value has to be
    // shortened even though the buffer could hold it.
    EXPECT_LT(text.size(), 2000u);
    EXPECT_TRUE(contains(text, "more bytes")) << text;
}

}  // namespace
