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
    const std::string text = std::string(what) + " " + value + " refused by the client library: " +
                             (info != nullptr ? info->errorStr : "unknown error");
    if (info != nullptr && info->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY) {
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        throw pybind11::error_already_set();
    }
    throw pybind11::value_error(text);
}
