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

// The word's low bits: the lock's state (free, held, held with threads
// perhaps sleeping on it, or handed over to those threads), and whether a
// waiter has waited long enough to be handed the lock at the next release.
constexpr std::uint32_t kHeld = 1;
constexpr std::uint32_t kContended = 2;
constexpr std::uint32_t kHandedOver = 3;
constexpr std::uint32_t kStateBits = 3;
constexpr std::uint32_t kStarving = 4;
constexpr std::uint32_t kFlags = 7;

// A waiter that has waited this long asks to be handed the lock: a holder
// that takes it again at once (a loop of exports) would otherwise win every
// release against a thread that must first be woken.
constexpr auto kStarvationThreshold = std::chrono::milliseconds(1);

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
// 0 on a wake-up, else errno (EAGAIN when the word had changed, EINTR for a
// signal, ETIMEDOUT when the interval passed).
int futexWait(std::atomic<std::uint32_t>& state, std::uint32_t expected) {
    if (syscall(SYS_futex, word(state), FUTEX_WAIT_PRIVATE, expected, &kSignalCheckInterval, nullptr, 0) == 0) {
        return 0;
    }
    return errno;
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
        Waiting waiting{std::chrono::steady_clock::now()};
        for (;;) {
            Wait result;
            {
                const InterpreterLockReleased released;
                result = waitFor(generation, waiting);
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
// takes the lock keeps it marked, as others may still sleep. As in Go's
// sync.Mutex, a waiter that has waited past kStarvationThreshold marks the
// word starving, and the next release hands the lock over to the sleepers
// instead of freeing it: only a thread that has slept on it may take it then.
MessageLock::Wait MessageLock::waitFor(std::uint32_t generation, Waiting& waiting) noexcept {
    for (;;) {
        std::uint32_t seen = state.load();
        if (seen == 0) {
            if (state.compare_exchange_strong(seen, generation | kContended)) return Wait::Acquired;
            continue;
        }
        if ((seen & ~kFlags) != generation) return Wait::LostToFork;
        const std::uint32_t base = seen & ~kFlags;
        const bool starving = std::chrono::steady_clock::now() - waiting.since > kStarvationThreshold;
        std::uint32_t expected = seen;
        if ((seen & kStateBits) == kHandedOver) {
            // A newcomer (the releasing thread itself, say) sleeps first.
            if (waiting.slept || starving) {
                if (state.compare_exchange_strong(seen, base | kContended)) return Wait::Acquired;
                continue;
            }
        } else {
            expected = base | kContended | (starving ? kStarving : (seen & kStarving));
            if (expected != seen && !state.compare_exchange_strong(seen, expected)) continue;
        }
        const int error = futexWait(state, expected);
        if (error == EAGAIN) continue;
        waiting.slept = true;
        if (error == EINTR || error == ETIMEDOUT) return Wait::Interrupted;
    }
}

bool MessageLock::release() noexcept {
    if (heldLock != this) return false;
    heldLock = nullptr;
    const std::uint32_t seen = state.load(std::memory_order_relaxed);
    if ((seen & kStarving) == 0) {
        // A waiter that turns starving meanwhile has marked the word
        // contended first: it is woken, and may take the lock as before.
        if ((state.exchange(0) & kStateBits) == kContended) futexWakeOne(state);
    } else {
        state.store((seen & ~kFlags) | kHandedOver);
        futexWakeOne(state);
    }
    return true;
}

bool MessageLock::heldByThisThread() const noexcept { return heldLock == this; }
