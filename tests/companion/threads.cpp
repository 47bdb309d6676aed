// threads.cpp: native threads that call into Python and envelo in a loop, as
// a native receive loop does, for as long as the process lives.
#include <exception>
#include <string>
#include <thread>

#include "companion.hpp"
#include "pyenvelo.hpp"

namespace py = pybind11;

namespace {

// Runs step() with the interpreter lock taken as a native thread takes it
// (PyGILState_Ensure), over and over, on a detached thread. The references
// step holds are never given back: the thread lives until the process ends.
// The thread keeps one thread state for its life, as a long-lived native
// thread should (made anew for each step, one could be made at exit).
template <typename Step>
void loopInNativeThread(Step step) {
    std::thread([step = std::move(step)] {
        PyGILState_Ensure();
        PyEval_SaveThread();
        for (;;) {
            const PyGILState_STATE state = PyGILState_Ensure();
            step();
            PyGILState_Release(state);
        }
    }).detach();
}

}  // namespace

void registerThreads(py::module_& m) {
    m.def(
        "call_in_native_thread",
        [](const py::object& callback) {
            PyObject* target = callback.inc_ref().ptr();
            loopInNativeThread([target] {
                PyObject* result = PyObject_CallNoArgs(target);
                if (result == nullptr) PyErr_Clear();
                Py_XDECREF(result);
            });
        },
        py::arg("callback"), "Calls callback() in a loop on a new native thread, its exceptions dropped.");
    m.def(
        "from_dict_in_native_thread",
        [](const py::object& msg, const py::dict& d, const std::string& ct) {
            PyObject* target = msg.inc_ref().ptr();
            PyObject* doc = d.inc_ref().ptr();
            loopInNativeThread([target, doc, ct] {
                try {
                    messageArg(target, "from_dict_in_native_thread").from_dict(py::reinterpret_borrow<py::dict>(doc), ct);
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("from_dict_in_native_thread");
                } catch (const std::exception&) {  // a refused write: the loop goes on
                }
            });
        },
        py::arg("msg"), py::arg("d"), py::arg("ct"),
        "Writes d into msg with from_dict in a loop on a new native thread, as native code calls it.");
}
