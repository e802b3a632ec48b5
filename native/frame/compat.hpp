// The interpreter's C API as the modules use it, on every supported Python
// (3.10 to 3.13).
//
// The modules are written against the 3.13 API.  For an older interpreter
// this header supplies, under the same names, what that version lacks, each
// in terms of the calls the version has, with the same results and errors.
// Built against 3.13 it adds nothing.  Every frame header and module source
// includes <Python.h> through this header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 the member-definition table and its type codes live in
// structmember.h, without the Py_ prefix.
#include <structmember.h>
#define Py_T_INT T_INT
#define Py_T_FLOAT T_FLOAT
#define Py_T_DOUBLE T_DOUBLE
#define Py_READONLY READONLY
#endif

#if PY_VERSION_HEX < 0x030B0000
#include <cstdlib>

namespace frame::compat {
// The running interpreter's version in the layout of PY_VERSION_HEX (major,
// minor and micro; the release level is left at 0), read from its version
// string "3.10.13 (main, ...)": 3.11 publishes it as Py_Version.
inline unsigned long runtime_version() {
    const char *text = Py_GetVersion();
    char *end = nullptr;
    const unsigned long major = std::strtoul(text, &end, 10);
    const unsigned long minor = *end == '.' ? std::strtoul(end + 1, &end, 10) : 0;
    const unsigned long micro = *end == '.' ? std::strtoul(end + 1, &end, 10) : 0;
    return (major << 24) | (minor << 16) | (micro << 8);
}
}  // namespace frame::compat

#define Py_Version (::frame::compat::runtime_version())
#endif

#if PY_VERSION_HEX < 0x030C0000
// The exception being raised, normalised and with its traceback, as one
// object (3.12); the error indicator is cleared.
inline PyObject *PyErr_GetRaisedException(void) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr && PyException_SetTraceback(value, traceback) < 0) PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// Raises `exc` (a reference is stolen); nullptr clears the indicator.
inline void PyErr_SetRaisedException(PyObject *exc) {
    PyObject *type = nullptr, *traceback = nullptr;
    if (exc != nullptr) {
        type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
        traceback = PyException_GetTraceback(exc);
    }
    PyErr_Restore(type, exc, traceback);
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// Adds `value` to the module under `name` and steals the reference, also on
// failure; a nullptr value (a failed call before) returns -1.
inline int PyModule_Add(PyObject *module, const char *name, PyObject *value) {
    const int rc = PyModule_AddObjectRef(module, name, value);
    Py_XDECREF(value);
    return rc;
}

// An attribute that may be missing: 1 and a new reference when present, 0
// and nullptr when missing (the AttributeError is cleared), -1 on any other
// error.
inline int PyObject_GetOptionalAttrString(PyObject *obj, const char *name, PyObject **result) {
    *result = PyObject_GetAttrString(obj, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// A dictionary item by string key: 1 and a new reference when present, 0 and
// nullptr when missing, -1 on error.
inline int PyDict_GetItemStringRef(PyObject *dict, const char *key, PyObject **result) {
    *result = nullptr;
    PyObject *key_obj = PyUnicode_FromString(key);
    if (key_obj == nullptr) return -1;
    PyObject *item = PyDict_GetItemWithError(dict, key_obj);
    Py_DECREF(key_obj);
    if (item == nullptr) return PyErr_Occurred() ? -1 : 0;
    *result = Py_NewRef(item);
    return 1;
}
#endif
