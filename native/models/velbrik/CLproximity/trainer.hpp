// What the three trainer modules share at their boundary: the module set-up
// and the seed draw from the caller's random_state at the start of an epoch
// (and, in epoch_index.hpp, the checks of what an epoch indexes with).
#pragma once

#include <cstdint>

#include "frame/frame.hpp"
#include "frame/numpy.hpp"
#include "models/velbrik/CLproximity/epoch_index.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/random.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer_args.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik {

// Set-up of a trainer module: NumPy's array interface, the shared types, the
// module's functions, `np` (the numpy module, looked up again at every call)
// and SCALE_FOLD_THRESHOLD.
inline int setup_trainer(PyObject *module, PyMethodDef *methods) {
    if (frame::import_numpy() < 0 || bind_shared_types() < 0 || frame::add_functions(module, methods) < 0) return -1;
    PyObject *np = PyImport_ImportModule("numpy");
    if (np == nullptr || PyModule_Add(module, "np", np) < 0) return -1;
    return PyModule_Add(module, "SCALE_FOLD_THRESHOLD", PyFloat_FromDouble(SCALE_FOLD_THRESHOLD));
}

// The seeds of an epoch:
//     random_state.randint(0, np.iinfo(np.int32).max, size=count).astype(np.<dtype>)
// evaluated in Python's order, with `np` the trainer module's attribute as it
// stands at the call (NameError when it is gone, as Python would raise).  The
// result is held as a 1-D buffer of unsigned 32-bit integers until the
// object goes out of scope; any exception of the draw propagates.
class SeedArray {
  public:
    SeedArray() = default;
    SeedArray(const SeedArray &) = delete;
    SeedArray &operator=(const SeedArray &) = delete;
    ~SeedArray() {
        if (has_view_) PyBuffer_Release(&view_);
        Py_XDECREF(array_);
    }

    bool draw(PyObject *module, PyObject *random_state, int count, const char *dtype) {
        PyObject *randint = nullptr, *np = nullptr, *iinfo = nullptr, *int32 = nullptr, *info = nullptr;
        PyObject *high = nullptr, *drawn = nullptr, *astype = nullptr, *kind = nullptr;
        if ((randint = PyObject_GetAttrString(random_state, "randint")) && (np = module_np(module)) &&
            (iinfo = PyObject_GetAttrString(np, "iinfo")) && (int32 = PyObject_GetAttrString(np, "int32")) &&
            (info = PyObject_CallOneArg(iinfo, int32)) && (high = PyObject_GetAttrString(info, "max")) &&
            (drawn = call_randint(randint, high, count)) && (astype = PyObject_GetAttrString(drawn, "astype")) &&
            (kind = PyObject_GetAttrString(np, dtype))) {
            array_ = PyObject_CallOneArg(astype, kind);
        }
        for (PyObject *o : {randint, np, iinfo, int32, info, high, drawn, astype, kind}) Py_XDECREF(o);
        return array_ != nullptr && accept();
    }

    std::uint32_t *data() const { return static_cast<std::uint32_t *>(view_.buf); }
    Py_ssize_t size() const { return view_.shape[0]; }

  private:
    static PyObject *module_np(PyObject *module) {
        PyObject *np = PyObject_GetAttrString(module, "np");
        if (np == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
        }
        return np;
    }

    // randint(0, high, size=count)
    static PyObject *call_randint(PyObject *randint, PyObject *high, int count) {
        PyObject *low = PyLong_FromLong(0), *size = PyLong_FromLong(count), *kwnames = Py_BuildValue("(s)", "size");
        PyObject *result = nullptr;
        if (low != nullptr && size != nullptr && kwnames != nullptr) {
            PyObject *argv[] = {low, high, size};
            result = PyObject_Vectorcall(randint, argv, 2, kwnames);
        }
        for (PyObject *o : {low, size, kwnames}) Py_XDECREF(o);
        return result;
    }

    // A 1-D contiguous writable buffer of 4-byte unsigned integers.
    bool accept() {
        has_view_ = frame::accept_buffer(array_, &view_, 1, frame::Element::UInt);
        return has_view_;
    }

    PyObject *array_ = nullptr;
    Py_buffer view_{};
    bool has_view_ = false;
};

// _seed_generator(seed) of the WARP trainer modules: the calling thread's
// candidate generator of the module starts again from `seed` (for callers
// that want an epoch to repeat; without it the generator goes on from call
// to call).
constexpr frame::Param kSeedGeneratorParams[] = {{"seed", frame::Kind::U64}};
constexpr frame::Signature kSeedGeneratorSig{"_seed_generator", kSeedGeneratorParams, true};
constexpr char kSeedGeneratorProse[] = "\n"
                                       "Sets this thread's candidate generator of this module to the state that\n"
                                       "PCG32's seeding gives for seed (an int in [0, 2**64)).  The trainer's\n"
                                       "next call on this thread draws from there; random_state plays no part.\n";

inline PyObject *seed_generator(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kSeedGeneratorSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    thread_generator() = CandidateGenerator::seeded(a.get<"seed">());
    Py_RETURN_NONE;
}

}  // namespace velbrik
