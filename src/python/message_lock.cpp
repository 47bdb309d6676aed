// message_lock.cpp: a mutex that knows its owner, so that a re-entry from
// the owning thread is refused instead of waiting for itself.
#include "message_lock.hpp"

#include <stdexcept>

#include <pybind11/pybind11.h>

namespace py = pybind11;

MessageLock::Hold::Hold(MessageLock& lock) : lock(lock) {
    const std::thread::id me = std::this_thread::get_id();
    if (!lock.mutex.try_lock()) {
        if (lock.owner.load(std::memory_order_relaxed) == me) {
            throw std::runtime_error(
                "envelo.Envelo: the message is in use by this thread (touched again from a callback or finaliser)");
        }
        py::gil_scoped_release released;
        lock.mutex.lock();
    }
    lock.owner.store(me, std::memory_order_relaxed);
}

void MessageLock::release() noexcept {
    owner.store(std::thread::id(), std::memory_order_relaxed);
    mutex.unlock();
}
