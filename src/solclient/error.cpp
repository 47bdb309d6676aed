// error.cpp: the per-thread last-error record and handle lookup.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.hpp"

namespace solclient {
namespace {

// solClient_getLastErrorInfo hands out this object's address, so a caller's pointer shows whatever
// the thread records next, not a snapshot.
thread_local solClient_errorInfo_t t_last_error{};  // the calling thread's last failure

// The caller owns ap and must pair va_start with va_end around this call.
void record(solClient_subCode_t sub, const char* fmt, va_list ap) {
    t_last_error.subCode = strict::reportedSubCode(sub);
    t_last_error.responseCode = 0;
    // A message longer than errorStr is cut and still NUL-terminated.
    std::vsnprintf(t_last_error.errorStr, sizeof t_last_error.errorStr, fmt, ap);
    if (strict::reporting().latin1) strict::toLatin1(t_last_error.errorStr, sizeof t_last_error.errorStr, false);
}

}  // namespace

solClient_returnCode_t fail(solClient_subCode_t sub, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(sub, fmt, ap);
    va_end(ap);
    return SOLCLIENT_FAIL;
}

solClient_returnCode_t not_found(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(SOLCLIENT_SUBCODE_NOT_FOUND, fmt, ap);
    va_end(ap);
    return SOLCLIENT_NOT_FOUND;
}

// Overwrites the record in place, so pointers already handed out stay valid and read as empty.
void clear_last_error() noexcept { t_last_error = solClient_errorInfo_t{}; }

Message* as_message(void* handle) {
    if (handle == nullptr) {
        fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null message handle");
        return nullptr;
    }
    auto* h = static_cast<Handle*>(handle);
    // Reads through the pointer, so a non-null handle must point at readable memory; the magic is
    // what makes the downcast below correct.
    if (h->magic != kMessageMagic) {
        fail(SOLCLIENT_SUBCODE_INVALID_HANDLE, "%s",
             h->magic == kContainerMagic ? "handle is a container, not a message" : "invalid message handle");
        return nullptr;
    }
    return static_cast<Message*>(h);
}

// The failure path of as_container: it returns null in every case, and role appears only in the
// null-handle text.
Container* not_a_container(void* handle, const char* role) {
    if (handle == nullptr) {
        fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null %s handle", role);
        return nullptr;
    }
    const auto* h = static_cast<const Handle*>(handle);
    fail(SOLCLIENT_SUBCODE_INVALID_HANDLE, "%s",
         h->magic == kMessageMagic ? "handle is a message, not a container" : "invalid container handle");
    return nullptr;
}

}  // namespace solclient

extern "C" solClient_errorInfo_pt solClient_getLastErrorInfo(void) { return &solclient::t_last_error; }
