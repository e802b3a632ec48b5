// The hybrid model's types module: CSRMatrix and FastVelbrik.
//
// Both types keep the caller's arrays without copying (as held buffer views),
// so training changes the caller's model arrays in place.  CSRMatrix
// publishes its row operations as a capsule attribute of the type, which the
// consumer modules fetch at import (state.hpp).
#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/state.hpp"

#include <cstddef>
#include <cstring>

namespace velbrik {
namespace {

// ---------------------------------------------------------------------------
// CSRMatrix

std::int32_t csr_get_row_start(const CSRMatrix *m, std::int32_t row) { return m->indptr[row]; }
// Row r's entries occupy [indptr[r], indptr[r+1]), and r must lie in [0, rows). csr_init
// guarantees that indptr has rows + 1 entries, so reading row + 1 stays in range. For example,
// with indptr [0, 2, 2, 5], row 1 gives start 2 and end 2, which is an empty row, and row 2 gives
// entries 2 to 4.
std::int32_t csr_get_row_end(const CSRMatrix *m, std::int32_t row) { return m->indptr[row + 1]; }

// This single static table is what every initialised instance's ops points to. setup also wraps it
// in the capsule it publishes, so consumer modules reach these two functions through that capsule.
const CSRRowOps kCSRRowOps = {csr_get_row_start, csr_get_row_end};

// Safe to call more than once. Each view is released only when it holds an exporter, and it is
// then zeroed. A later call, whether from re-init or dealloc, therefore finds obj null and does
// nothing.
void csr_release(CSRMatrix *self) {
    for (Py_buffer *v : {&self->indices_view, &self->indptr_view, &self->values_view}) {
        if (v->obj != nullptr) PyBuffer_Release(v);
        std::memset(v, 0, sizeof(*v));
    }
    self->indices = self->indptr = nullptr;
    self->values = nullptr;
    // Counts go back to zero, so a released or never-initialised matrix reports itself as 0 x 0
    // with 0 entries.
    self->rows = self->cols = self->nnz = 0;
}

// Returns np.ascontiguousarray(obj, dtype) as a new reference.
PyObject *contiguous(PyObject *np, PyObject *obj, const char *dtype) {
    // NumPy returns the input array itself when it is already C-contiguous with the requested
    // dtype. The buffers taken from it then alias the matrix's own arrays, which is how the values
    // end up shared rather than copied.
    return PyObject_CallMethod(np, "ascontiguousarray", "Os", obj, dtype);
}

// Negative sizes are rejected as well, because the fields they feed are signed 32-bit counts.
bool fits_int32(Py_ssize_t v) { return v >= 0 && v <= INT32_MAX; }

constexpr frame::Param kCSRInitParams[] = {{"matrix", frame::Kind::Object}};
constexpr frame::Signature kCSRInitSig{"__init__", kCSRInitParams};
constexpr frame::Signature kCSRClassSig{"CSRMatrix", kCSRInitParams};
constexpr char kCSRProse[] = "\n"
                             "Compressed-row sparse matrix shared with the native kernels.\n\n"
                             "Parameters\n----------\n"
                             "matrix : scipy.sparse matrix or array\n"
                             "    Converted with ``tocsr()`` when not already CSR.  Indices and row\n"
                             "    pointers are stored as int32, values as float32 (converted only when\n"
                             "    the dtype differs, otherwise shared with the matrix).";

// Converts the input to CSR, fetches its three arrays as contiguous int32/int32/float32, takes
// buffer views and validates their structure. Only once every check passes does it replace the
// object's state. Any failure jumps to done, which drops everything acquired so far, so a failed
// re-init leaves the earlier matrix intact.
int csr_init(PyObject *py_self, PyObject *args, PyObject *kwds) {
    frame::Args<kCSRInitSig> bound;
    if (!bound.bind(args, kwds)) return -1;
    auto *self = reinterpret_cast<CSRMatrix *>(py_self);

    PyObject *matrix = Py_NewRef(bound.get<"matrix">());
    PyObject *np = nullptr, *indices = nullptr, *indptr = nullptr, *values = nullptr, *shape = nullptr;
    Py_buffer iv{}, pv{}, vv{};
    Py_ssize_t rows = 0, cols = 0;
    int rc = -1;

    // A missing or non-string format attribute just counts as not CSR. PyErr_Clear discards the
    // lookup's error so the tocsr path can run.
    PyObject *format = PyObject_GetAttrString(matrix, "format");
    const bool is_csr =
        format != nullptr && PyUnicode_Check(format) && PyUnicode_CompareWithASCIIString(format, "csr") == 0;
    Py_XDECREF(format);
    PyErr_Clear();
    if (!is_csr) {
        PyObject *csr = PyObject_CallMethod(matrix, "tocsr", nullptr);
        if (csr == nullptr) {
            // Only a missing tocsr method becomes the friendlier TypeError. Any other exception
            // raised inside tocsr propagates unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "CSRMatrix expects a SciPy sparse matrix or array, got %.200s",
                             Py_TYPE(matrix)->tp_name);
            }
            goto done;
        }
        // The converted matrix replaces the held reference and the previous one is dropped. From
        // here on, matrix always names a CSR object.
        Py_SETREF(matrix, csr);
    }
    if ((np = PyImport_ImportModule("numpy")) == nullptr) goto done;
    if ((shape = PyObject_GetAttrString(matrix, "shape")) == nullptr) goto done;
    // The format "nn" demands a tuple of exactly two sizes. The text after ';' replaces the
    // default error message.
    if (!PyArg_ParseTuple(shape, "nn;CSRMatrix expects a two-dimensional matrix", &rows, &cols)) goto done;
    {
        PyObject *raw;
        if ((raw = PyObject_GetAttrString(matrix, "indices")) == nullptr) goto done;
        indices = contiguous(np, raw, "int32");
        Py_DECREF(raw);
        if (indices == nullptr) goto done;
        if ((raw = PyObject_GetAttrString(matrix, "indptr")) == nullptr) goto done;
        indptr = contiguous(np, raw, "int32");
        Py_DECREF(raw);
        if (indptr == nullptr) goto done;
        // float32 values are kept as they are; anything else is converted.
        if ((raw = PyObject_GetAttrString(matrix, "data")) == nullptr) goto done;
        values = contiguous(np, raw, "float32");
        Py_DECREF(raw);
        if (values == nullptr) goto done;
    }
    // The dtype is not rechecked here because contiguous already forced int32. The item size of 4
    // bytes is what the len / 4 counts below rely on.
    if (PyObject_GetBuffer(indices, &iv, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) goto done;
    if (PyObject_GetBuffer(indptr, &pv, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) goto done;
    // The value buffer must be writable. If an array refuses that, the error is cleared and
    // np.array makes a writable float32 copy. From then on the values are no longer shared with
    // the caller's matrix.
    if (PyObject_GetBuffer(values, &vv, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) {
        // A read-only value array is copied: callers write ranks into it.
        PyErr_Clear();
        PyObject *copy = PyObject_CallMethod(np, "array", "Os", values, "float32");
        if (copy == nullptr) goto done;
        Py_SETREF(values, copy);
        if (PyObject_GetBuffer(values, &vv, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) goto done;
    }
    {
        // Entries are counted from the byte length at 4 bytes each, so a 20-byte indices buffer
        // means nnz = 5.
        const Py_ssize_t nnz = iv.len / 4;
        const auto *ind = static_cast<const std::int32_t *>(iv.buf);
        const auto *ptr = static_cast<const std::int32_t *>(pv.buf);
        // This range check comes before the narrowing casts into the int32 fields further down.
        if (!fits_int32(rows) || !fits_int32(cols) || !fits_int32(nnz)) {
            PyErr_Format(PyExc_ValueError, "CSRMatrix: shape (%zd, %zd) with %zd entries exceeds the 32-bit range",
                         rows, cols, nnz);
            goto done;
        }
        if (iv.ndim != 1 || pv.ndim != 1 || vv.ndim != 1) {
            PyErr_SetString(PyExc_ValueError, "CSRMatrix: indices, indptr and data must be one-dimensional");
            goto done;
        }
        if (vv.len / 4 != nnz) {
            PyErr_Format(PyExc_ValueError, "CSRMatrix: %zd values for %zd indices", vv.len / 4, nnz);
            goto done;
        }
        // For example, rows = 3 requires indptr to hold exactly 4 entries.
        if (pv.len / 4 != rows + 1) {
            PyErr_Format(PyExc_ValueError, "CSRMatrix: indptr has length %zd, expected rows + 1 = %zd", pv.len / 4,
                         rows + 1);
            goto done;
        }
        // Reading ptr[rows] is only in bounds because the length check above passed first, so
        // these two checks must stay in this order.
        if (ptr[0] != 0 || ptr[rows] != nnz) {
            PyErr_Format(PyExc_ValueError, "CSRMatrix: indptr must start at 0 and end at nnz = %zd (got %d and %d)",
                         nnz, ptr[0], ptr[rows]);
            goto done;
        }
        // Non-decreasing pointers plus the endpoints 0 and nnz keep every row's range inside [0,
        // nnz].
        for (Py_ssize_t r = 0; r < rows; ++r) {
            if (ptr[r + 1] < ptr[r]) {
                PyErr_Format(PyExc_ValueError, "CSRMatrix: indptr decreases at row %zd", r);
                goto done;
            }
        }
        // Every stored column index must lie in [0, cols).
        for (Py_ssize_t p = 0; p < nnz; ++p) {
            if (ind[p] < 0 || ind[p] >= cols) {
                PyErr_Format(PyExc_ValueError, "CSRMatrix: column index %d at entry %zd is outside [0, %zd)", ind[p], p,
                             cols);
                goto done;
            }
        }
        // The old state is released only after validation succeeds. The local views are then
        // handed over by struct copy and cleared, so the cleanup at done does not release them a
        // second time.
        csr_release(self);
        self->ops = &kCSRRowOps;
        self->indices_view = iv;
        self->indptr_view = pv;
        self->values_view = vv;
        iv = pv = vv = Py_buffer{};
        self->indices = static_cast<std::int32_t *>(self->indices_view.buf);
        self->indptr = static_cast<std::int32_t *>(self->indptr_view.buf);
        self->values = static_cast<float *>(self->values_view.buf);
        self->rows = static_cast<std::int32_t>(rows);
        self->cols = static_cast<std::int32_t>(cols);
        self->nnz = static_cast<std::int32_t>(nnz);
        rc = 0;
    }
// On success the three locals are empty here, so only the Python references are dropped. The
// stored views keep their exporting arrays alive.
done:
    for (Py_buffer *v : {&iv, &pv, &vv})
        if (v->obj != nullptr) PyBuffer_Release(v);
    Py_XDECREF(np);
    Py_XDECREF(shape);
    Py_XDECREF(indices);
    Py_XDECREF(indptr);
    Py_XDECREF(values);
    // matrix always holds its own reference, taken with Py_NewRef or swapped in by Py_SETREF, so
    // it is dropped unconditionally.
    Py_DECREF(matrix);
    return rc;
}

void csr_dealloc(PyObject *py_self) {
    auto *self = reinterpret_cast<CSRMatrix *>(py_self);
    csr_release(self);
    Py_TYPE(py_self)->tp_free(py_self);
}

// Returns the object that exported the buffer, which is the backing array. Before a successful
// init this is None.
PyObject *view_owner(const Py_buffer &v) { return Py_NewRef(v.obj != nullptr ? v.obj : Py_None); }

PyObject *csr_get_indices(PyObject *s, void *) { return view_owner(reinterpret_cast<CSRMatrix *>(s)->indices_view); }
PyObject *csr_get_indptr(PyObject *s, void *) { return view_owner(reinterpret_cast<CSRMatrix *>(s)->indptr_view); }
PyObject *csr_get_values(PyObject *s, void *) { return view_owner(reinterpret_cast<CSRMatrix *>(s)->values_view); }

PyObject *csr_repr(PyObject *s) {
    auto *self = reinterpret_cast<CSRMatrix *>(s);
    return PyUnicode_FromFormat("<CSRMatrix %d x %d with %d stored entries>", self->rows, self->cols, self->nnz);
}

// All three attributes are read-only, having no setter. Writes go through the shared arrays
// themselves.
PyGetSetDef csr_getset[] = {
    {"indices", csr_get_indices, nullptr, "Column index of each stored entry (int32), row after row.", nullptr},
    {"indptr", csr_get_indptr, nullptr, "Row pointers (int32): row r owns entries indptr[r] to indptr[r+1] - 1.",
     nullptr},
    {"values", csr_get_values, nullptr, "Weight of each stored entry (float32), parallel to indices.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef csr_members[] = {
    {"rows", Py_T_INT, offsetof(CSRMatrix, rows), Py_READONLY, "Number of rows."},
    {"cols", Py_T_INT, offsetof(CSRMatrix, cols), Py_READONLY, "Number of columns."},
    {"nnz", Py_T_INT, offsetof(CSRMatrix, nnz), Py_READONLY, "Number of stored entries."},
    {nullptr, 0, 0, 0, nullptr},
};

// The type starts zeroed and is filled in by csr_type_fill inside setup, before PyType_Ready runs.
PyTypeObject CSRMatrixType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void csr_type_fill(PyTypeObject &t) {
    t.tp_name = "orvane.models.velbrik.CLproximity._native_state.CSRMatrix";
    t.tp_basicsize = sizeof(CSRMatrix);
    t.tp_dealloc = csr_dealloc;
    t.tp_repr = csr_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = frame::Doc<kCSRClassSig, kCSRProse>::text();
    t.tp_members = csr_members;
    t.tp_getset = csr_getset;
    t.tp_init = csr_init;
    // Generic allocation zero-fills the object, so dealloc on an instance whose init failed
    // releases nothing.
    t.tp_new = PyType_GenericNew;
}

// ---------------------------------------------------------------------------
// FastVelbrik

void fv_release(FastVelbrik *self) {
    // views[k] corresponds to entry k of kModelArrays. Releasing and zeroing here makes repeated
    // calls harmless.
    for (Py_buffer &v : self->views) {
        if (v.obj != nullptr) PyBuffer_Release(&v);
        std::memset(&v, 0, sizeof(v));
    }
    // The pointer-to-member in each table entry clears the matching float pointer.
    for (const ModelArray &a : kModelArrays) self->*a.field = nullptr;
    self->n_item_features = self->n_user_features = 0;
}

// The twelve arrays in the order of the model array table (so that entry k
// of kModelArrays is parameter k), then the scalars.
constexpr frame::Param kFVInitParams[] = {
#define VELBRIK_PARAM(name, side, ndim) {#name, ndim == 2 ? frame::Kind::FltMat : frame::Kind::FltVec},
    VELBRIK_MODEL_ARRAYS(VELBRIK_PARAM)
#undef VELBRIK_PARAM
        {"n_components", frame::Kind::Int},
    {"use_adadelta", frame::Kind::Bool},
    {"learning_rate", frame::Kind::Double},
    {"rho", frame::Kind::Double},
    {"epsilon", frame::Kind::Double},
    {"max_sampled", frame::Kind::Int},
};
// The constructor signature also drives argument binding. The FltMat and FltVec kinds decide how
// bind converts each array.
constexpr frame::Signature kFVInitSig{"__init__", kFVInitParams};
// The class docstring reads the constructor's parameters under the class name.
constexpr frame::Signature kFVClassSig{"FastVelbrik", kFVInitParams};
constexpr char kFVProse[] = "\n"
                            "State of the hybrid latent-feature model.\n"
                            "\n"
                            "The twelve float32 arrays are held without copying: training updates the\n"
                            "caller's arrays in place.  Per side, the embedding arrays are\n"
                            "(n_features, n_components) and the bias arrays (n_features,).\n"
                            "item_scale and user_scale start at 1.0.";

// Validates n_components and the per-side shapes before touching the object. Only then does it
// release the old views, adopt the new ones and set the scalars, so a rejected call keeps the
// previous state.
int fv_init(PyObject *py_self, PyObject *args, PyObject *kwds) {
    frame::Args<kFVInitSig> bound;
    if (!bound.bind(args, kwds)) return -1;
    auto *self = reinterpret_cast<FastVelbrik *>(py_self);

    const int n_components = bound.get<"n_components">();
    if (n_components < 0) {
        PyErr_Format(PyExc_ValueError, "n_components must be >= 0, got %d", n_components);
        return -1;
    }
    // One row count per side, that of its embeddings (the side's first
    // array); n_components columns for the 2-D arrays.
    Py_ssize_t side_rows[2] = {-1, -1};
    // This remembers which array fixed each side's row count, so the error message can name it.
    const char *side_first[2] = {nullptr, nullptr};
    for (int k = 0; k < kModelArrayCount; ++k) {
        const ModelArray &a = kModelArrays[k];
        const int side = static_cast<int>(a.side);
        const bool two_d = a.ndim == 2;
        const Py_ssize_t rows = two_d ? bound.matrix_at(k).rows : bound.floats_at(k).size;
        // The first array seen on a side sets that side's expected row count. For example, if the
        // item embeddings are (1000, 32) with n_components 32, every later item array needs 1000
        // rows, and the 2-D ones need 32 columns.
        if (side_first[side] == nullptr) {
            side_rows[side] = rows;
            side_first[side] = a.name;
        }
        // The first array is itself checked against n_components, since its rows trivially match.
        if (rows != side_rows[side] || (two_d && bound.matrix_at(k).cols != n_components)) {
            if (two_d) {
                PyErr_Format(PyExc_ValueError, "%s must have shape (%zd, n_components=%d), got (%zd, %zd)", a.name,
                             side_rows[side], n_components, rows, bound.matrix_at(k).cols);
            } else {
                PyErr_Format(PyExc_ValueError, "%s must have length %zd (the rows of %s), got %zd", a.name,
                             side_rows[side], side_first[side], rows);
            }
            return -1;
        }
    }
    fv_release(self);
    for (int k = 0; k < kModelArrayCount; ++k) {
        // views[k] now holds the buffer that fv_release later releases. The model's float pointer
        // aliases it directly, so training writes reach the caller's array.
        self->views[k] = *bound.take_view_at(k);
        self->*kModelArrays[k].field = static_cast<float *>(self->views[k].buf);
    }
    self->n_item_features = side_rows[static_cast<int>(Side::Item)];
    self->n_user_features = side_rows[static_cast<int>(Side::User)];
    self->n_components = n_components;
    self->use_adadelta = bound.get<"use_adadelta">() ? 1 : 0;
    // The hyperparameters arrive as doubles and are narrowed to float for storage.
    self->learning_rate = static_cast<float>(bound.get<"learning_rate">());
    self->rho = static_cast<float>(bound.get<"rho">());
    self->epsilon = static_cast<float>(bound.get<"epsilon">());
    self->max_sampled = bound.get<"max_sampled">();
    // Every init restarts both lazy regularization scales at 1.0.
    self->item_scale = 1.0;
    self->user_scale = 1.0;
    return 0;
}

void fv_dealloc(PyObject *py_self) {
    fv_release(reinterpret_cast<FastVelbrik *>(py_self));
    Py_TYPE(py_self)->tp_free(py_self);
}

// The closure carries the array index k stored by fv_getset_fill.
PyObject *fv_get_array(PyObject *s, void *closure) {
    return view_owner(reinterpret_cast<FastVelbrik *>(s)->views[reinterpret_cast<std::intptr_t>(closure)]);
}

// One attribute per model array, filled in from the table at set-up.
PyGetSetDef fv_getset[kModelArrayCount + 1] = {};

// The table was sized kModelArrayCount + 1, so its last entry stays zeroed as the required
// sentinel.
void fv_getset_fill() {
    for (int k = 0; k < kModelArrayCount; ++k)
        fv_getset[k] = {kModelArrays[k].name, fv_get_array, nullptr, nullptr,
                        reinterpret_cast<void *>(static_cast<std::intptr_t>(k))};
}

// These members are writable (flags 0), so Python code can change hyperparameters and scales after
// construction.
PyMemberDef fv_members[] = {
    {"n_components", Py_T_INT, offsetof(FastVelbrik, n_components), 0, "Latent dimensions."},
    {"use_adadelta", Py_T_INT, offsetof(FastVelbrik, use_adadelta), 0, "Non-zero selects adadelta steps."},
    {"learning_rate", Py_T_FLOAT, offsetof(FastVelbrik, learning_rate), 0, "Adagrad learning rate."},
    {"rho", Py_T_FLOAT, offsetof(FastVelbrik, rho), 0, "Adadelta decay."},
    {"epsilon", Py_T_FLOAT, offsetof(FastVelbrik, epsilon), 0, "Adadelta epsilon."},
    {"max_sampled", Py_T_INT, offsetof(FastVelbrik, max_sampled), 0, "Most negatives drawn per positive (WARP)."},
    {"item_scale", Py_T_DOUBLE, offsetof(FastVelbrik, item_scale), 0, "Lazy regularization scale of items."},
    {"user_scale", Py_T_DOUBLE, offsetof(FastVelbrik, user_scale), 0, "Lazy regularization scale of users."},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject FastVelbrikType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void fv_type_fill(PyTypeObject &t) {
    // Must run before PyType_Ready, which reads tp_getset.
    fv_getset_fill();
    t.tp_name = "orvane.models.velbrik.CLproximity._native_state.FastVelbrik";
    t.tp_basicsize = sizeof(FastVelbrik);
    t.tp_dealloc = fv_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = frame::Doc<kFVClassSig, kFVProse>::text();
    t.tp_members = fv_members;
    t.tp_getset = fv_getset;
    t.tp_init = fv_init;
    t.tp_new = PyType_GenericNew;
}

// Fills both types, readies them and then attaches the row-ops capsule to CSRMatrix's dictionary.
// tp_dict only exists after PyType_Ready, so that step has to come after it.
int setup(PyObject *module) {
    csr_type_fill(CSRMatrixType);
    fv_type_fill(FastVelbrikType);
    if (PyType_Ready(&CSRMatrixType) < 0 || PyType_Ready(&FastVelbrikType) < 0) return -1;
    // There is no destructor because the capsule points at the static kCSRRowOps table, which the
    // module never frees.
    PyObject *ops = PyCapsule_New(const_cast<CSRRowOps *>(&kCSRRowOps), kRowOpsCapsule, nullptr);
    if (ops == nullptr) return -1;
    int rc = PyDict_SetItemString(CSRMatrixType.tp_dict, kRowOpsAttr, ops);
    Py_DECREF(ops);
    if (rc < 0) return -1;
    // Writing straight into tp_dict bypasses the type's attribute cache, so the cache is
    // invalidated here.
    PyType_Modified(&CSRMatrixType);
    if (PyModule_AddObjectRef(module, "CSRMatrix", reinterpret_cast<PyObject *>(&CSRMatrixType)) < 0) return -1;
    if (PyModule_AddObjectRef(module, "FastVelbrik", reinterpret_cast<PyObject *>(&FastVelbrikType)) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace velbrik

// The dotted name matches the prefix of both tp_name strings set above.
ORVANE_MODULE(_native_state, "orvane.models.velbrik.CLproximity._native_state", velbrik::setup)
