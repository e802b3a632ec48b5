// Binding to extension types that another module defines.
#pragma once

#include "frame/compat.hpp"

namespace frame {

// Fetches `cls` from `module` (named `modname` in messages) and checks it
// against the instance size this module was compiled with: smaller fails,
// larger warns.  Returns a new reference, or nullptr with an exception set.
inline PyTypeObject *import_type(PyObject *module, const char *modname, const char *cls, Py_ssize_t size) {
    PyObject *obj = PyObject_GetAttrString(module, cls);
    if (obj == nullptr) return nullptr;
    if (!PyType_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", modname, cls);
        Py_DECREF(obj);
        return nullptr;
    }
    const Py_ssize_t basicsize = reinterpret_cast<PyTypeObject *>(obj)->tp_basicsize;
    if (basicsize < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                     "got %zd from PyObject",
                     modname, cls, size, basicsize);
        Py_DECREF(obj);
        return nullptr;
    }
    if (basicsize > size &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                         "header, got %zd from PyObject",
                         modname, cls, size, basicsize) < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(obj);
}

// Reads a table of native operations that a type publishes as a capsule
// attribute.  Returns nullptr with ImportError set when there is none.
inline const void *import_capsule(PyTypeObject *type, const char *attr, const char *capsule_name, const char *modname,
                                  const char *cls) {
    PyObject *cap = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), attr);
    const void *table = nullptr;
    if (cap != nullptr && PyCapsule_IsValid(cap, capsule_name)) table = PyCapsule_GetPointer(cap, capsule_name);
    Py_XDECREF(cap);
    if (table == nullptr) {
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_ImportError, "%.200s.%.200s publishes no table of row operations", modname, cls);
        if (cause != nullptr) {
            PyObject *err = PyErr_GetRaisedException();
            PyException_SetContext(err, cause);
            PyErr_SetRaisedException(err);
        }
    }
    return table;
}

}  // namespace frame
