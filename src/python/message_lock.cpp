// message_lock.cpp: a futex lock that knows its owner, so that a re-entry
// from the owning thread is refused instead of waiting for itself.
#include "message_lock.hpp"

#include <stdexcept>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit integer");

std::uint32_t* word(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

// Sleeps while the word still holds expected (returns at once otherwise, or
// on a wake-up or a signal: the caller looks again).
void futexWait(std::atomic<std::uint32_t>& state, std::uint32_t expected) {
    syscall(SYS_futex, word(state), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<std::uint32_t>& state) {
    syscall(SYS_futex, word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

MessageLock::Hold::Hold(MessageLock& lock) : lock(lock) {
    const std::thread::id me = std::this_thread::get_id();
    if (!lock.tryAcquire()) {
        if (lock.owner.load(std::memory_order_relaxed) == me) {
            throw std::runtime_error(
                "envelo.Envelo: the message is in use by this thread (touched again from a callback or finaliser)");
        }
        py::gil_scoped_release released;
        lock.acquireBlocking();
    }
    lock.owner.store(me, std::memory_order_relaxed);
}

bool MessageLock::tryAcquire() noexcept {
    std::uint32_t expected = 0;
    return state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// The classic three-state futex mutex: a waiter marks the word 2 before it
// sleeps, so the holder's release knows to wake one.
void MessageLock::acquireBlocking() noexcept {
    std::uint32_t seen = 0;
    if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
    }
    if (seen != 2) {
        seen = state.exchange(2, std::memory_order_acquire);
    }
    while (seen != 0) {
        futexWait(state, 2);
        seen = state.exchange(2, std::memory_order_acquire);
    }
}

void MessageLock::release() noexcept {
    owner.store(std::thread::id(), std::memory_order_relaxed);
    if (state.exchange(0, std::memory_order_release) == 2) {
        futexWakeOne(state);
    }
}
