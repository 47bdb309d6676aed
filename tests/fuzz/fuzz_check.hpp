// fuzz_check.hpp: what the fuzz targets share: an invariant check that stops
// the run with a message (libFuzzer then keeps the input as a crash), and a
// strict UTF-8 test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Aborts when an invariant does not hold. Checks stay on in every build.
#define FUZZ_CHECK(condition, what)                                                                  \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "invariant failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, (what), \
                         #condition);                                                                \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

namespace fuzz {

// Strict UTF-8 (RFC 3629): shortest forms, no surrogates, at most U+10FFFF.
inline bool isUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    auto continuation = [&](size_t at, uint8_t lo = 0x80, uint8_t hi = 0xbf) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    while (i < n) {
        const uint8_t b = p[i];
        size_t length = 0;
        if (b < 0x80) {
            length = 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (b >= 0xe0 && b <= 0xef) {
            const uint8_t lo = b == 0xe0 ? 0xa0 : 0x80;
            const uint8_t hi = b == 0xed ? 0x9f : 0xbf;
            length = continuation(i + 1, lo, hi) && continuation(i + 2) ? 3 : 0;
        } else if (b >= 0xf0 && b <= 0xf4) {
            const uint8_t lo = b == 0xf0 ? 0x90 : 0x80;
            const uint8_t hi = b == 0xf4 ? 0x8f : 0xbf;
            length = continuation(i + 1, lo, hi) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace fuzz
