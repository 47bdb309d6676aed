// message_lock.hpp: the lock that guards one PyEnvelo's message.
//
// The rules that keep threads from deadlocking over messages:
// - No Python code runs while a message's lock is held. Serialisers and
//   imports run before it is taken, decoders after it is released, on copies.
//   (Building dicts and lists from a map's records does run under it: on
//   CPython 3.13 that calls no Python code, since collections, signal
//   handlers and pending calls wait for the next bytecode boundary.)
// - A thread holds at most one message's lock. Taking a second one, or the
//   same one again (a callback or finaliser run on the holding thread),
//   raises RuntimeError instead of waiting.
// - A thread waits for a busy message with the interpreter lock given up.
//   The order is always message lock, then interpreter lock.
// - A signal ends a main-thread wait when its handler raises (KeyboardInterrupt
//   for Ctrl-C), as it ends a wait for a threading.Lock; also when the kernel
//   gave it to another thread: a wait looks for pending handlers every 50 ms.
// - In a child made by fork, a message that another thread of the parent
//   held at the fork can never be released: touching it raises RuntimeError.
//   A lock the forking thread itself held stays held by it in the child.
// - At interpreter exit, a waiting thread that CPython ends is parked where
//   it stands (interpreter_lock.hpp): no destructor of ours runs on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class MessageLock {
public:
    MessageLock() = default;
    // A moved PyEnvelo gets a fresh, free lock; moving one that is in use is
    // the caller's error, as moving any object another thread is using.
    MessageLock(MessageLock&&) noexcept {}
    MessageLock(const MessageLock&) = delete;
    MessageLock& operator=(const MessageLock&) = delete;
    MessageLock& operator=(MessageLock&&) = delete;

    // Takes the lock, waiting for it as the rules above say. Call with the
    // interpreter lock held. Throws std::runtime_error for a second lock or a
    // re-entry, for a lock lost to a fork, and pybind11::error_already_set
    // when a signal handler raised during the wait.
    void acquire();
    // Lets the lock go; false (and nothing changes) when this thread does
    // not hold it.
    bool release() noexcept;
    // Whether this thread holds this lock.
    bool heldByThisThread() const noexcept;

    // Holds the lock for a scope.
    class Hold {
    public:
        explicit Hold(MessageLock& lock) : lock(lock) { lock.acquire(); }
        ~Hold() { lock.release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        MessageLock& lock;
    };

private:
    enum class Wait { Acquired, Interrupted, LostToFork };
    // One thread's wait, across its wake-ups: when it began, and whether the
    // thread has slept on the lock yet.
    struct Waiting {
        std::chrono::steady_clock::time_point since;
        bool slept = false;
    };
    // Waits in the kernel until the lock is taken (marked as perhaps
    // contended), a signal arrives or the signal-check interval passes
    // (Interrupted), or the holder is found to be a thread lost in a fork.
    // Call without the interpreter lock.
    Wait waitFor(std::uint32_t generation, Waiting& waiting) noexcept;
    // In a fork's child: a new generation, in which the lock the forking
    // thread holds stays its own.
    static void afterForkInChild() noexcept;

    // Free (0), or the fork generation of the holder shifted left by three,
    // or'ed with 1 (held), 2 (held, threads perhaps sleeping on it) or 3
    // (handed over to the sleeping threads), and 4 (a waiter starving): a futex word,
    // 4 bytes where a std::mutex takes 40 (one per message). The generation in
    // the word tells a holder that died in a fork from a live one.
    std::atomic<std::uint32_t> state{0};
};
