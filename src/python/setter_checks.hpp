// setter_checks.hpp: what the Python-facing setters check before and after
// handing a value to the client library.
#pragma once

#include <string>
#include <string_view>

#include "solclient.h"

// ValueError "embedded null character" when text holds a NUL: the library
// takes names as C strings and would cut them there.
void requireNoNul(std::string_view text);

// ValueError "<what> <value> refused by the client library: <library text>"
// (MemoryError with that text when the library ran out of memory), reading
// the calling thread's last error: call it right after the refusing library
// call.
[[noreturn]] void refuseValue(const char* what, const std::string& value);

// refuseValue unless rc is success; describe() gives the value's text, made
// only on failure (setters run on hot paths).
template <typename Describe>
void requireAccepted(solClient_returnCode_t rc, const char* what, Describe&& describe) {
    if (rc != SOLCLIENT_OK) {
        refuseValue(what, describe());
    }
}
