// NumPy's native array interface, for the modules that initialise it.
// Built against the NumPy 2 headers; NumPy 1.25 is the oldest run-time.
#pragma once

#include "frame/compat.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

namespace frame {

// Any failure (NumPy missing, no interface table, incompatible version or
// byte order) becomes an ImportError whose cause is the original error.
inline int import_numpy() {
    if (_import_array() >= 0) return 0;
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    if (cause != nullptr) {
        PyObject *err = PyErr_GetRaisedException();
        PyException_SetCause(err, Py_NewRef(cause));
        PyException_SetContext(err, cause);
        PyErr_SetRaisedException(err);
    }
    return -1;
}

}  // namespace frame
