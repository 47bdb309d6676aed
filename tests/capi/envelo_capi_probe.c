/* envelo_capi_probe.c: each function of envelo's C API, callable from
 * Python as it is (a NULL pointer given as None), for the tests; written in C
 * to show that capi.h is C. The module fails to import when envelo_import()
 * does. Two source files share the module's one table pointer (probe_lock.c
 * declares it with ENVELO_CAPI_NO_IMPORT). */
#include "probe.h"

static PyObject *version(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    const char *text = envelo_version();
    return text != NULL ? PyUnicode_FromString(text) : NULL;
}

/* adopt_new(topic): a message handle made by the client library, adopted;
 * freed here when the adoption fails, as it is still ours then. */
static PyObject *adopt_new(PyObject *self, PyObject *arg) {
    (void)self;
    const char *topic = PyUnicode_AsUTF8(arg);
    if (topic == NULL) {
        return NULL;
    }
    solClient_opaqueMsg_pt handle = NULL;
    if (solClient_msg_alloc(&handle) != SOLCLIENT_OK) {
        return PyErr_NoMemory();
    }
    const solClient_destination_t destination = {SOLCLIENT_TOPIC_DESTINATION, topic};
    PyObject *message = NULL;
    if (solClient_msg_setDestination(handle, &destination, sizeof destination) != SOLCLIENT_OK) {
        PyErr_SetString(PyExc_RuntimeError, "could not set the destination");
    } else {
        message = envelo_adopt(handle);
    }
    if (message == NULL) {
        solClient_msg_free(&handle);
    }
    return message;
}

static PyObject *adopt_null(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return envelo_adopt(NULL);
}

/* handle(message): the borrowed handle's address, as an int. */
static PyObject *handle(PyObject *self, PyObject *arg) {
    (void)self;
    void *raw = envelo_handle(orNull(arg));
    return raw != NULL ? PyLong_FromVoidPtr(raw) : NULL;
}

/* handle_topic(message): the destination name read on the raw handle (the
 * caller holds the message's lock, or no other thread uses the message). */
static PyObject *handle_topic(PyObject *self, PyObject *arg) {
    (void)self;
    void *raw = envelo_handle(orNull(arg));
    if (raw == NULL) {
        return NULL;
    }
    solClient_destination_t destination = {SOLCLIENT_NULL_DESTINATION, ""};
    if (solClient_msg_getDestination(raw, &destination, sizeof destination) != SOLCLIENT_OK) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(destination.dest);
}

static PyObject *to_dict(PyObject *self, PyObject *arg) {
    (void)self;
    return envelo_to_dict(orNull(arg));
}

/* from_dict(message, dict, content_type) */
static PyObject *from_dict(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *message = NULL;
    PyObject *dict = NULL;
    PyObject *contentType = NULL;
    if (!PyArg_ParseTuple(args, "OOO", &message, &dict, &contentType)) {
        return NULL;
    }
    const char *text = NULL;
    if (contentType != Py_None && (text = PyUnicode_AsUTF8(contentType)) == NULL) {
        return NULL;
    }
    if (envelo_from_dict(orNull(message), orNull(dict), text) != 0) {
        return NULL;
    }
    Py_RETURN_NONE;
}

/* adopt_handle(int): envelo_adopt() of a handle another message may own. */
static PyObject *adopt_handle(PyObject *self, PyObject *arg) {
    (void)self;
    void *h = PyLong_AsVoidPtr(arg);
    if (h == NULL && PyErr_Occurred()) {
        return NULL;
    }
    return envelo_adopt(h);
}

static PyMethodDef methods[] = {
    {"version", version, METH_NOARGS, "envelo_version()"},
    {"adopt_new", adopt_new, METH_O, "envelo_adopt() of a new handle on a topic"},
    {"adopt_null", adopt_null, METH_NOARGS, "envelo_adopt(NULL)"},
    {"adopt_handle", adopt_handle, METH_O, "envelo_adopt() of a handle given as an int"},
    {"handle", handle, METH_O, "envelo_handle(message) as an int"},
    {"handle_topic", handle_topic, METH_O, "the destination read on envelo_handle(message)"},
    {"to_dict", to_dict, METH_O, "envelo_to_dict(message)"},
    {"from_dict", from_dict, METH_VARARGS, "envelo_from_dict(message, dict, content_type)"},
    {"lock", probe_lock, METH_O, "envelo_lock(message)"},
    {"unlock", probe_unlock, METH_O, "envelo_unlock(message)"},
    {NULL, NULL, 0, NULL},
};

static int exec(PyObject *module) {
    (void)module;
    return envelo_import();
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, (void *)exec},
    {0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "envelo_capi_probe", "envelo's C API, function by function, for the tests.", 0,
    methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_envelo_capi_probe(void) { return PyModuleDef_Init(&definition); }
