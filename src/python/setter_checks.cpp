// setter_checks.cpp: see setter_checks.hpp.
#include "setter_checks.hpp"

// The search covers the view's whole length; empty text passes.
void requireNoNul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw pybind11::value_error("embedded null character");
    }
}
