// python_errors.hpp: the Python error for a C++ exception, for the entry
// points the module serves through CPython's own slots rather than through
// pybind11's dispatch: each sets the error pybind11 would set for the same
// exception, so a caller sees one behaviour whichever way a call comes in.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"

// Call in a catch (...) block; sets the Python error for the exception in
// flight.
inline void setPythonError() noexcept {
    try {
        throw;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // CPython ends this thread at exit: no frame may swallow that.
        if (endingThisThread()) parkThreadAtExit();
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// body()'s result, or failure with the exception it threw set as the Python
// error: the body of an entry point CPython calls (a slot, a descriptor, a
// method).
template <typename Result, typename Body>
Result served(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        setPythonError();
        return failure;
    }
}

// pybind11 shares its exception translators between the modules that share
// its internals, and the first module to load installs the default one. A
// C++ runtime linked into each module (the wheel's libc++) gives each its
// own std:: exception types, which another module's translator does not
// know: this module's exceptions are translated by a translator of its own,
// tried before the shared ones. Call once, from the module's init.
inline void translateThisModulesExceptions() {
    pybind11::register_local_exception_translator([](std::exception_ptr thrown) {
        if (!thrown) return;
        try {
            std::rethrow_exception(thrown);
        } catch (...) {
            setPythonError();
        }
    });
}
