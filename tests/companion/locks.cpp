// locks.cpp: a message's lock held as native code holds it.
#include <chrono>
#include <thread>

#include "companion.hpp"
#include "pyenvelo.hpp"

namespace py = pybind11;

void registerLocks(py::module_& m) {
    m.def(
        "hold_for",
        [](PyEnvelo& msg, double seconds) {
            // Native work on the raw handle: the message's lock, no interpreter lock.
            MessageLock::Hold hold(msg.messageLock());
            py::gil_scoped_release released;
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        },
        py::arg("msg"), py::arg("seconds"), "Holds the message's lock for that long, as native code would.");
    m.def(
        "hold_both",
        [](PyEnvelo& first, PyEnvelo& second) {
            MessageLock::Hold one(first.messageLock());
            MessageLock::Hold two(second.messageLock());
        },
        py::arg("first"), py::arg("second"), "Takes the first message's lock, then the second's.");
}
