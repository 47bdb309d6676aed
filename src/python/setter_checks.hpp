// setter_checks.hpp: what the Python-facing setters check before and after
// handing a value to the client library.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "library_calls.hpp"

// ValueError "embedded null character" when text holds a NUL: the library
// takes names as C strings and would cut them there.
void requireNoNul(std::string_view text);

// ValueError "<what> <value> refused by the client library: <library text>"
// unless rc is success: call it right after the library call that returned
// rc. describe() gives the value's text, made only on failure (setters run
// on hot paths).
template <typename Describe>
void requireAccepted(solClient_returnCode_t rc, const char* what, Describe&& describe) {
    throwOnFailure<pybind11::value_error>(
        rc, [&] { return std::string(what) + " " + describe() + " refused by the client library"; });
}
