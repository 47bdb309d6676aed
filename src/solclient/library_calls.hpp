// library_calls.hpp: how the project's code calls the client library: a
// failed call reported with the library's text, a buffer that the caller
// sized itself grown and tried again, and a container handle's owner.
//
// Header-only over solclient.h, so that the core and the conversions, which
// may not include each other, share it. It is the callers' side of the
// interface: the library never includes it, and it stays when a site puts
// another build of the library in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "solclient.h"

// The largest length the interface counts (its lengths are 32-bit).
inline constexpr std::uint64_t maxLibraryLength = std::numeric_limits<std::uint32_t>::max();

// The length of the UTF-8 sequence that starts text (left bytes long), or 0
// when none starts there (a stray, overlong, surrogate or cut sequence).
inline std::size_t utf8SequenceAt(const unsigned char* text, std::size_t left) {
    const unsigned char c = text[0];
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < n || text[1] < low || text[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Whether text holds a NUL, which the library's C strings would end at: a
// plain loop for the short names of most maps, where a call costs more.
inline bool holdsNul(const char* text, std::size_t size) {
    if (size > 32) return std::memchr(text, 0, size) != nullptr;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == '\0') return true;
    }
    return false;
}

// Library text as the module shows it: the interface promises only that it
// is NUL-terminated, so each byte that is not part of valid UTF-8 is shown
// as \xNN (and a backslash as itself), never passed on to fail a decode.
inline std::string shownLibraryText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceAt(bytes + i, text.size() - i);
        if (n == 0) {
            constexpr char hex[] = "0123456789abcdef";
            shown += {'\\', 'x', hex[bytes[i] >> 4], hex[bytes[i] & 0x0F]};
            ++i;
        } else {
            shown.append(text.data() + i, n);
            i += n;
        }
    }
    return shown;
}

// How much of a caller's or a body's value an error message quotes.
inline constexpr std::size_t maxQuotedBytes = 80;

// A value as an error message quotes it: 'value', or, when it is longer than
// maxQuotedBytes, its first whole characters up to that many bytes and its
// length: 'xxx...' (5085 bytes). A message never grows with the value.
inline std::string quotedValue(std::string_view value) {
    if (value.size() <= maxQuotedBytes) return "'" + std::string(value) + "'";
    std::size_t end = maxQuotedBytes;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    return "'" + std::string(value.substr(0, end)) + "...' (" + std::to_string(value.size()) + " bytes)";
}

// Text that quotes a value itself (a Python repr), cut as quotedValue cuts.
inline std::string shortenedText(std::string_view text) {
    if (text.size() <= maxQuotedBytes) return std::string(text);
    std::size_t end = maxQuotedBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Why the calling thread's last library call failed: the error text, the one
// part of the error information that the interface promises, shown as
// shownLibraryText does. "unknown error" when the library gives none.
inline std::string lastErrorText() {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    if (info == nullptr) {
        return "unknown error";
    }
    const char* text = info->errorStr;
    const char* end = std::find(text, text + sizeof info->errorStr, '\0');
    return shownLibraryText(std::string_view(text, static_cast<std::size_t>(end - text)));
}

// Owns a container handle: closed with solClient_container_closeMapStream
// when the owner goes or takes another, on every exit. Declare it after the
// memory a container lives in, so that it is closed before that memory goes.
class ContainerHandle {
public:
    ContainerHandle() = default;
    explicit ContainerHandle(solClient_opaqueContainer_pt handle) noexcept : handle(handle) {}
    ~ContainerHandle() { reset(); }
    ContainerHandle(ContainerHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ContainerHandle& operator=(ContainerHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
    ContainerHandle(const ContainerHandle&) = delete;
    ContainerHandle& operator=(const ContainerHandle&) = delete;

    solClient_opaqueContainer_pt get() const noexcept { return handle; }
    explicit operator bool() const noexcept { return handle != nullptr; }

    // Where a library call that opens a container puts its handle (any
    // handle held is closed first). A failed call leaves the owner empty:
    // the interface promises nothing of the out-pointer then.
    template <typename Open>
    solClient_returnCode_t open(Open&& call) {
        reset();
        const solClient_returnCode_t rc = call(&handle);
        if (rc != SOLCLIENT_OK) {
            handle = nullptr;
        }
        return rc;
    }
    // The handle's address for a call that opens a container into it; the
    // owner must hold none.
    solClient_opaqueContainer_pt* out() noexcept { return &handle; }

    void reset() noexcept {
        if (handle != nullptr) {
            solClient_container_closeMapStream(&handle);
            handle = nullptr;
        }
    }

private:
    solClient_opaqueContainer_pt handle = nullptr;
};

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

// Rewinds a container for a walk; LibraryFailure when the library cannot,
// so that a walk never starts somewhere else and reads as fewer fields.
inline void rewindForWalk(solClient_opaqueContainer_pt container) {
    throwOnFailure(solClient_container_rewind(container), [] { return "could not read a container from its start"; });
}

// The next field of a walk, false at its end. The interface gives the end
// and a failure no code of their own, and a failure leaves the position
// where it was: a refusal is asked once more, so that a failed read does
// not end the walk early; at the real end the second answer is the end too.
inline bool nextField(solClient_opaqueContainer_pt container, solClient_field_t* field, const char** name) {
    return solClient_container_getNextField(container, field, sizeof *field, name) == SOLCLIENT_OK ||
           solClient_container_getNextField(container, field, sizeof *field, name) == SOLCLIENT_OK;
}
