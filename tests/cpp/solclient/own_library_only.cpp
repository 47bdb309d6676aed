// own_library_only.cpp: these units check our library's own choices where
// the interface leaves room (its codes, sub-codes, replace-on-add, buffer
// use, storage reuse), so against its strict build, which makes the other
// choice at each of those points, every one of them is skipped.
#include <memory>

#include <gtest/gtest.h>

#include "solclient_testing.h"

namespace {

// Skips each test as it starts: a skip recorded then keeps its body from
// running, and ctest reports the test as skipped, with the reason.
class OwnLibraryOnly : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        if (solClientTest_isStrict() != 0) {
            GTEST_SKIP() << "own library: the units of our client library check choices that its strict build "
                            "makes otherwise";
        }
    }
};

// gtest owns the listeners it is given.
const bool ownLibraryOnly = [] {
    testing::UnitTest::GetInstance()->listeners().Append(std::make_unique<OwnLibraryOnly>().release());
    return true;
}();

}  // namespace
