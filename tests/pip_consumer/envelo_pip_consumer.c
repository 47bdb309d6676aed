/* envelo_pip_consumer: makes a message with the client library's own calls,
 * reached through envelo's C API, and hands it to Python. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <envelo/capi.h>

/* message(correlation_id): a new envelo.Envelo made on a raw handle. */
static PyObject *message(PyObject *self, PyObject *arg) {
    (void)self;
    const char *id = PyUnicode_AsUTF8(arg);
    if (id == NULL) {
        return NULL;
    }
    solClient_opaqueMsg_pt handle = NULL;
    if (solClient_msg_alloc(&handle) != SOLCLIENT_OK) {
        return PyErr_NoMemory();
    }
    if (solClient_msg_setCorrelationId(handle, id) != SOLCLIENT_OK) {
        PyErr_Format(PyExc_ValueError, "refused: %s", solClient_getLastErrorInfo()->errorStr);
        solClient_msg_free(&handle);
        return NULL;
    }
    PyObject *m = envelo_adopt(handle);
    if (m == NULL) {
        solClient_msg_free(&handle);
    }
    return m;
}

static PyMethodDef methods[] = {
    {"message", message, METH_O, "A message with this correlation id, made by the client library."},
    {NULL, NULL, 0, NULL},
};

static int exec(PyObject *module) {
    (void)module;
    return envelo_import();
}

static PyModuleDef_Slot slots[] = {{Py_mod_exec, exec}, {0, NULL}};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "envelo_pip_consumer", NULL, 0, methods,
                                        slots, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_envelo_pip_consumer(void) { return PyModuleDef_Init(&definition); }
