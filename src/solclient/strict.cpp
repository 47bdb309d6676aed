// strict.cpp: the run-time parts of the strict build (strict.hpp): the
// duplicate that getStringPtr returns, and closed handles kept out of reuse.
// Built only into the strict library (SOLCLIENT_STRICT), which tests load.
#include "strict.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define SOLCLIENT_STRICT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOLCLIENT_STRICT_ASAN 1
#endif
#endif

#ifdef SOLCLIENT_STRICT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace solclient::strict {
namespace {

Duplicate duplicatesFromEnvironment() {
    const char* mode = std::getenv("SOLCLIENT_STRICT_DUPLICATES");
    if (mode == nullptr || std::strcmp(mode, "last") == 0) return Duplicate::Last;
    if (std::strcmp(mode, "first") == 0) return Duplicate::First;
    std::fprintf(stderr, "libsolclient (strict build): SOLCLIENT_STRICT_DUPLICATES=%s, expected first or last\n",
                 mode);
    std::abort();
}

}  // namespace

Duplicate duplicateRead() {
    static const Duplicate chosen = duplicatesFromEnvironment();
    return chosen;
}

// The memory is never released: a little per handle, for addresses that are
// never reused. Under AddressSanitizer any access to it is reported, and the
// leak check leaves it out.
void retireHandle(void* memory, std::size_t size) noexcept {
#ifdef SOLCLIENT_STRICT_ASAN
    ASAN_POISON_MEMORY_REGION(memory, size);
    __lsan_ignore_object(memory);
#else
    (void)memory;
    (void)size;
#endif
}

}  // namespace solclient::strict
