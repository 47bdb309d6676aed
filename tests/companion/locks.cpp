// locks.cpp: a message's lock held as native code holds it.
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
        [](PyEnvelo& msg, double seconds, std::optional<py::bytearray> held) {
            // The flag's byte, taken while the interpreter lock is held.
            char* flag = held && PyByteArray_GET_SIZE(held->ptr()) > 0 ? PyByteArray_AS_STRING(held->ptr()) : nullptr;
            // Native work on the raw handle: the message's lock, no interpreter lock.
            MessageLock::Hold hold(msg.messageLock());
            py::gil_scoped_release released;
            if (flag != nullptr) std::atomic_ref<char>(*flag).store(1);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        },
        py::arg("msg"), py::arg("seconds"), py::arg("held") = py::none(),
        "Holds the message's lock for that long, as native code would; sets held[0] to 1 once it holds it.");
    m.def(
        "hold_both",
        [](PyEnvelo& first, PyEnvelo& second) {
            MessageLock::Hold one(first.messageLock());
            MessageLock::Hold two(second.messageLock());
        },
        py::arg("first"), py::arg("second"), "Takes the first message's lock, then the second's.");
}
