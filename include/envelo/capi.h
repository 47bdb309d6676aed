/*
 * envelo/capi.h: envelo's C API, for the extension modules of other packages.
 *
 * The module envelo publishes a table of C functions in the capsule
 * envelo._C_API. This header fetches the table when the consumer is imported
 * and checks that the consumer was built for the installed module, so a
 * consumer links nothing and needs only this header. C and C++ alike.
 *
 * The client library: the table also carries the library's operations that
 * envelo itself calls, the ones envelo/solclient.h declares, and this header
 * offers them under the library's own names (solClient_msg_setCorrelationId
 * and the rest, with the library's types and codes), each a call through the
 * table into the library that the installed envelo loads. So a consumer links
 * no client library and carries no run path: it loads wherever it is
 * installed, before or after envelo is imported. These calls need no
 * interpreter lock; before envelo_import() succeeded they fail
 * (SOLCLIENT_FAIL, NULL or false) without touching Python. A site that links
 * a client library of its own into the consumer defines
 * ENVELO_CAPI_LINKED_SOLCLIENT: the names are then the library's own.
 *
 * Importing: call envelo_import() in the consumer module's init (its exec
 * slot, or PyInit_<name>), as numpy's import_array(); on -1 fail the import.
 *
 *   C++ (C++17 or later): include this header as it is, in any number of
 *   files: the table pointer is one inline variable, hidden in the module.
 *   C, one source file: include this header as it is.
 *   C, several files in one module: define ENVELO_CAPI_UNIQUE_SYMBOL to a
 *   name of the module's own (say mymodule_envelo_capi) in all of them, and
 *   ENVELO_CAPI_NO_IMPORT in all but the one that calls envelo_import().
 *
 * The functions: each needs the interpreter lock (the GIL) held by the
 * calling thread, and reports failure as CPython's own functions do: NULL or
 * -1 with a Python exception set. Called as documented, none of them crashes,
 * an allocation failure included. A message is an envelo.Envelo (or an
 * instance of a subclass); a message handle is the client library's
 * solClient_opaqueMsg_pt.
 *
 * The message's lock is the one that every property of envelo.Envelo takes,
 * so that threads may share a message. The rules that keep threads from
 * deadlocking over messages hold for native code too:
 *  - A thread holds one message's lock at a time: taking a second message's
 *    lock, or the same one again, raises RuntimeError instead of waiting.
 *  - No Python code runs on a thread while it holds a message's lock: release
 *    it before calling back into Python (or into code that may run Python).
 *  - Waiting for a busy message gives the interpreter lock up meanwhile;
 *    a signal ends a main-thread wait when its handler raises (Ctrl-C:
 *    KeyboardInterrupt).
 * Code that works on a raw handle of a message that Python threads may also
 * use holds the message's lock meanwhile; it may give the interpreter lock up
 * while it holds it (that is what the lock is for).
 *
 * Views of the body: while a buffer of an envelo.Envelo is exported
 * (memoryview(m) in Python, PyObject_GetBuffer in C), the view points into
 * the client library's storage of the body, which a library may move on any
 * change to the message. So while any view lives, the message's write
 * functions (envelo_from_dict, as every setter in Python) fail with
 * BufferError set and change nothing; reads stay allowed. Code that calls
 * the library on a raw handle (envelo_handle) must not change the body or
 * any header of a message while a view of it exists: the module cannot see
 * those calls.
 *
 * Versions: the ABI version names the table's layout and what each entry
 * means, and must be the same in the consumer and the installed module. The
 * API version counts the functions: new ones are only ever appended, so a
 * module of a later API version serves a consumer built for an earlier one.
 */
#ifndef ENVELO_CAPI_H
#define ENVELO_CAPI_H

#include <Python.h>

#include "solclient.h"

/* The client library's operations of API version 2, in table order:
 * X(return type, name after "solClient_", parameters, arguments, what the
 * call gives before envelo_import() succeeded). */
#define ENVELO_SOLCLIENT_OPERATIONS(X) \
    X(solClient_errorInfo_pt, getLastErrorInfo, (void), (), NULL) \
    X(solClient_returnCode_t, msg_alloc, (solClient_opaqueMsg_pt *msg_p), (msg_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_free, (solClient_opaqueMsg_pt *msg_p), (msg_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_dump, (solClient_opaqueMsg_pt msg_p, char *buffer_p, size_t bufferSize), (msg_p, buffer_p, bufferSize), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setDestination, (solClient_opaqueMsg_pt msg_p, const solClient_destination_t *dest_p, size_t destSize), (msg_p, dest_p, destSize), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setReplyTo, (solClient_opaqueMsg_pt msg_p, const solClient_destination_t *dest_p, size_t destSize), (msg_p, dest_p, destSize), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setDeliveryMode, (solClient_opaqueMsg_pt msg_p, uint32_t mode), (msg_p, mode), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setClassOfService, (solClient_opaqueMsg_pt msg_p, uint32_t cos), (msg_p, cos), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setElidingEligible, (solClient_opaqueMsg_pt msg_p, solClient_bool_t elide), (msg_p, elide), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setAsReplyMsg, (solClient_opaqueMsg_pt msg_p, solClient_bool_t isReply), (msg_p, isReply), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setDeliverToOne, (solClient_opaqueMsg_pt msg_p, solClient_bool_t val), (msg_p, val), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setCorrelationId, (solClient_opaqueMsg_pt msg_p, const char *correlationId_p), (msg_p, correlationId_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getDestination, (solClient_opaqueMsg_pt msg_p, solClient_destination_t *dest_p, size_t destSize), (msg_p, dest_p, destSize), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getReplyTo, (solClient_opaqueMsg_pt msg_p, solClient_destination_t *dest_p, size_t destSize), (msg_p, dest_p, destSize), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getDeliveryMode, (solClient_opaqueMsg_pt msg_p, uint32_t *mode_p), (msg_p, mode_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getClassOfService, (solClient_opaqueMsg_pt msg_p, uint32_t *cos_p), (msg_p, cos_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getCorrelationId, (solClient_opaqueMsg_pt msg_p, const char **correlationId_p), (msg_p, correlationId_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getHttpContentType, (solClient_opaqueMsg_pt msg_p, const char **type_p), (msg_p, type_p), SOLCLIENT_FAIL) \
    X(solClient_bool_t, msg_isReplyMsg, (solClient_opaqueMsg_pt msg_p), (msg_p), 0) \
    X(solClient_bool_t, msg_isElidingEligible, (solClient_opaqueMsg_pt msg_p), (msg_p), 0) \
    X(solClient_returnCode_t, msg_setBinaryAttachment, (solClient_opaqueMsg_pt msg_p, const void *buf_p, uint32_t size), (msg_p, buf_p, size), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getBinaryAttachmentPtr, (solClient_opaqueMsg_pt msg_p, void **buf_p, uint32_t *size_p), (msg_p, buf_p, size_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_setBinaryAttachmentContainer, (solClient_opaqueMsg_pt msg_p, solClient_opaqueContainer_pt container_p), (msg_p, container_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getBinaryAttachmentMap, (solClient_opaqueMsg_pt msg_p, solClient_opaqueContainer_pt *map_p), (msg_p, map_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_createUserPropertyMap, (solClient_opaqueMsg_pt msg_p, solClient_opaqueContainer_pt *map_p, uint32_t size), (msg_p, map_p, size), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, msg_getUserPropertyMap, (solClient_opaqueMsg_pt msg_p, solClient_opaqueContainer_pt *map_p), (msg_p, map_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_createMap, (solClient_opaqueContainer_pt *map_p, char *buf_p, size_t size), (map_p, buf_p, size), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_createStream, (solClient_opaqueContainer_pt *stream_p, char *buf_p, size_t size), (stream_p, buf_p, size), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_closeMapStream, (solClient_opaqueContainer_pt *container_p), (container_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_addString, (solClient_opaqueContainer_pt container_p, const char *value, const char *name), (container_p, value, name), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_addInt64, (solClient_opaqueContainer_pt container_p, int64_t value, const char *name), (container_p, value, name), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_addDouble, (solClient_opaqueContainer_pt container_p, double value, const char *name), (container_p, value, name), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_addBoolean, (solClient_opaqueContainer_pt container_p, solClient_bool_t value, const char *name), (container_p, value, name), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_addContainer, (solClient_opaqueContainer_pt container_p, solClient_opaqueContainer_pt child_p, const char *name), (container_p, child_p, name), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_getStringPtr, (solClient_opaqueContainer_pt map_p, const char **value_p, const char *name), (map_p, value_p, name), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_rewind, (solClient_opaqueContainer_pt container_p), (container_p), SOLCLIENT_FAIL) \
    X(solClient_returnCode_t, container_getNextField, (solClient_opaqueContainer_pt container_p, solClient_field_t *field_p, size_t fieldSize, const char **name_p), (container_p, field_p, fieldSize, name_p), SOLCLIENT_FAIL)

/* The versions of this header. A consumer is built for them; envelo_import()
 * compares them with the installed module's. Defined here unless the build
 * defines them: a consumer that calls only the functions of an earlier API
 * version may define ENVELO_CAPI_API_VERSION to that one to run with earlier
 * modules, and tests stand for a consumer of another release that way. */
#ifndef ENVELO_CAPI_ABI_VERSION
#define ENVELO_CAPI_ABI_VERSION 1
#endif
#ifndef ENVELO_CAPI_API_VERSION
#define ENVELO_CAPI_API_VERSION 2
#endif

/* The capsule's name, and its place in the module. */
#define ENVELO_CAPI_CAPSULE_NAME "envelo._C_API"

#ifdef __cplusplus
extern "C" {
#endif

/* The table of the capsule. abi_version and api_version stay the first two
 * members in every version; the functions follow in API order. */
typedef struct envelo_capi_table {
    unsigned int abi_version;
    unsigned int api_version;

    /* API version 1 */
    const char *(*version)(void);
    PyObject *(*adopt)(void *message_handle);
    void *(*handle)(PyObject *message);
    PyObject *(*to_dict)(PyObject *message);
    int (*from_dict)(PyObject *message, PyObject *dict, const char *content_type);
    int (*lock)(PyObject *message);
    int (*unlock)(PyObject *message);

    /* API version 2: the client library's operations */
#define ENVELO_CAPI_MEMBER_(result, name, parameters, arguments, failed) result(*name) parameters;
    ENVELO_SOLCLIENT_OPERATIONS(ENVELO_CAPI_MEMBER_)
#undef ENVELO_CAPI_MEMBER_
} envelo_capi_table;

/* The table, once envelo_import() succeeded: one pointer for the consumer
 * module (see the setup above). */
#if defined(ENVELO_CAPI_UNIQUE_SYMBOL)
#define envelo_capi ENVELO_CAPI_UNIQUE_SYMBOL
#endif
#if defined(__cplusplus) && __cplusplus >= 201703L && !defined(ENVELO_CAPI_UNIQUE_SYMBOL)
#if defined(__GNUC__)
__attribute__((visibility("hidden")))
#endif
inline const envelo_capi_table *envelo_capi = NULL;
#elif defined(ENVELO_CAPI_NO_IMPORT)
extern const envelo_capi_table *envelo_capi;
#elif defined(ENVELO_CAPI_UNIQUE_SYMBOL)
#if defined(__GNUC__)
__attribute__((visibility("hidden")))
#endif
const envelo_capi_table *envelo_capi = NULL;
#else
static const envelo_capi_table *envelo_capi = NULL;
#endif

#if !defined(ENVELO_CAPI_NO_IMPORT)
/* Imports envelo and takes its C API: 0, or -1 with ImportError set when
 * envelo cannot be imported, has no C API, or has a C API of another ABI
 * version or of an earlier API version than this consumer was built for (the
 * message names both). Needs the interpreter lock. */
static inline int envelo_import(void) {
    PyObject *module = PyImport_ImportModule("envelo");
    if (module == NULL) {
        return -1;
    }
    PyObject *capsule = PyObject_GetAttrString(module, "_C_API");
    if (capsule == NULL || !PyCapsule_IsValid(capsule, ENVELO_CAPI_CAPSULE_NAME)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError,
                     "the installed envelo (%R) has no C API " ENVELO_CAPI_CAPSULE_NAME
                     ", which this module was built for (ABI version %u, API version %u)",
                     module, (unsigned)ENVELO_CAPI_ABI_VERSION, (unsigned)ENVELO_CAPI_API_VERSION);
        Py_XDECREF(capsule);
        Py_DECREF(module);
        return -1;
    }
    const envelo_capi_table *table =
        (const envelo_capi_table *)PyCapsule_GetPointer(capsule, ENVELO_CAPI_CAPSULE_NAME);
    Py_DECREF(capsule);
    if (table == NULL) {
        Py_DECREF(module);
        return -1;
    }
    if (table->abi_version != ENVELO_CAPI_ABI_VERSION || table->api_version < ENVELO_CAPI_API_VERSION) {
        PyObject *installed = PyObject_GetAttrString(module, "__version__");
        if (installed == NULL) {
            PyErr_Clear();
        }
        /* An older module serves fewer functions: upgrading it is the fix;
         * another ABI means this module must be built again. */
        PyErr_Format(PyExc_ImportError,
                     "this module was built for envelo's C API ABI version %u, API version %u or later; the "
                     "installed envelo %S (%R) has ABI version %u, API version %u: %s",
                     (unsigned)ENVELO_CAPI_ABI_VERSION, (unsigned)ENVELO_CAPI_API_VERSION,
                     installed != NULL ? installed : Py_None, module, table->abi_version, table->api_version,
                     table->abi_version == ENVELO_CAPI_ABI_VERSION
                         ? "upgrade envelo to a release of that API version or later"
                         : "rebuild the consumer against the installed envelo");
        Py_XDECREF(installed);
        Py_DECREF(module);
        return -1;
    }
    /* The table is static data of envelo's shared object, which stays loaded. */
    Py_DECREF(module);
    envelo_capi = table;
    return 0;
}
#endif

/* Reports a call made before envelo_import() succeeded. */
static inline int envelo_capi_missing_(void) {
    if (envelo_capi != NULL) {
        return 0;
    }
    PyErr_SetString(PyExc_RuntimeError, "envelo's C API is used before envelo_import() succeeded");
    return -1;
}

/* The installed envelo's version, e.g. "0.1.0" (static storage).
 * Needs the interpreter lock. */
static inline const char *envelo_version(void) {
    return envelo_capi_missing_() ? NULL : envelo_capi->version();
}

/* A new envelo.Envelo that owns message_handle: a new reference. From then
 * on the message frees the handle; the caller must not. On failure (NULL)
 * the handle stays the caller's, unchanged: ValueError for a null handle,
 * MemoryError when the message object cannot be made. Needs the interpreter
 * lock; takes no message lock (the handle is the caller's alone until now). */
static inline PyObject *envelo_adopt(void *message_handle) {
    return envelo_capi_missing_() ? NULL : envelo_capi->adopt(message_handle);
}

/* The message handle of an envelo.Envelo, borrowed: the message keeps
 * owning it, and it is valid while the message lives. Work on it while
 * holding the message's lock (envelo_lock) whenever another thread may use
 * the message. NULL with TypeError when message is not an envelo.Envelo.
 * Needs the interpreter lock. */
static inline void *envelo_handle(PyObject *message) {
    return envelo_capi_missing_() ? NULL : envelo_capi->handle(message);
}

/* The whole body as a new dict, as envelo.Envelo.to_dict() gives it: a new
 * reference, or NULL with the method's exception (TypeError when message is
 * not an envelo.Envelo; envelo.DecodeError, a ValueError, for a body that is
 * not of its content type or in a charset other than UTF-8, the decoder's
 * own error as its __cause__; RuntimeError with the library's text when a
 * read fails; MemoryError). Takes the message's lock itself: call it without
 * holding one. Needs the interpreter lock; gives it up around large library
 * work. */
static inline PyObject *envelo_to_dict(PyObject *message) {
    return envelo_capi_missing_() ? NULL : envelo_capi->to_dict(message);
}

/* Encodes dict (a dict) as the body in the layout content_type names (UTF-8)
 * and records it, as envelo.Envelo.from_dict(dict, content_type): 0, or -1
 * with the method's exception, the message as it was (but for a content
 * type the library refuses after the body was written: the new body stays,
 * and the ValueError says so) (TypeError when message
 * is not an envelo.Envelo, dict not a dict or content_type null;
 * envelo.EncodeError, a ValueError and a TypeError, for a content type it
 * cannot encode, a value the layout cannot hold (an int outside 64 bits
 * included), or a map the client library refuses in buffers grown to their
 * bound, with its text, the encoder's own error as its __cause__; ValueError
 * when the library refuses the body or content type; MemoryError when the
 * module cannot allocate memory of its own; BufferError while a view of the
 * body is exported).
 * The caller keeps its reference to dict. Takes the message's lock itself:
 * call it without holding one. Needs the interpreter lock. */
static inline int envelo_from_dict(PyObject *message, PyObject *dict, const char *content_type) {
    return envelo_capi_missing_() ? -1 : envelo_capi->from_dict(message, dict, content_type);
}

/* Takes the message's lock for the calling thread: 0, or -1 with an
 * exception. Waits while another thread holds it, with the interpreter lock
 * given up meanwhile (and taken back before returning). RuntimeError when
 * this thread already holds a message's lock, this one or another;
 * KeyboardInterrupt (or what a signal handler raised) when a signal ended a
 * main-thread wait; TypeError when message is not an envelo.Envelo. Keeps a
 * reference to the message until envelo_unlock(). Needs the interpreter lock. */
static inline int envelo_lock(PyObject *message) {
    return envelo_capi_missing_() ? -1 : envelo_capi->lock(message);
}

/* Lets the message's lock go and drops the reference envelo_lock() kept:
 * 0, or -1 with RuntimeError when the calling thread does not hold this
 * message's lock (nothing changes then), TypeError when message is not an
 * envelo.Envelo. Needs the interpreter lock. */
static inline int envelo_unlock(PyObject *message) {
    return envelo_capi_missing_() ? -1 : envelo_capi->unlock(message);
}

#if ENVELO_CAPI_API_VERSION >= 2 && !defined(ENVELO_CAPI_LINKED_SOLCLIENT)
/* The client library's operations through the table, under their own names. */
#define ENVELO_CAPI_FORWARD_(result, name, parameters, arguments, failed) \
    static inline result envelo_solClient_##name parameters {            \
        return envelo_capi != NULL ? envelo_capi->name arguments : failed; \
    }
ENVELO_SOLCLIENT_OPERATIONS(ENVELO_CAPI_FORWARD_)
#undef ENVELO_CAPI_FORWARD_

#define solClient_getLastErrorInfo envelo_solClient_getLastErrorInfo
#define solClient_msg_alloc envelo_solClient_msg_alloc
#define solClient_msg_free envelo_solClient_msg_free
#define solClient_msg_dump envelo_solClient_msg_dump
#define solClient_msg_setDestination envelo_solClient_msg_setDestination
#define solClient_msg_setReplyTo envelo_solClient_msg_setReplyTo
#define solClient_msg_setDeliveryMode envelo_solClient_msg_setDeliveryMode
#define solClient_msg_setClassOfService envelo_solClient_msg_setClassOfService
#define solClient_msg_setElidingEligible envelo_solClient_msg_setElidingEligible
#define solClient_msg_setAsReplyMsg envelo_solClient_msg_setAsReplyMsg
#define solClient_msg_setDeliverToOne envelo_solClient_msg_setDeliverToOne
#define solClient_msg_setCorrelationId envelo_solClient_msg_setCorrelationId
#define solClient_msg_getDestination envelo_solClient_msg_getDestination
#define solClient_msg_getReplyTo envelo_solClient_msg_getReplyTo
#define solClient_msg_getDeliveryMode envelo_solClient_msg_getDeliveryMode
#define solClient_msg_getClassOfService envelo_solClient_msg_getClassOfService
#define solClient_msg_getCorrelationId envelo_solClient_msg_getCorrelationId
#define solClient_msg_getHttpContentType envelo_solClient_msg_getHttpContentType
#define solClient_msg_isReplyMsg envelo_solClient_msg_isReplyMsg
#define solClient_msg_isElidingEligible envelo_solClient_msg_isElidingEligible
#define solClient_msg_setBinaryAttachment envelo_solClient_msg_setBinaryAttachment
#define solClient_msg_getBinaryAttachmentPtr envelo_solClient_msg_getBinaryAttachmentPtr
#define solClient_msg_setBinaryAttachmentContainer envelo_solClient_msg_setBinaryAttachmentContainer
#define solClient_msg_getBinaryAttachmentMap envelo_solClient_msg_getBinaryAttachmentMap
#define solClient_msg_createUserPropertyMap envelo_solClient_msg_createUserPropertyMap
#define solClient_msg_getUserPropertyMap envelo_solClient_msg_getUserPropertyMap
#define solClient_container_createMap envelo_solClient_container_createMap
#define solClient_container_createStream envelo_solClient_container_createStream
#define solClient_container_closeMapStream envelo_solClient_container_closeMapStream
#define solClient_container_addString envelo_solClient_container_addString
#define solClient_container_addInt64 envelo_solClient_container_addInt64
#define solClient_container_addDouble envelo_solClient_container_addDouble
#define solClient_container_addBoolean envelo_solClient_container_addBoolean
#define solClient_container_addContainer envelo_solClient_container_addContainer
#define solClient_container_getStringPtr envelo_solClient_container_getStringPtr
#define solClient_container_rewind envelo_solClient_container_rewind
#define solClient_container_getNextField envelo_solClient_container_getNextField
#endif

#ifdef __cplusplus
}
#endif

#endif /* ENVELO_CAPI_H */
