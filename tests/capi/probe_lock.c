/* probe_lock.c: envelo_lock and envelo_unlock as they are, from a second
 * source file of the probe, which uses the table that envelo_capi_probe.c
 * imported. */
#define ENVELO_CAPI_NO_IMPORT
#include "probe.h"

PyObject *probe_lock(PyObject *self, PyObject *arg) {
    (void)self;
    if (envelo_lock(orNull(arg)) != 0) {
        return NULL;
    }
    Py_RETURN_NONE;
}

PyObject *probe_unlock(PyObject *self, PyObject *arg) {
    (void)self;
    if (envelo_unlock(orNull(arg)) != 0) {
        return NULL;
    }
    Py_RETURN_NONE;
}
