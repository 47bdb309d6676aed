// interpreter_lock.hpp: giving up the interpreter lock and taking it back on
// threads that CPython may end at exit.
//
// At exit CPython 3.13 ends every thread but the finalising one that takes
// the interpreter lock back, with pthread_exit: an unwind of the thread's
// stack. Through our frames it would run destructors that touch Python with
// no thread state, or leave a noexcept function (std::terminate). Such a
// thread is parked instead, for good, where it stands, as CPython 3.14 does
// itself: the process exits as it would without it.
#pragma once

#include <unistd.h>

#include <exception>

#include <Python.h>

// Sleeps for good: the thread is being ended at exit.
[[noreturn]] inline void parkThreadAtExit() noexcept {
    for (;;) pause();
}

// In a catch (...) handler: whether what is caught is the unwind that ends
// the thread (pthread_exit's), no C++ exception. Every C++ runtime gives no
// exception_ptr for an unwind that is not a C++ exception.
inline bool endingThisThread() noexcept {
    return std::current_exception() == nullptr;
}

// call(), with this thread parked if CPython ends it meanwhile (a call that
// takes the interpreter lock, or runs Python code that may).
template <typename Call>
decltype(auto) parkedIfEndedAtExit(Call&& call) {
    try {
        return call();
    } catch (...) {
        if (endingThisThread()) parkThreadAtExit();
        throw;
    }
}

// The interpreter lock given up for a scope.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : saved(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() {
        parkedIfEndedAtExit([this] { PyEval_RestoreThread(saved); });
    }
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* saved;
};

// The interpreter lock taken for a scope by a thread that may or may not
// hold it already (a native thread included).
class InterpreterLockTaken {
public:
    InterpreterLockTaken() noexcept : state(parkedIfEndedAtExit([] { return PyGILState_Ensure(); })) {}
    ~InterpreterLockTaken() { PyGILState_Release(state); }
    InterpreterLockTaken(const InterpreterLockTaken&) = delete;
    InterpreterLockTaken& operator=(const InterpreterLockTaken&) = delete;

private:
    PyGILState_STATE state;
};
