// library_spy.cpp: the spy of core_test_support.hpp. Each entry point here
// has the name and signature of the library's; definitions in the executable
// take precedence over the shared library's, and the library's own is
// reached with dlsym(RTLD_NEXT).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "core_test_support.hpp"

namespace {

// Counts and records calls to a chosen set of client-library functions, makes some of them fail on
// request, and otherwise passes each call on to the library. A test arms failures through the
// functions in spy; a wrapper that uses one up returns SOLCLIENT_FAIL and sets forcedErrorPending,
// which makes solClient_getLastErrorInfo report forcedError instead of the library's own error.
// The state is shared by the whole executable and lasts until reset(), so a test that arms
// something must clear it before the next one runs.
spy::Record record;
int forcedAddFailures = 0;
int forcedCreateFailures = 0;
bool noErrorInformation = false;
bool refuseSecondMap = false;
// Last-error information reported while a forced failure is the last word.
bool forcedErrorPending = false;
solClient_errorInfo_t forcedError{};

// RTLD_NEXT searches the objects loaded after this one, so it finds the library's definition and
// not the wrapper of the same name here, which would call itself forever. A missing symbol aborts
// at once, since there is no function to forward to.
template <typename Fn>
Fn next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "library_spy: %s not found in the client library\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

namespace spy {

// Gives a reference to the live record, so its contents change with later calls and are emptied by
// reset(); copy what must outlast that.
const Record& seen() { return record; }

// The contents of forcedError stay as they are; with forcedErrorPending false they can't be
// reported.
void reset() {
    record = Record{};
    forcedAddFailures = 0;
    forcedCreateFailures = 0;
    forcedErrorPending = false;
    noErrorInformation = false;
    refuseSecondMap = false;
}

namespace {

// Only prepares the error; it is reported once a wrapper sets forcedErrorPending. There is one
// record for adds and creates, so the sub-code armed last is the one that either failure reports.
void forceError(int32_t subCode) {
    forcedError = solClient_errorInfo_t{};
    forcedError.subCode = subCode;
    std::snprintf(forcedError.errorStr, sizeof forcedError.errorStr, "forced by the test spy");
}

}  // namespace

// Counts down calls of solClient_container_addString alone. With n = 2 the next two are refused
// and the third reaches the library; a new call replaces what is left of the count.
void failNextAdds(int n, int32_t subCode) {
    forcedAddFailures = n;
    forceError(subCode);
}

// Applies to solClient_container_createMap, not to solClient_msg_createUserPropertyMap.
void failNextCreates(int n, int32_t subCode) {
    forcedCreateFailures = n;
    forceError(subCode);
}

void reportNoErrorInformation(bool none) { noErrorInformation = none; }

void refuseSecondUserPropertyMap(bool refuse) { refuseSecondMap = refuse; }

}  // namespace spy

extern "C" {

solClient_errorInfo_pt solClient_getLastErrorInfo(void) {
    static const auto real = next<solClient_errorInfo_pt (*)(void)>("solClient_getLastErrorInfo");
    // Checked first, so it hides a forced error as well as the library's own.
    if (noErrorInformation) {
        return nullptr;
    }
    return forcedErrorPending ? &forcedError : real();
}

solClient_returnCode_t solClient_msg_free(solClient_opaqueMsg_pt* msg_p) {
    static const auto real = next<solClient_returnCode_t (*)(solClient_opaqueMsg_pt*)>("solClient_msg_free");
    ++record.msgFree;
    // The handle is read before the real call, which receives its address and may change it. A
    // null argument is recorded as a null entry, keeping one entry per call.
    record.freedMessages.push_back(msg_p != nullptr ? *msg_p : nullptr);
    return real(msg_p);
}

solClient_returnCode_t solClient_container_closeMapStream(solClient_opaqueContainer_pt* container_p) {
    static const auto real =
        next<solClient_returnCode_t (*)(solClient_opaqueContainer_pt*)>("solClient_container_closeMapStream");
    ++record.closeMapStream;
    // A null argument is counted above but adds no entry here, so the count can exceed the list.
    if (container_p != nullptr) record.closedContainers.push_back(*container_p);
    forcedErrorPending = false;
    return real(container_p);
}

solClient_returnCode_t solClient_msg_setBinaryAttachment(solClient_opaqueMsg_pt msg_p, const void* buf_p,
                                                         uint32_t size) {
    static const auto real = next<solClient_returnCode_t (*)(solClient_opaqueMsg_pt, const void*, uint32_t)>(
        "solClient_msg_setBinaryAttachment");
    ++record.setBinaryAttachment;
    return real(msg_p, buf_p, size);
}

solClient_returnCode_t solClient_msg_setClassOfService(solClient_opaqueMsg_pt msg_p, uint32_t cos) {
    static const auto real =
        next<solClient_returnCode_t (*)(solClient_opaqueMsg_pt, uint32_t)>("solClient_msg_setClassOfService");
    ++record.setClassOfService;
    record.lastClassOfService = cos;
    return real(msg_p, cos);
}

solClient_returnCode_t solClient_container_createMap(solClient_opaqueContainer_pt* map_p, char* buf_p,
                                                     size_t size) {
    static const auto real = next<solClient_returnCode_t (*)(solClient_opaqueContainer_pt*, char*, size_t)>(
        "solClient_container_createMap");
    // Recorded before the decision to refuse, so the sizes of refused attempts show up too, as a
    // check of retries needs.
    record.createMapSizes.push_back(size);
    if (forcedCreateFailures > 0) {
        --forcedCreateFailures;
        forcedErrorPending = true;
        return SOLCLIENT_FAIL;
    }
    forcedErrorPending = false;
    return real(map_p, buf_p, size);
}

solClient_returnCode_t solClient_msg_createUserPropertyMap(solClient_opaqueMsg_pt msg_p,
                                                           solClient_opaqueContainer_pt* map_p, uint32_t size) {
    static const auto real =
        next<solClient_returnCode_t (*)(solClient_opaqueMsg_pt, solClient_opaqueContainer_pt*, uint32_t)>(
            "solClient_msg_createUserPropertyMap");
    record.userPropertyMapSizes.push_back(size);
    solClient_opaqueContainer_pt existing = nullptr;
    // The probe runs only when the refusal is on. It asks the library itself whether the message
    // already has a map, so the first map is still created.
    if (refuseSecondMap && solClient_msg_getUserPropertyMap(msg_p, &existing) == SOLCLIENT_OK) {
        spy::forceError(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
        forcedErrorPending = true;
        return SOLCLIENT_FAIL;
    }
    forcedErrorPending = false;
    return real(msg_p, map_p, size);
}

solClient_returnCode_t solClient_container_addString(solClient_opaqueContainer_pt container_p, const char* value,
                                                     const char* name) {
    static const auto real =
        next<solClient_returnCode_t (*)(solClient_opaqueContainer_pt, const char*, const char*)>(
            "solClient_container_addString");
    ++record.addString;
    if (forcedAddFailures > 0) {
        --forcedAddFailures;
        forcedErrorPending = true;
        return SOLCLIENT_FAIL;
    }
    forcedErrorPending = false;
    return real(container_p, value, name);
}

}  // extern "C"
