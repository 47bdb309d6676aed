// library_calls.hpp: the library's text in a failure, and grow-and-retry with
// a fake operation that the library refuses a given number of times.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "library_calls.hpp"

namespace {

// A real refusal by the library, leaving its text as the last error.
solClient_returnCode_t refusedCreate() {
    solClient_opaqueContainer_pt map = nullptr;
    return solClient_container_createMap(&map, nullptr, 64);
}

// Its text as the module shows it (a library may quote it, or use another
// encoding).
const std::string refusedCreateText = [] {
    refusedCreate();
    return lastErrorText();
}();

// An attempt that the library refuses `refusals` times (each a real library
// failure, so that the failure carries its text), then accepts; it records
// the sizes it was given.
struct FakeAttempt {
    int refusals = 0;
    std::vector<std::uint64_t> sizes;

    int operator()(std::size_t size) {
        sizes.push_back(size);
        if (static_cast<int>(sizes.size()) <= refusals) {
            throwOnFailure(refusedCreate(), [size] { return "attempt " + std::to_string(size); });
        }
        return static_cast<int>(sizes.size());
    }
};

// first, 2 first, 4 first, ...: count sizes.
std::vector<std::uint64_t> doublings(std::uint64_t first, int count) {
    std::vector<std::uint64_t> sizes;
    for (int i = 0; i < count; ++i) {
        sizes.push_back(first << i);
    }
    return sizes;
}

}  // namespace

TEST(coreLibraryCalls, LastErrorTextIsTheLibrarysText) {
    ASSERT_NE(refusedCreate(), SOLCLIENT_OK);
    EXPECT_NE(lastErrorText().find("null buffer for the map"), std::string::npos) << lastErrorText();
}

TEST(coreLibraryCalls, NoErrorInformationReadsAsUnknownError) {
    spy::reset();
    spy::reportNoErrorInformation(true);
    EXPECT_EQ(lastErrorText(), "unknown error");
    EXPECT_EQ(LibraryFailure("could not", SOLCLIENT_FAIL).what(), std::string("could not: unknown error"));
    spy::reset();
}

TEST(coreLibraryCalls, FailureCarriesWhatWasAskedTheTextAndTheCode) {
    ASSERT_NE(refusedCreate(), SOLCLIENT_OK);
    const LibraryFailure failure("could not create", SOLCLIENT_NOT_FOUND);
    // Read when made: a later failure does not change it.
    solClient_opaqueContainer_pt none = nullptr;
    ASSERT_NE(solClient_container_closeMapStream(&none), SOLCLIENT_OK);
    EXPECT_EQ(failure.what(), "could not create: " + refusedCreateText);
    EXPECT_EQ(failure.code(), SOLCLIENT_NOT_FOUND);
}

TEST(coreLibraryCalls, ThrowOnFailureThrowsTheTypeAskedForOnlyOnFailure) {
    int described = 0;
    auto what = [&] {
        ++described;
        return std::string("refused");
    };
    EXPECT_NO_THROW(throwOnFailure(SOLCLIENT_OK, what));
    EXPECT_NO_THROW(throwOnFailure<std::invalid_argument>(SOLCLIENT_OK, what));
    EXPECT_EQ(described, 0);

    const solClient_returnCode_t rc = refusedCreate();
    try {
        throwOnFailure(rc, what);
        FAIL() << "no LibraryFailure";
    } catch (const LibraryFailure& failure) {
        EXPECT_EQ(failure.what(), "refused: " + refusedCreateText);
        EXPECT_EQ(failure.code(), rc);
    }
    try {
        throwOnFailure<std::invalid_argument>(refusedCreate(), what);
        FAIL() << "no invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "refused: " + refusedCreateText);
    }
    EXPECT_EQ(described, 2);
}

// Refused fewer times than the bound: the buffer doubles each time, and the
// attempt's own result comes back.
class coreGrowAndRetry : public testing::TestWithParam<int> {};

TEST_P(coreGrowAndRetry, DoublesTheSizeUntilAnAttemptSucceeds) {
    FakeAttempt attempt{GetParam(), {}};
    EXPECT_EQ(growAndRetry(100, attempt), GetParam() + 1);
    EXPECT_EQ(attempt.sizes, doublings(100, GetParam() + 1));
}

INSTANTIATE_TEST_SUITE_P(core, coreGrowAndRetry, testing::Range(0, 8));

// The bound is the size reached: from a small guess as from a large one,
// the attempts go on to growFloor and to growFactor times the guess.
TEST(coreGrowAndRetryBound, GivesUpAtTheSizeLimitWithTheLastFailure) {
    for (const std::uint64_t first : {std::uint64_t{16}, std::uint64_t{100}, growFloor, growFloor * 3}) {
        const std::uint64_t limit = growLimit(first);
        EXPECT_GE(limit, growFloor);
        EXPECT_GE(limit, growFactor * first);
        FakeAttempt attempt{1 << 30, {}};
        try {
            growAndRetry(first, attempt);
            ADD_FAILURE() << "no LibraryFailure";
        } catch (const LibraryFailure& failure) {
            EXPECT_EQ(failure.what(), "attempt " + std::to_string(limit) + ": " + refusedCreateText);
        }
        std::vector<std::uint64_t> expected = doublings(first, 1);
        while (expected.back() * 2 < limit) {
            expected.push_back(expected.back() * 2);
        }
        expected.push_back(limit);
        EXPECT_EQ(attempt.sizes, expected) << first;
    }
}

// A library that keeps 2,048 bytes of each buffer still takes a guess of 16.
TEST(coreGrowAndRetryBound, ASmallGuessGrowsPastALargeKeptShare) {
    std::vector<std::uint64_t> sizes;
    const auto keepsTwoKiB = [&](std::size_t size) {
        sizes.push_back(size);
        if (size < 2048 + 16) {
            throwOnFailure(refusedCreate(), [] { return std::string("kept"); });
        }
        return size;
    };
    EXPECT_EQ(growAndRetry(16, keepsTwoKiB), 4096U);
}

TEST(coreGrowAndRetryBound, NeverAsksForMoreThanTheInterfaceCounts) {
    FakeAttempt attempt{1 << 30, {}};
    const std::uint64_t first = maxLibraryLength / 2 + 1;
    EXPECT_THROW(growAndRetry(first, attempt), LibraryFailure);
    EXPECT_EQ(attempt.sizes, (std::vector<std::uint64_t>{first, maxLibraryLength}));

    FakeAttempt beyond{1 << 30, {}};
    EXPECT_THROW(growAndRetry(maxLibraryLength * 4, beyond), LibraryFailure);
    EXPECT_EQ(beyond.sizes, std::vector<std::uint64_t>{maxLibraryLength});
}

TEST(coreGrowAndRetryBound, StartsFromOneByteAtLeast) {
    FakeAttempt attempt{2, {}};
    growAndRetry(0, attempt);
    EXPECT_EQ(attempt.sizes, (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(coreGrowAndRetryBound, OtherExceptionsPassAtOnce) {
    int attempts = 0;
    EXPECT_THROW(growAndRetry(16,
                              [&](std::size_t) {
                                  ++attempts;
                                  throw std::logic_error("not the library's");
                              }),
                 std::logic_error);
    EXPECT_EQ(attempts, 1);
}

// Library text is promised only NUL-terminated: what is not UTF-8 is shown
// escaped, byte by byte, and valid UTF-8 passes unchanged.
TEST(coreLibraryCalls, TextThatIsNotUtf8IsShownEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xab" "latin-1 caf\xe9" "\xbb", "\\xablatin-1 caf\\xe9\\xbb"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(shownLibraryText(text), shown) << text;
    }
}

// An error quotes a value whole up to maxQuotedBytes, else cut on a
// character boundary with the value's length.
TEST(coreLibraryCalls, QuotedValuesAreCutWithTheirLength) {
    EXPECT_EQ(quotedValue("abc"), "'abc'");
    EXPECT_EQ(quotedValue(std::string(maxQuotedBytes, 'x')), "'" + std::string(maxQuotedBytes, 'x') + "'");
    EXPECT_EQ(quotedValue(std::string(5000, 'x')), "'" + std::string(maxQuotedBytes, 'x') + "...' (5000 bytes)");
    // 79 bytes, then a 2-byte character across the cut: it is left out whole.
    const std::string accented = std::string(maxQuotedBytes - 1, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(quotedValue(accented), "'" + std::string(maxQuotedBytes - 1, 'x') + "...' (" +
                                         std::to_string(accented.size()) + " bytes)");
    EXPECT_EQ(shortenedText("'" + std::string(100, 'y') + "'"), "'" + std::string(maxQuotedBytes - 1, 'y') + "... (102 bytes)");
}
