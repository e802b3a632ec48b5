// Module initialisation shared by every extension module.
//
// Multi-phase initialisation with exactly two slots:
//   create  - one interpreter per process; a module imported before (and
//             since removed from sys.modules) is handed back as it is;
//   execute - runs once: version check, then the module's own set-up
//             (NumPy, shared types, registration).  A failure drops the
//             half-built module so that a later import starts afresh.
//
// Each extension module is a single translation unit, so the state below is
// private to it.  A module ends with
//
//     ORVANE_MODULE(_native_auc, "orvane.models.velbrik.CLproximity._native_auc", setup)
//
// where `int setup(PyObject *module)` returns 0, or -1 with an exception set.
#pragma once

#include "frame/compat.hpp"

#include <cstdint>

#include "frame/args.hpp"

namespace frame {
namespace detail {

struct ModuleState {
    const char *qualname = nullptr;
    const char *shortname = nullptr;
    int (*setup)(PyObject *) = nullptr;
    std::int64_t interpreter_id = -1;
    PyObject *module = nullptr;  // strong reference, kept for the life of the process
};

static ModuleState g_module_state;

// Copies spec.<attr> into the module namespace as <name>.
inline int copy_spec_attr(PyObject *spec, PyObject *dict, const char *attr, const char *name, bool none_too) {
    PyObject *value = PyObject_GetAttrString(spec, attr);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int rc = 0;
    if (none_too || value != Py_None) rc = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return rc;
}

inline PyObject *module_create(PyObject *spec, PyModuleDef *) {
    ModuleState &st = g_module_state;
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (st.interpreter_id == -1) {
        st.interpreter_id = id;
    } else if (id != st.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (st.module != nullptr) return Py_NewRef(st.module);

    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;
    PyObject *dict = PyModule_GetDict(module);
    if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

inline int check_python_version(const char *qualname) {
    const int rt_major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int rt_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, qualname, "does not match", rt_major, rt_minor);
}

inline int module_exec(PyObject *module) {
    ModuleState &st = g_module_state;
    if (st.module != nullptr) {
        if (st.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.shortname);
        return -1;
    }
    st.module = Py_NewRef(module);
    if (check_python_version(st.qualname) < 0 || st.setup(module) < 0) {
        Py_CLEAR(st.module);
        return -1;
    }
    return 0;
}

}  // namespace detail

inline PyObject *module_init(const char *qualname, const char *shortname, int (*setup)(PyObject *)) {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void *>(&detail::module_create)},
        {Py_mod_exec, reinterpret_cast<void *>(&detail::module_exec)},
        {0, nullptr},
    };
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, shortname, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    detail::g_module_state.qualname = qualname;
    detail::g_module_state.shortname = shortname;
    detail::g_module_state.setup = setup;
    return PyModuleDef_Init(&def);
}

// Adds a vectorcall function with keywords to the module; __module__ is the
// module's qualified name.
inline int add_functions(PyObject *module, PyMethodDef *methods) { return PyModule_AddFunctions(module, methods); }

}  // namespace frame

#define ORVANE_MODULE(shortname, qualname, setup) \
    PyMODINIT_FUNC PyInit_##shortname(void) { return frame::module_init(qualname, #shortname, setup); }

// The PyMethodDef entry of a function bound by the frame::Signature `sig`:
// its name and the first line of its docstring come from the table, the
// rest of the docstring is `prose` (a constexpr char array, or nullptr).
#define ORVANE_FUNCTION(impl, sig, prose)                                                                              \
    {(sig).name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(impl)), METH_FASTCALL | METH_KEYWORDS, \
     ::frame::Doc<sig, prose>::text()}
// The same for a method of the class named by `owner` (a constexpr char array).
#define ORVANE_METHOD(impl, sig, owner)                                                                                \
    {(sig).name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(impl)), METH_FASTCALL | METH_KEYWORDS, \
     ::frame::Doc<sig, nullptr, owner>::text()}
