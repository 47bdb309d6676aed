// envelo/capi.hpp: C++ ownership over envelo's C API (capi.h): an owned
// reference and a scoped message lock.
//
// Header-only, without exceptions and without pybind11, so that code built
// with any pybind11 version (or none) can use it: a failure leaves the Python
// exception set and shows as a null reference or an unlocked guard, which the
// caller turns into its own error path (with pybind11: throw
// pybind11::error_already_set()). Everything here needs the interpreter lock,
// its destructors included, as the C functions do. The setup of capi.h
// applies: call envelo_import() first.
#pragma once

// C++17: the table pointer is an inline variable, one for the whole module.
#if __cplusplus < 201703L
#error "envelo/capi.hpp needs C++17 or later"
#endif

#include <utility>

#include "capi.h"

namespace envelo {

// A strong reference to a Python object, dropped when it goes. Null after a
// failed call, with that call's Python exception set.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    // Takes over a new reference, as the C API's functions return them.
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a reference of its own.
    static OwnedRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(std::exchange(object, std::exchange(other.object, nullptr)));
        }
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object); }

    PyObject* get() const noexcept { return object; }
    // Hands the reference over (to return it to Python); this one is left null.
    PyObject* release() noexcept { return std::exchange(object, nullptr); }
    explicit operator bool() const noexcept { return object != nullptr; }

private:
    explicit OwnedRef(PyObject* object) noexcept : object(object) {}

    PyObject* object = nullptr;
};

// envelo_adopt: on success the message owns the handle; when null, the
// handle is still the caller's.
inline OwnedRef adopt(void* messageHandle) noexcept { return OwnedRef::steal(envelo_adopt(messageHandle)); }

// envelo_to_dict.
inline OwnedRef toDict(PyObject* message) noexcept { return OwnedRef::steal(envelo_to_dict(message)); }

// A message's lock for a scope (envelo_lock, envelo_unlock). Test it after
// construction: false when the lock was not taken, with the Python exception
// set (RuntimeError for a second message or a re-entry, what a signal handler
// raised during the wait, TypeError for another object). The scope may give
// the interpreter lock up (Py_BEGIN_ALLOW_THREADS) to work on the raw handle;
// it ends with the interpreter lock held again.
class MessageLockGuard {
public:
    explicit MessageLockGuard(PyObject* message) noexcept : message(envelo_lock(message) == 0 ? message : nullptr) {}
    MessageLockGuard(const MessageLockGuard&) = delete;
    MessageLockGuard& operator=(const MessageLockGuard&) = delete;
    // Lets the lock go, leaving any pending Python exception as it is.
    ~MessageLockGuard() {
        if (message == nullptr) return;
        PyObject* pending = PyErr_GetRaisedException();
        if (envelo_unlock(message) != 0) PyErr_WriteUnraisable(message);
        message = nullptr;
        PyErr_SetRaisedException(pending);
    }

    explicit operator bool() const noexcept { return message != nullptr; }
    // Lets the lock go before the scope ends: 0, or -1 with a Python exception.
    int unlock() noexcept {
        PyObject* held = std::exchange(message, nullptr);
        return held != nullptr ? envelo_unlock(held) : 0;
    }

private:
    PyObject* message;  // null once the lock is let go, or when it was not taken
};

}  // namespace envelo
