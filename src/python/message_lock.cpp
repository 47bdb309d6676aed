// message_lock.cpp: a futex lock that knows which thread holds it and in
// which fork generation it was taken.
#include "message_lock.hpp"

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"

namespace py = pybind11;

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit integer");

constexpr std::uint32_t kHeld = 1;
constexpr std::uint32_t kContended = 2;
constexpr std::uint32_t kFlags = 3;

// The process's fork generation, in the word's layout (shifted past the
// flags); a child made by fork starts a new one.
std::atomic<std::uint32_t> forkGeneration{0};
// The one message lock this thread holds, if any. Read on every property
// access, so in static TLS (initial-exec): a load, where the module's
// default would call __tls_get_addr; one pointer of the space the loader
// keeps for modules loaded later.
thread_local MessageLock* heldLock __attribute__((tls_model("initial-exec"))) = nullptr;

std::uint32_t* word(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

// How long a wait sleeps before it looks for signals again. A signal the
// kernel gave to another thread, or that came just before the sleep, does not
// wake the sleep; its handler still runs within this time.
constexpr timespec kSignalCheckInterval{0, 50'000'000};  // 50 ms

// Sleeps while the word still holds expected, at most kSignalCheckInterval.
// 0 on a wake-up (or when the word had changed), else errno (EINTR for a
// signal, ETIMEDOUT when the interval passed).
int futexWait(std::atomic<std::uint32_t>& state, std::uint32_t expected) {
    if (syscall(SYS_futex, word(state), FUTEX_WAIT_PRIVATE, expected, &kSignalCheckInterval, nullptr, 0) == 0) {
        return 0;
    }
    return errno == EAGAIN ? 0 : errno;
}

void futexWakeOne(std::atomic<std::uint32_t>& state) {
    syscall(SYS_futex, word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// Runs in a fork's child, on the forking thread (the only one the child has).
void MessageLock::afterForkInChild() noexcept {
    forkGeneration.store(forkGeneration.load() + (kFlags + 1));
    if (heldLock != nullptr) heldLock->state.store(forkGeneration.load() | kHeld);
}

void MessageLock::acquire() {
    if (heldLock != nullptr) {
        throw std::runtime_error(
            heldLock == this
                ? "envelo.Envelo: the message is in use by this thread (touched again from a callback or finaliser)"
                : "envelo.Envelo: this thread already holds another message; a thread may hold one at a time");
    }
    static const int forkHandler = pthread_atfork(nullptr, nullptr, &MessageLock::afterForkInChild);
    (void)forkHandler;
    const std::uint32_t generation = forkGeneration.load();
    std::uint32_t free = 0;
    if (!state.compare_exchange_strong(free, generation | kHeld)) {
        // Once a thread has waited it takes the lock only through waitFor,
        // which marks it contended: others may sleep on it too.
        for (;;) {
            Wait result;
            {
                const InterpreterLockReleased released;
                result = waitFor(generation);
            }
            if (result == Wait::Acquired) break;
            if (result == Wait::LostToFork) {
                throw std::runtime_error(
                    "envelo.Envelo: the message was in use by another thread when this process was forked; "
                    "it can never be released in this process");
            }
            // A signal, or the interval passed: pending handlers run here (on
            // the main thread), and may end the wait.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    heldLock = this;
}

// The classic three-state futex mutex: a waiter marks the word contended
// before it sleeps, so the holder's release knows to wake one; a waiter that
// takes the lock keeps it marked, as others may still sleep.
MessageLock::Wait MessageLock::waitFor(std::uint32_t generation) noexcept {
    for (;;) {
        std::uint32_t seen = state.load();
        if (seen == 0) {
            if (state.compare_exchange_strong(seen, generation | kContended)) return Wait::Acquired;
            continue;
        }
        if ((seen & ~kFlags) != generation) return Wait::LostToFork;
        if ((seen & kFlags) == kHeld && !state.compare_exchange_strong(seen, (seen & ~kFlags) | kContended)) {
            continue;
        }
        const int error = futexWait(state, (seen & ~kFlags) | kContended);
        if (error == EINTR || error == ETIMEDOUT) return Wait::Interrupted;
    }
}

bool MessageLock::release() noexcept {
    if (heldLock != this) return false;
    heldLock = nullptr;
    if ((state.exchange(0) & kFlags) == kContended) futexWakeOne(state);
    return true;
}

bool MessageLock::heldByThisThread() const noexcept { return heldLock == this; }
