// own_library_only.cpp: these units check our library's own choices where
// the interface leaves room (its codes, sub-codes, replace-on-add, buffer
// use, storage reuse), so against its strict build, which makes the other
// choice at each of those points, every one of them is skipped.
#include <memory>

#include <gtest/gtest.h>

#include "solclient_testing.h"

namespace {

class OwnLibraryOnly : public testing::Environment {
public:
    void SetUp() override {
        if (solClientTest_isStrict() != 0) {
            GTEST_SKIP() << "own library: the units of our client library check choices that its strict build "
                            "makes otherwise";
        }
    }
};

// gtest owns the environments it is given.
testing::Environment* const ownLibraryOnly =
    testing::AddGlobalTestEnvironment(std::make_unique<OwnLibraryOnly>().release());

}  // namespace
