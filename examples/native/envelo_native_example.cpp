// envelo_native_example.cpp: an extension module of its own that works with
// envelo's messages through envelo's C API alone, and calls the client
// library on raw message handles through it too, under the library's own
// names: it links nothing, and loads before or after envelo is imported.
//
// - receive(): a receive loop on a native thread, as a session's thread would
//   run it. The client library makes each message there; the thread takes
//   the interpreter lock only to adopt the handle into an envelo.Envelo and
//   hand it to Python.
// - make_message(): a message filled with the C API's from_dict.
// - export_message(): the C API's to_dict.
// - stamp(): a native thread that sets headers on the raw handle of a message
//   that Python threads may be reading, under the message's lock taken
//   through the C API, with the interpreter lock given up meanwhile.
//
// Text is formatted into fixed buffers, so that nothing here throws a C++
// exception; the one call that may, starting a thread, is caught.
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <envelo/capi.hpp>

namespace {

// Room for a short prefix and the library's whole error text.
using Text = char[SOLCLIENT_ERRORINFO_TEXT_SIZE + 64];

// "<what>: <the library's text for its last failure on this thread>".
void libraryError(Text out, const char* what) {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    std::snprintf(out, sizeof(Text), "%s: %s", what, info != nullptr ? info->errorStr : "unknown error");
}

bool outOfMemory() {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    return info != nullptr && info->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY;
}

// A library failure as a Python exception: MemoryError when the library ran
// out of memory, RuntimeError otherwise. Needs the interpreter lock.
void raiseLibraryError(const char* text, bool memory) {
    PyErr_SetString(memory ? PyExc_MemoryError : PyExc_RuntimeError, text);
}

// A message handle of this code's own, freed unless envelo adopted it.
class RawMessage {
public:
    RawMessage() = default;
    RawMessage(const RawMessage&) = delete;
    RawMessage& operator=(const RawMessage&) = delete;
    ~RawMessage() {
        if (handle != nullptr) solClient_msg_free(&handle);
    }
    // false when the library cannot allocate one (its last error says why).
    bool allocate() { return solClient_msg_alloc(&handle) == SOLCLIENT_OK; }
    solClient_opaqueMsg_pt get() const { return handle; }
    // Once envelo owns the handle.
    void adopted() { handle = nullptr; }

private:
    solClient_opaqueMsg_pt handle = nullptr;
};

bool setTopic(solClient_opaqueMsg_pt msg, const char* topic) {
    const solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, topic};
    return solClient_msg_setDestination(msg, &d, sizeof d) == SOLCLIENT_OK;
}

// The user property "ct", which envelo reads as the content type. The map
// the message has is asked for first: creating one for a message that has
// one may replace it with an empty map, or fail.
bool setContentType(solClient_opaqueMsg_pt msg, const char* contentType) {
    solClient_opaqueContainer_pt properties = nullptr;
    const solClient_returnCode_t rc = solClient_msg_getUserPropertyMap(msg, &properties);
    if (rc == SOLCLIENT_NOT_FOUND || (rc == SOLCLIENT_OK && properties == nullptr)) {
        if (solClient_msg_createUserPropertyMap(msg, &properties, 64) != SOLCLIENT_OK) return false;
    } else if (rc != SOLCLIENT_OK) {
        return false;
    }
    return solClient_container_addString(properties, contentType, "ct") == SOLCLIENT_OK;
}

// Runs work() on a thread of its own and waits for it, without the
// interpreter lock meanwhile. false, with RuntimeError set, when no thread
// could start.
template <typename Work>
bool onNativeThread(Work&& work) {
    bool started = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::thread thread(std::forward<Work>(work));
        thread.join();
    } catch (const std::exception&) {
        started = false;
    }
    Py_END_ALLOW_THREADS
    if (!started) PyErr_SetString(PyExc_RuntimeError, "could not start a thread");
    return started;
}

// ---- receive(deliver, count, topic="orders/in") ----

// Makes message n as a session would receive it: a JSON body {"seq": n} on
// the topic. false with the failure's text in failure.
bool makeReceived(RawMessage& msg, const char* topic, long n, Text failure) {
    char body[64];
    const int size = std::snprintf(body, sizeof body, "{\"seq\": %ld}", n);
    if (!msg.allocate()) {
        libraryError(failure, "could not allocate a message");
        return false;
    }
    if (!setTopic(msg.get(), topic) || !setContentType(msg.get(), "json") ||
        solClient_msg_setBinaryAttachment(msg.get(), body, static_cast<uint32_t>(size)) != SOLCLIENT_OK) {
        libraryError(failure, "could not fill a message");
        return false;
    }
    return true;
}

// The loop: the first Python exception it meets ends it, kept in error (a
// new reference) for the caller to raise.
void receiveLoop(PyObject* deliver, long count, const char* topic, PyObject*& error) {
    for (long n = 0; n < count; ++n) {
        RawMessage raw;
        Text failure = "";
        const bool made = makeReceived(raw, topic, n, failure);
        const bool memory = !made && outOfMemory();

        const PyGILState_STATE gil = PyGILState_Ensure();
        bool delivered = false;
        if (!made) {
            raiseLibraryError(failure, memory);
        } else if (const envelo::OwnedRef message = envelo::adopt(raw.get())) {
            raw.adopted();
            delivered = static_cast<bool>(envelo::OwnedRef::steal(PyObject_CallOneArg(deliver, message.get())));
        }  // else the handle is still ours: raw frees it
        if (!delivered) error = PyErr_GetRaisedException();
        PyGILState_Release(gil);
        if (!delivered) return;
    }
}

PyObject* receive(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deliver", "count", "topic", nullptr};
    PyObject* deliver = nullptr;
    long count = 0;
    const char* topic = "orders/in";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ol|s", const_cast<char**>(keywords), &deliver, &count,
                                     &topic)) {
        return nullptr;
    }
    if (!PyCallable_Check(deliver)) {
        PyErr_SetString(PyExc_TypeError, "deliver must be callable");
        return nullptr;
    }
    PyObject* error = nullptr;
    if (!onNativeThread([&] { receiveLoop(deliver, count, topic, error); })) return nullptr;
    if (error != nullptr) {
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    return PyLong_FromLong(count);
}

// ---- make_message(body, content_type, topic="orders/new") ----

PyObject* makeMessage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"body", "content_type", "topic", nullptr};
    PyObject* body = nullptr;
    const char* contentType = nullptr;
    const char* topic = "orders/new";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|s", const_cast<char**>(keywords), &body, &contentType,
                                     &topic)) {
        return nullptr;
    }
    RawMessage raw;
    if (!raw.allocate() || !setTopic(raw.get(), topic)) {
        Text failure;
        libraryError(failure, "could not make a message");
        raiseLibraryError(failure, outOfMemory());
        return nullptr;
    }
    envelo::OwnedRef message = envelo::adopt(raw.get());
    if (!message) return nullptr;  // the handle is still ours: raw frees it
    raw.adopted();
    if (envelo_from_dict(message.get(), body, contentType) != 0) return nullptr;
    return message.release();
}

// ---- export_message(message) ----

PyObject* exportMessage(PyObject*, PyObject* message) { return envelo::toDict(message).release(); }

// ---- stamp(message, rounds) ----

// Round n's headers, a moment apart, so that a reader that did not wait for
// the message's lock would see them differ: correlation id "stamp-n", topic
// "stamp/n", content type "stamp-n".
bool stampRound(solClient_opaqueMsg_pt msg, long n) {
    char id[64];
    char topic[64];
    std::snprintf(id, sizeof id, "stamp-%ld", n);
    std::snprintf(topic, sizeof topic, "stamp/%ld", n);
    if (solClient_msg_setCorrelationId(msg, id) != SOLCLIENT_OK) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!setTopic(msg, topic)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return setContentType(msg, id);
}

// Each round takes the interpreter lock, then the message's lock (waiting
// without the interpreter lock), then gives the interpreter lock up while it
// works on the raw handle.
void stampLoop(PyObject* message, long rounds, PyObject*& error) {
    for (long n = 1; n <= rounds; ++n) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        bool stamped = false;
        {
            const envelo::MessageLockGuard locked(message);
            void* const handle = locked ? envelo_handle(message) : nullptr;
            if (handle != nullptr) {
                Py_BEGIN_ALLOW_THREADS
                stamped = stampRound(handle, n);
                Py_END_ALLOW_THREADS
                if (!stamped) {
                    Text failure;
                    libraryError(failure, "could not stamp the message");
                    raiseLibraryError(failure, outOfMemory());
                }
            }
        }  // the message's lock is let go here
        if (!stamped) error = PyErr_GetRaisedException();
        PyGILState_Release(gil);
        if (!stamped) return;
    }
}

PyObject* stamp(PyObject*, PyObject* args) {
    PyObject* message = nullptr;
    long rounds = 0;
    if (!PyArg_ParseTuple(args, "Ol", &message, &rounds)) return nullptr;
    if (envelo_handle(message) == nullptr) return nullptr;  // not an envelo.Envelo
    // The caller's reference keeps the message alive until the thread is done.
    PyObject* error = nullptr;
    if (!onNativeThread([&] { stampLoop(message, rounds, error); })) return nullptr;
    if (error != nullptr) {
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <typename Function>
PyCFunction withKeywords(Function f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"receive", withKeywords(receive), METH_VARARGS | METH_KEYWORDS,
     "receive(deliver, count, topic='orders/in'): receives count messages on a native thread, each made by the "
     "client library with the JSON body {\"seq\": n}, and calls deliver(message) with each as an envelo.Envelo. "
     "Returns count; an exception of deliver ends the loop and is raised here."},
    {"make_message", withKeywords(makeMessage), METH_VARARGS | METH_KEYWORDS,
     "make_message(body, content_type, topic='orders/new'): a new envelo.Envelo on a topic, its body encoded from "
     "the dict body as content_type says."},
    {"export_message", exportMessage, METH_O,
     "export_message(message): the whole body of an envelo.Envelo as one dict."},
    {"stamp", stamp, METH_VARARGS,
     "stamp(message, rounds): on a native thread, for n = 1 to rounds, sets the correlation id \"stamp-n\", the "
     "topic \"stamp/n\" and the content type \"stamp-n\" on the raw handle, each round under the message's lock."},
    {nullptr, nullptr, 0, nullptr},
};

// envelo's C API, checked: an ImportError here fails this module's import.
int exec(PyObject*) { return envelo_import(); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "envelo_native_example",
    "Native code that uses envelo's messages through its C API, and the client library on raw handles.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_envelo_native_example() { return PyModuleDef_Init(&definition); }
