// strict.cpp: the run-time parts of the strict build (strict.hpp): the
// duplicate that getStringPtr returns, what creating a second user-property
// map does, the order of a walk, and closed handles kept out of reuse.
// Built only into the strict library (SOLCLIENT_STRICT), which tests load.
#include "strict.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// The setting named by variable: the value of the first name when unset.
template <typename Choice, std::size_t N>
Choice fromEnvironment(const char* variable, const std::pair<const char*, Choice> (&names)[N]) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return names[0].second;
    for (const auto& [name, choice] : names) {
        if (std::strcmp(value, name) == 0) return choice;
    }
    std::fprintf(stderr, "libsolclient (strict build): %s=%s is not a setting it knows\n", variable, value);
    std::abort();
}

}  // namespace

MapCreation mapCreation() {
    static const MapCreation chosen =
        fromEnvironment<MapCreation>("SOLCLIENT_STRICT_MAP_CREATION", {{"existing", MapCreation::Existing},
                                                                      {"replace", MapCreation::Replace},
                                                                      {"refuse", MapCreation::Refuse}});
    return chosen;
}

FieldOrder fieldOrder() {
    static const FieldOrder chosen = fromEnvironment<FieldOrder>(
        "SOLCLIENT_STRICT_FIELD_ORDER", {{"added", FieldOrder::Added}, {"reversed", FieldOrder::Reversed}});
    return chosen;
}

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
