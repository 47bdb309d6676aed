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
// unless rc is success. Reads the calling thread's last error, so call it
// right after the refusing library call.
void requireAccepted(solClient_returnCode_t rc, const char* what, const std::string& value);
