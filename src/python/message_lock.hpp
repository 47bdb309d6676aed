// message_lock.hpp: the lock that guards one PyEnvelo's message.
//
// Lock order: a thread may wait for the interpreter lock while it holds a
// message lock, never the other way round. So a thread that holds the
// interpreter lock and finds the message busy gives the interpreter lock up
// while it waits. A thread that already holds the message lock and reaches
// it again (Python code run by a callback or a finaliser on that thread,
// touching the same message) gets RuntimeError instead of waiting for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class MessageLock {
public:
    MessageLock() = default;
    // A moved PyEnvelo gets a fresh, free lock; moving one that is in use is
    // the caller's error, as moving any object another thread is using.
    MessageLock(MessageLock&&) noexcept {}
    MessageLock(const MessageLock&) = delete;
    MessageLock& operator=(const MessageLock&) = delete;
    MessageLock& operator=(MessageLock&&) = delete;

    // Holds the lock for a scope. Construct it with the interpreter lock held.
    class Hold {
    public:
        explicit Hold(MessageLock& lock);
        ~Hold() { lock.release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        MessageLock& lock;
    };

private:
    bool tryAcquire() noexcept;
    void acquireBlocking() noexcept;  // sleeps in the kernel; call without the interpreter lock
    void release() noexcept;

    // 0 free, 1 held, 2 held with threads (perhaps) sleeping on it: a
    // futex word, 4 bytes where a std::mutex takes 40 (one per message).
    std::atomic<std::uint32_t> state{0};
    // The thread that holds it, so that a re-entry can be told from a wait.
    std::atomic<std::thread::id> owner{};
};
