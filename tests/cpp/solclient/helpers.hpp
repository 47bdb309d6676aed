// helpers.hpp: RAII owners and small utilities shared by the solclient tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_calls.hpp"
#include "solclient.h"
#include "solclient_testing.h"

namespace sctest {

// Owns a message handle.
class Msg {
public:
    Msg() { EXPECT_EQ(solClient_msg_alloc(&h_), SOLCLIENT_OK); }
    ~Msg() {
        if (h_ != nullptr) solClient_msg_free(&h_);
    }
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    solClient_opaqueMsg_pt get() const { return h_; }
    solClient_opaqueMsg_pt* addr() { return &h_; }

private:
    solClient_opaqueMsg_pt h_ = nullptr;
};

// Owns a container handle (top-level; closed on destruction).
using Cont = ContainerHandle;

// A map or stream built in its own buffer.
class Built {
public:
    Built(bool map, size_t size) : buf_(size) {
        auto rc = map ? solClient_container_createMap(c_.out(), buf_.data(), buf_.size())
                      : solClient_container_createStream(c_.out(), buf_.data(), buf_.size());
        EXPECT_EQ(rc, SOLCLIENT_OK);
    }
    solClient_opaqueContainer_pt get() const { return c_.get(); }
    std::vector<uint8_t> encoding() const {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(solClientTest_container_getEncoding(c_.get(), &p, &n), SOLCLIENT_OK);
        return std::vector<uint8_t>(p, p + n);
    }

private:
    std::vector<char> buf_;
    Cont c_;
};

// A destination record holding any 32-bit type value, in or out of range.
inline solClient_destination_t raw_dest(int32_t type, const char* name) {
    solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, name};
    std::memcpy(&d.destType, &type, sizeof type);
    return d;
}

inline int32_t last_sub() { return solClient_getLastErrorInfo()->subCode; }
inline std::string last_text() { return solClient_getLastErrorInfo()->errorStr; }

// Resets the calling thread's last error to a marker, to see whether a call set it.
inline void mark_error() {
    auto* e = solClient_getLastErrorInfo();
    e->subCode = -77;
    std::strcpy(e->errorStr, "marker");
}

// Two mapped pages, the second inaccessible: bytes placed to end at the
// boundary make any read one byte too far fault.
class GuardedBytes {
public:
    GuardedBytes() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<uint8_t*>(p);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~GuardedBytes() { munmap(base_, 2 * page_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    size_t page() const { return page_; }
    // A region of n bytes (n <= page) ending right at the guard page.
    uint8_t* tail(size_t n) { return base_ + page_ - n; }

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

// True when s is well-formed UTF-8.
inline bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        uint8_t b = p[i];
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Encoding builders that mirror the library's format, for hostile inputs.
struct Enc {
    std::vector<uint8_t> b;
    Enc& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Enc& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Enc& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Enc& raw(const void* p, size_t n) {
        auto* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    Enc& bytes(const std::vector<uint8_t>& v) { return raw(v.data(), v.size()); }
    Enc& name(const std::string& s) { return u16(uint16_t(s.size() + 1)).raw(s.data(), s.size()).u8(0); }
    Enc& str(const std::string& s) { return u8(SOLCLIENT_STRING).u32(uint32_t(s.size() + 1)).raw(s.data(), s.size()).u8(0); }
};

// A whole container: kind byte, total length, body.
inline std::vector<uint8_t> container(uint8_t kind, const std::vector<uint8_t>& body) {
    Enc e;
    e.u8(kind).u32(uint32_t(body.size() + 5)).bytes(body);
    return e.b;
}

}  // namespace sctest
