// strict.cpp: the run-time parts of the strict build (strict.hpp): the
// duplicate that getStringPtr returns, what creating a second user-property
// map does, the order of a walk, how failures and text are reported, and
// closed handles kept out of reuse.
// Built only into the strict library (SOLCLIENT_STRICT), which tests load.
#include "strict.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

[[noreturn]] void refuseSetting(const char* name, const char* value, const char* expected) {
    std::fprintf(stderr, "libsolclient (strict build): %s=%s, expected %s\n", name, value, expected);
    std::abort();
}

std::size_t countSetting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value, &end, 10);
    if (*value == '\0' || *end != '\0' || n > (1ULL << 30)) refuseSetting(name, value, "a count");
    return static_cast<std::size_t>(n);
}

bool flagSetting(const char* name, const char* on) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    if (std::strcmp(value, on) == 0) return true;
    refuseSetting(name, value, on);
}

Reporting reportingFromEnvironment() {
    Reporting r;
    r.subCode = static_cast<int32_t>(countSetting("SOLCLIENT_STRICT_SUBCODE", SOLCLIENT_SUBCODE_OK));
    r.containerOverhead = countSetting("SOLCLIENT_STRICT_CONTAINER_OVERHEAD", 0);
    r.latin1 = flagSetting("SOLCLIENT_STRICT_TEXT", "latin1");
    r.clearErrorsOnSuccess = flagSetting("SOLCLIENT_STRICT_CLEAR_ERRORS", "1");
    return r;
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

const Reporting& reporting() {
    static const Reporting chosen = reportingFromEnvironment();
    return chosen;
}

void toLatin1(char* text, std::size_t size, bool quoted) noexcept {
    std::string out = quoted ? "\xab" : "";
    for (const char* p = text; *p != '\0';) {
        const auto c = static_cast<unsigned char>(*p);
        const auto next = static_cast<unsigned char>(p[1]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
        } else if ((c == 0xC2 || c == 0xC3) && (next & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
            p += 2;
        } else {
            out += '?';
            ++p;
            while ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
        }
    }
    if (quoted) out += "\xbb";
    const std::size_t n = std::min(out.size(), size - 1);
    std::memcpy(text, out.data(), n);
    text[n] = '\0';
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
