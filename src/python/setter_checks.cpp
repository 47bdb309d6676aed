// setter_checks.cpp: see setter_checks.hpp.
#include "setter_checks.hpp"

#include <pybind11/pybind11.h>

void requireNoNul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw pybind11::value_error("embedded null character");
    }
}

void refuseValue(const char* what, const std::string& value) {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    throw pybind11::value_error(std::string(what) + " " + value + " refused by the client library: " +
                                (info != nullptr ? info->errorStr : "unknown error"));
}
