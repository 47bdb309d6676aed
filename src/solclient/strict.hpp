// strict.hpp: the switch points of the strict build of the library
// (ENVELO_SOLCLIENT_STRICT, for tests only).
//
// Where the interface (solclient.h) leaves an implementation room, the
// ordinary build takes the lenient choice and the strict build the harshest
// one, so that a caller relying on more than the interface promises fails
// under the tests (and under the sanitizers) instead of at a site that runs
// another implementation. Each choice is made here, once; the library's
// sources only ask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "solclient.h"

namespace solclient::strict {

#ifdef SOLCLIENT_STRICT
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

// Every failure returns this one code: the interface promises only that a
// failure is neither 0 nor SOLCLIENT_NOT_FOUND.
inline constexpr solClient_returnCode_t kFailureCode = kEnabled ? 7 : SOLCLIENT_FAIL;

// The end of a container's fields: the interface promises only a code other
// than 0 there.
inline constexpr solClient_returnCode_t kEndOfFieldsCode = kEnabled ? 1 : SOLCLIENT_EOS;

// The code a caller sees for the code an entry point's body returned.
constexpr solClient_returnCode_t publicCode(solClient_returnCode_t rc) {
    if (rc == SOLCLIENT_FAIL) return kFailureCode;
    if (rc == SOLCLIENT_EOS) return kEndOfFieldsCode;
    return rc;
}

// How failures and text are reported, chosen at run time from the
// environment (the interface promises only NUL-terminated error text):
//   SOLCLIENT_STRICT_SUBCODE=n            every failure reports sub-code n (0 when unset)
//   SOLCLIENT_STRICT_CONTAINER_OVERHEAD=n a container needs n more bytes of its caller buffer
//   SOLCLIENT_STRICT_TEXT=latin1          error and dump text in Latin-1
//   SOLCLIENT_STRICT_CLEAR_ERRORS=1       a successful call clears the error record
// A value it cannot read stops the process with a message on stderr.
struct Reporting {
    int32_t subCode = SOLCLIENT_SUBCODE_OK;
    std::size_t containerOverhead = 0;
    bool latin1 = false;
    bool clearErrorsOnSuccess = false;
};
#ifdef SOLCLIENT_STRICT
const Reporting& reporting();
// Rewrites the NUL-terminated UTF-8 text in place as Latin-1 ('?' for what
// Latin-1 lacks); quoted, between guillemets, within size bytes.
void toLatin1(char* text, std::size_t size, bool quoted) noexcept;
#else
inline const Reporting& reporting() {
    static constexpr Reporting lenient{};
    return lenient;
}
inline void toLatin1(char* /*text*/, std::size_t /*size*/, bool /*quoted*/) noexcept {}
#endif

// The sub-code recorded with a failure.
inline int32_t reportedSubCode(solClient_subCode_t sub) { return kEnabled ? reporting().subCode : sub; }

// Bytes at the start of every caller buffer that the library keeps for
// itself (filled with kKeptBytePattern): the encoding starts after them, so
// a buffer sized exactly for its fields is too small.
inline constexpr std::size_t kCallerBufferShare = kEnabled ? 512 : 0;
inline constexpr unsigned char kKeptBytePattern = 0xA5;

// An add under a name that the user-property map already holds appends a
// second field instead of replacing the first.
inline constexpr bool kAddsAppendDuplicates = kEnabled;

// Every change to a message moves all the storage that pointers handed out
// may point into (headers, attachment, user-property map) and frees the
// nested handles read from its user-property map.
inline constexpr bool kMoveStorageOnChange = kEnabled;

// Which of several fields of one name getStringPtr returns.
enum class Duplicate { First, Last };

// What createUserPropertyMap does for a message that has a map already:
// hands out that map, puts a new, empty one in its place, or refuses.
enum class MapCreation { Existing, Replace, Refuse };
// The order in which getNextField delivers the fields of a message's
// user-property map.
enum class FieldOrder { Added, Reversed };

#ifdef SOLCLIENT_STRICT
// Chosen at run time by SOLCLIENT_STRICT_MAP_CREATION=existing|replace|refuse
// and SOLCLIENT_STRICT_FIELD_ORDER=added|reversed (the first of each when
// unset); any other value stops the process with a message on stderr.
MapCreation mapCreation();
FieldOrder fieldOrder();
// Chosen at run time by SOLCLIENT_STRICT_DUPLICATES=first|last (last when
// unset); any other value stops the process with a message on stderr.
Duplicate duplicateRead();
// Gives a closed or freed handle's memory up for good: its address is never
// handed out again, and the memory stays poisoned for AddressSanitizer.
void retireHandle(void* memory, std::size_t size) noexcept;
#else
constexpr MapCreation mapCreation() { return MapCreation::Existing; }
constexpr FieldOrder fieldOrder() { return FieldOrder::Added; }
constexpr Duplicate duplicateRead() { return Duplicate::Last; }
// Unsized: clang before 19 declares the sized form only with -fsized-deallocation.
inline void retireHandle(void* memory, std::size_t /*size*/) noexcept { ::operator delete(memory); }
#endif

}  // namespace solclient::strict
