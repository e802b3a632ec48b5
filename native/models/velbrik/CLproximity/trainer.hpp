// What the three trainer modules share at their boundary: the module set-up,
// the seed draw from the caller's random_state at the start of an epoch, and
// the checks of what an epoch indexes with.
#pragma once

#include <cstdint>

#include "frame/frame.hpp"
#include "frame/numpy.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik {

// Parameters of the trainers that visit (user, item, label, weight)
// examples in a given order: fit_warp and fit_bpr.
inline constexpr frame::Param kExampleEpochParams[] = {
    {"item_features", frame::Kind::Typed, &kCSRMatrix},
    {"user_features", frame::Kind::Typed, &kCSRMatrix},
    {"interactions", frame::Kind::Typed, &kCSRMatrix},
    {"user_ids", frame::Kind::IntVec},
    {"item_ids", frame::Kind::IntVec},
    {"Y", frame::Kind::FltVec},
    {"sample_weight", frame::Kind::FltVec},
    {"shuffle_indices", frame::Kind::IntVec},
    {"model", frame::Kind::Typed, &kFastVelbrik},
    {"learning_rate", frame::Kind::Double},
    {"item_alpha", frame::Kind::Double},
    {"user_alpha", frame::Kind::Double},
    {"num_threads", frame::Kind::Int},
    {"random_state", frame::Kind::Object},
    {"verbose", frame::Kind::Bool, nullptr, frame::Default::False},
};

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

// ---------------------------------------------------------------------------
// What an epoch indexes with
//
// Every trainer checks, before it touches the model, takes a lock or
// allocates, that the ids it will index with are in range and that none of
// the arrays it indexes with shares memory with the model, so that a call
// whose arguments do not fit together is reported (one "[ERROR]" line, model
// untouched) instead of reading or writing out of bounds.  Each trainer
// checks its own scalars and lengths first, then these.

// The arguments an epoch indexes with; `positives` is the users x items
// matrix of known positives, named `positives_name` ("interactions", "data").
struct EpochIndex {
    const char *fn;
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *positives;
    const char *positives_name;
    frame::Vec<std::int32_t> user_ids;
    frame::Vec<std::int32_t> item_ids;  // when has_item_ids (not for the k-OS trainer)
    bool has_item_ids;
    frame::Vec<std::int32_t> shuffle_indices;
    const FastVelbrik *model;
};

// The index of an example trainer (fit_warp, fit_bpr): positives in
// `interactions`, one user and one item id per example.
inline EpochIndex example_index(const char *fn, const CSRMatrix *item_features, const CSRMatrix *user_features,
                                const CSRMatrix *interactions, frame::Vec<std::int32_t> user_ids,
                                frame::Vec<std::int32_t> item_ids, frame::Vec<std::int32_t> shuffle_indices,
                                const FastVelbrik *model) {
    return {fn,       item_features, user_features, interactions,    "interactions",
            user_ids, item_ids,      true,          shuffle_indices, model};
}

// The first `n` user ids (and item ids), or those at the positions `at`
// selects, are rows of the feature matrices and of the positives (whose
// row bound names it), both feature matrices fit the model and the
// positives are sound.
inline bool epoch_rows_fit(const EpochIndex &e, Py_ssize_t n, const std::int32_t *at, const char *positives_rows) {
    using frame::limits::ids_below;
    namespace vl = velbrik::limits;
    const vl::RowBound users = vl::tighter(e.user_features, "rows of user_features", e.positives, positives_rows);
    return ids_below(e.fn, "user_ids", e.user_ids.data, n, users.rows, users.what, at) &&
           (!e.has_item_ids ||
            ids_below(e.fn, "item_ids", e.item_ids.data, n, e.item_features->rows, "rows of item_features", at)) &&
           vl::features_fit(e.fn, e.item_features, e.user_features, e.model) &&
           vl::csr_sound(e.fn, e.positives_name, e.positives);
}

// None of the arrays the epoch indexes with shares memory with the model or
// with `written`, the other memory the call writes.
inline bool epoch_memory_fits(const EpochIndex &e, frame::limits::Spans written) {
    namespace vl = velbrik::limits;
    frame::limits::Spans indexing{vl::span_of("user_ids", e.user_ids)};
    if (e.has_item_ids) indexing.add(vl::span_of("item_ids", e.item_ids));
    indexing.add(vl::span_of("shuffle_indices", e.shuffle_indices));
    vl::add_csr(vl::add_features(indexing, e.item_features, e.user_features), e.positives, e.positives_name);
    return frame::limits::disjoint(e.fn, indexing, vl::add_model(written, e.model));
}

}  // namespace velbrik
