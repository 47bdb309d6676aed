/* probe.h: what the probe's source files share: envelo's C API through one
 * table pointer of the module's own, and the functions of probe_lock.c. */
#ifndef ENVELO_CAPI_PROBE_H
#define ENVELO_CAPI_PROBE_H

#define ENVELO_CAPI_UNIQUE_SYMBOL envelo_capi_probe_table
#include <envelo/capi.h>

/* None stands for a NULL pointer. */
static inline PyObject *orNull(PyObject *arg) { return arg == Py_None ? NULL : arg; }

PyObject *probe_lock(PyObject *self, PyObject *arg);
PyObject *probe_unlock(PyObject *self, PyObject *arg);

#endif
