// diagnostics.cpp: the conversions' diagnostic lines, collected per thread
// and logged to Python's logging once no message is held.
#include <string>
#include <utility>
#include <vector>

#include "interpreter_lock.hpp"
#include "map2dict_internal.hpp"

namespace py = pybind11;

namespace {

constexpr std::size_t kMaxLines = 4096;

struct Collected {
    std::vector<std::string> lines;
    std::size_t leftOut = 0;
};

thread_local Collected collected;

}  // namespace

void addConversionDiagnostic(std::string line) {
    if (collected.lines.size() < kMaxLines) {
        collected.lines.push_back(std::move(line));
    } else {
        ++collected.leftOut;
    }
}

void logConversionDiagnostics() {
    if (collected.lines.empty()) return;
    Collected lines = std::exchange(collected, {});
    const py::object logger = py::module_::import("logging").attr("getLogger")("envelo");
    for (const std::string& line : lines.lines) logger.attr("warning")("%s", line);
    if (lines.leftOut != 0) {
        logger.attr("warning")("%d more diagnostic lines of the conversions left out", lines.leftOut);
    }
}

LoggedDiagnostics::~LoggedDiagnostics() {
    if (collected.lines.empty()) return;  // most calls: nothing to log, nothing to set aside
    // No thread state: CPython is ending this thread at exit, unwinding it.
    if (PyThreadState_GetUnchecked() == nullptr) return;
    const py::error_scope pending;
    try {
        // Python's logging runs Python code: CPython may end this thread there at exit.
        parkedIfEndedAtExit(logConversionDiagnostics);
    } catch (const py::error_already_set&) {
    } catch (const std::exception&) {
    }
}
