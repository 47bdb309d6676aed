// locks.cpp: a message's lock held as native code holds it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <pybind11/stl.h>

#include "companion.hpp"
#include "pyenvelo.hpp"

namespace py = pybind11;

void registerLocks(py::module_& m) {
    m.def(
        "hold_for",
        [](py::handle message, double seconds, std::optional<py::bytearray> held, int turns) {
            PyEnvelo& msg = messageArg(message, "hold_for");
            // The counter's byte, taken while the interpreter lock is held.
            char* count = held && PyByteArray_GET_SIZE(held->ptr()) > 0 ? PyByteArray_AS_STRING(held->ptr()) : nullptr;
            for (int turn = 1; turn <= turns; ++turn) {
                // Native work on the raw handle: the message's lock, no interpreter lock.
                MessageLock::Hold hold(msg.messageLock());
                py::gil_scoped_release released;
                if (count != nullptr) std::atomic_ref<char>(*count).store(static_cast<char>(std::min(turn, 127)));
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }
        },
        py::arg("msg"), py::arg("seconds"), py::arg("held") = py::none(), py::arg("turns") = 1,
        "Holds the message's lock for that long, as native code would, turns times in a row (taken again at "
        "once); sets held[0] to the number of turns taken so far (at most 127).");
    m.def(
        "hold_both",
        [](py::handle first, py::handle second) {
            MessageLock::Hold one(messageArg(first, "hold_both").messageLock());
            MessageLock::Hold two(messageArg(second, "hold_both").messageLock());
        },
        py::arg("first"), py::arg("second"), "Takes the first message's lock, then the second's.");
}
