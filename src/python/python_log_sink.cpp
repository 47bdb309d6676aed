// python_log_sink.cpp: see python_log_sink.hpp.
#include "python_log_sink.hpp"

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace py = pybind11;

namespace {

int pythonLevel(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return 10;
        case spdlog::level::info: return 20;
        case spdlog::level::warn: return 30;
        case spdlog::level::err: return 40;
        default: return 50;
    }
}

// Each record goes to logging.getLogger("envelo").log(level, text), looked up
// per record: logging may be reconfigured at any time, and no Python object
// is kept past the interpreter's life. No mutex of its own: the interpreter
// lock serialises the records, and a second lock taken before it could
// deadlock against a thread that holds the interpreter lock.
class PythonLoggingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string text(msg.payload.data(), msg.payload.size());
        if (Py_IsInitialized() == 0) return;
        const InterpreterLockTaken taken;
        try {
            py::module_::import("logging").attr("getLogger")("envelo").attr("log")(pythonLevel(msg.level), text);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("envelo: passing a log record to Python's logging");
        }
    }
    void flush_() override {}
};

}  // namespace

void routeCoreLogToPython() {
    auto logger = std::make_shared<spdlog::logger>("envelo", std::make_shared<PythonLoggingSink>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}
