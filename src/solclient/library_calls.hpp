// library_calls.hpp: how the project's code calls the client library: a
// failed call reported with the library's text, and a buffer that the caller
// sized itself grown and tried again.
//
// Header-only over solclient.h, so that the core and the conversions, which
// may not include each other, share it. It is the callers' side of the
// interface: the library never includes it, and it stays when a site puts
// another build of the library in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "solclient.h"

// The largest length the interface counts (its lengths are 32-bit).
inline constexpr std::uint64_t maxLibraryLength = std::numeric_limits<std::uint32_t>::max();

// Why the calling thread's last library call failed: the error text, the one
// part of the error information that the interface promises. "unknown error"
// when the library gives none.
inline std::string lastErrorText() {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    if (info == nullptr) {
        return "unknown error";
    }
    const char* text = info->errorStr;
    return std::string(text, std::find(text, text + sizeof info->errorStr, '\0'));
}

// A failed library call: "<what was asked>: <library text>", and the call's
// return code. The text is read when it is made: make it right after the
// call, before any other library call (a close included).
class LibraryFailure : public std::runtime_error {
public:
    LibraryFailure(const std::string& what, solClient_returnCode_t rc)
        : std::runtime_error(what + ": " + lastErrorText()), rc(rc) {}

    solClient_returnCode_t code() const noexcept { return rc; }

private:
    solClient_returnCode_t rc;
};

// A library operation whose failure means it could not allocate (a message,
// a map handle): a std::bad_alloc (Python sees MemoryError) with "<what was
// asked>: <library text>". Its callers choose it by the operation, never by
// a sub-code.
class LibraryAllocationFailure : public std::bad_alloc {
public:
    explicit LibraryAllocationFailure(const std::string& what) : text(what + ": " + lastErrorText()) {}

    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

// Unless rc is success, throws Error("<what()>: <library text>"), by default
// a LibraryFailure with the code; what() is made only on failure. The
// sub-code is never read: the interface promises only the text.
template <typename Error = LibraryFailure, typename What>
void throwOnFailure(solClient_returnCode_t rc, What&& what) {
    if (rc == SOLCLIENT_OK) {
        return;
    }
    if constexpr (std::is_same_v<Error, LibraryFailure>) {
        throw LibraryFailure(what(), rc);
    } else {
        throw Error(std::string(what()) + ": " + lastErrorText());
    }
}

// A buffer the caller sizes itself holds an estimate: the interface reports
// no size needed, and a library may keep a share of a caller's buffer for
// itself. So a create or add refused in it is tried again in a buffer twice
// as large, whatever the library says why (the interface promises only the
// text). The bound is the size reached, not a count from the estimate: a
// first guess of a few bytes still grows to growFloor, and any guess to at
// least growFactor times itself.
inline constexpr std::uint64_t growFloor = std::uint64_t{1} << 20;
inline constexpr std::uint64_t growFactor = 128;

// The size past which growAndRetry gives up, for a first size firstSize.
constexpr std::uint64_t growLimit(std::uint64_t firstSize) {
    const std::uint64_t scaled = firstSize > maxLibraryLength / growFactor ? maxLibraryLength : firstSize * growFactor;
    return std::min(std::max(scaled, growFloor), maxLibraryLength);
}

// Returns attempt(size) for size = firstSize (within 1 and maxLibraryLength),
// run again with the size doubled while it throws LibraryFailure, until the
// size reached growLimit(firstSize). The last failure propagates as it was
// thrown. attempt releases what it built before it throws; other exceptions
// pass through at once.
template <typename Attempt>
decltype(auto) growAndRetry(std::uint64_t firstSize, Attempt&& attempt) {
    std::uint64_t size = std::clamp<std::uint64_t>(firstSize, 1, maxLibraryLength);
    const std::uint64_t limit = growLimit(size);
    for (;;) {
        try {
            return attempt(static_cast<std::size_t>(size));
        } catch (const LibraryFailure&) {
            if (size >= limit) {
                throw;
            }
        }
        size = std::min(size * 2, limit);
    }
}
