// State container of the two-tower model: TwoTowerModel.
//
// An instance keeps views of twenty caller-owned float32 arrays (embedding
// tables, dense-layer weights and biases of a user and an item tower, and a
// momentum buffer for each) and the three layer widths.  Nothing is copied:
// the training kernels write the caller's arrays through these views.
//
// Each array field holds one of
//   - nothing (nullptr): allocated, never constructed or restored;
//   - None: set from None, meaning "no array";
//   - a hold: a capsule owning the Py_buffer taken on the caller's array.
// Reading a field hands out a new FloatView that shares the hold, so a view
// keeps the caller's buffer alive after the field moves on or the instance
// is released.
//
// Reduction follows the module's layout checksum: the state is the 23 fields
// in alphabetical order, rebuilt through __pyx_unpickle_TwoTowerModel.
#include "frame/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tandrel {
namespace {

using frame::Default;
using frame::Kind;

constexpr char kClassName[] = "TwoTowerModel";
constexpr const char kTypeName[] = "orvane.models.tandrel.CLtowers._native_state.TwoTowerModel";
constexpr const char kRebuildName[] = "__pyx_unpickle_TwoTowerModel";
constexpr const char kHoldCapsule[] = "orvane.models.tandrel.CLtowers._native_state.hold";

// Layout checksums of the 23-field state: the first is the one we write, all
// three are accepted when rebuilding.
constexpr long kChecksum = 0x37768ef;
constexpr long kChecksums[3] = {0x37768ef, 0x5c4a186, 0x325514};

constexpr int kArrays = 20;
constexpr int kStateItems = 23;

// ---------------------------------------------------------------------------
// Holds on caller buffers

// Takes ownership of `view` (a buffer accepted by the frame) and returns the
// capsule that releases it when the last field or view lets go.
void hold_release(PyObject *capsule) {
    auto *view = static_cast<Py_buffer *>(PyCapsule_GetPointer(capsule, kHoldCapsule));
    if (view == nullptr) return;
    PyBuffer_Release(view);
    PyMem_Free(view);
}

PyObject *hold_new(Py_buffer *taken) {
    auto *view = static_cast<Py_buffer *>(PyMem_Malloc(sizeof(Py_buffer)));
    if (view == nullptr) {
        PyBuffer_Release(taken);
        return PyErr_NoMemory();
    }
    *view = *taken;
    *taken = Py_buffer{};
    PyObject *capsule = PyCapsule_New(view, kHoldCapsule, hold_release);
    if (capsule == nullptr) {
        PyBuffer_Release(view);
        PyMem_Free(view);
    }
    return capsule;
}

const Py_buffer *hold_view(PyObject *hold) {
    return static_cast<const Py_buffer *>(PyCapsule_GetPointer(hold, kHoldCapsule));
}

// ---------------------------------------------------------------------------
// FloatView: what an array attribute reads as

struct FloatView {
    PyObject_HEAD
    PyObject *hold;  // keeps the caller's buffer
    float *data;
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];  // row-major, in bytes
};

PyTypeObject FloatViewType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *view_new(PyObject *hold, float *data, int ndim, const Py_ssize_t *shape) {
    auto *v = PyObject_New(FloatView, &FloatViewType);
    if (v == nullptr) return nullptr;
    v->hold = Py_NewRef(hold);
    v->data = data;
    v->ndim = ndim;
    v->shape[0] = shape[0];
    v->shape[1] = ndim == 2 ? shape[1] : 1;
    v->strides[ndim - 1] = sizeof(float);
    if (ndim == 2) v->strides[0] = static_cast<Py_ssize_t>(sizeof(float)) * shape[1];
    return reinterpret_cast<PyObject *>(v);
}

// A fresh view of a whole held buffer.
PyObject *view_of_hold(PyObject *hold) {
    const Py_buffer *b = hold_view(hold);
    if (b == nullptr) return nullptr;
    return view_new(hold, static_cast<float *>(b->buf), b->ndim, b->shape);
}

void view_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<FloatView *>(self)->hold);
    PyObject_Free(self);
}

// Index along `axis`, negative from the end; false with IndexError outside.
bool view_index(const FloatView *v, PyObject *key, int axis, Py_ssize_t *out) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "array view indices must be integers, not %.200s", Py_TYPE(key)->tp_name);
        }
        return false;
    }
    const Py_ssize_t n = v->shape[axis];
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        PyErr_Format(PyExc_IndexError, "index out of bounds on dimension %d", axis + 1);
        return false;
    }
    *out = i;
    return true;
}

// Resolves `key` to one element (returns its address) or, for a single index
// into a matrix, to a row (sets *row, returns nullptr without an exception).
float *view_locate(const FloatView *v, PyObject *key, Py_ssize_t *row, bool *is_row) {
    *is_row = false;
    Py_ssize_t i = 0, j = 0;
    if (PyTuple_Check(key)) {
        if (PyTuple_GET_SIZE(key) != v->ndim) {
            PyErr_Format(PyExc_IndexError, "array view of %d dimension%s takes %d ind%s, got %zd", v->ndim,
                         v->ndim == 1 ? "" : "s", v->ndim, v->ndim == 1 ? "ex" : "ices", PyTuple_GET_SIZE(key));
            return nullptr;
        }
        if (!view_index(v, PyTuple_GET_ITEM(key, 0), 0, &i)) return nullptr;
        if (v->ndim == 2 && !view_index(v, PyTuple_GET_ITEM(key, 1), 1, &j)) return nullptr;
    } else {
        if (!view_index(v, key, 0, &i)) return nullptr;
        if (v->ndim == 2) {
            *is_row = true;
            *row = i;
            return nullptr;
        }
    }
    return v->data + (v->ndim == 2 ? i * v->shape[1] + j : i);
}

PyObject *view_subscript(PyObject *self, PyObject *key) {
    auto *v = reinterpret_cast<FloatView *>(self);
    Py_ssize_t row = 0;
    bool is_row;
    const float *p = view_locate(v, key, &row, &is_row);
    if (is_row) return view_new(v->hold, v->data + row * v->shape[1], 1, &v->shape[1]);
    if (p == nullptr) return nullptr;
    return PyFloat_FromDouble(*p);
}

int view_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    auto *v = reinterpret_cast<FloatView *>(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "array view elements cannot be deleted");
        return -1;
    }
    Py_ssize_t row = 0;
    bool is_row;
    float *p = view_locate(v, key, &row, &is_row);
    if (is_row) {
        PyErr_SetString(PyExc_TypeError, "assignment to an array view needs one index per dimension");
        return -1;
    }
    if (p == nullptr) return -1;
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return -1;
    *p = static_cast<float>(x);
    return 0;
}

Py_ssize_t view_length(PyObject *self) { return reinterpret_cast<FloatView *>(self)->shape[0]; }

PyObject *view_item(PyObject *self, Py_ssize_t i) {
    PyObject *key = PyLong_FromSsize_t(i);
    if (key == nullptr) return nullptr;
    PyObject *r = view_subscript(self, key);
    Py_DECREF(key);
    return r;
}

int view_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    auto *v = reinterpret_cast<FloatView *>(self);
    // Row-major and dense: only a Fortran-order request of a true matrix fails.
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && v->ndim == 2 && v->shape[0] > 1 && v->shape[1] > 1) {
        PyErr_SetString(PyExc_BufferError, "array view is not Fortran contiguous");
        return -1;
    }
    view->buf = v->data;
    view->obj = Py_NewRef(self);
    view->len = v->shape[0] * (v->ndim == 2 ? v->shape[1] : 1) * static_cast<Py_ssize_t>(sizeof(float));
    view->itemsize = sizeof(float);
    view->readonly = 0;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>("f") : nullptr;
    view->ndim = v->ndim;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? v->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? v->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyObject *view_get_shape(PyObject *self, void *) {
    auto *v = reinterpret_cast<FloatView *>(self);
    return v->ndim == 2 ? Py_BuildValue("(nn)", v->shape[0], v->shape[1]) : Py_BuildValue("(n)", v->shape[0]);
}

PyObject *view_get_ndim(PyObject *self, void *) { return PyLong_FromLong(reinterpret_cast<FloatView *>(self)->ndim); }

PyObject *view_get_base(PyObject *self, void *) {
    const Py_buffer *b = hold_view(reinterpret_cast<FloatView *>(self)->hold);
    if (b == nullptr) return nullptr;
    return Py_NewRef(b->obj != nullptr ? b->obj : Py_None);
}

PyObject *view_repr(PyObject *self) {
    auto *v = reinterpret_cast<FloatView *>(self);
    if (v->ndim == 2) return PyUnicode_FromFormat("<float32 array view of shape (%zd, %zd)>", v->shape[0], v->shape[1]);
    return PyUnicode_FromFormat("<float32 array view of shape (%zd,)>", v->shape[0]);
}

// A view shares the caller's memory; a copy of it could not, so it refuses
// to be reduced (and with it pickling and deep copies of a model that holds it).
PyObject *view_reduce(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object: it shares the memory of a caller's array",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

PyGetSetDef view_getset[] = {
    {"shape", view_get_shape, nullptr, "Extents, as a tuple.", nullptr},
    {"ndim", view_get_ndim, nullptr, "Number of dimensions (1 or 2).", nullptr},
    {"base", view_get_base, nullptr, "The object whose buffer this view shares.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef view_methods[] = {
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", view_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods view_as_mapping = {view_length, view_subscript, view_ass_subscript};
PySequenceMethods view_as_sequence = {view_length, nullptr, nullptr, view_item};
PyBufferProcs view_as_buffer = {view_getbuffer, nullptr};

void view_type_fill(PyTypeObject &t) {
    t.tp_name = "orvane.models.tandrel.CLtowers._native_state.FloatView";
    t.tp_basicsize = sizeof(FloatView);
    t.tp_dealloc = view_dealloc;
    t.tp_repr = view_repr;
    t.tp_as_sequence = &view_as_sequence;
    t.tp_as_mapping = &view_as_mapping;
    t.tp_as_buffer = &view_as_buffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Writable float32 view of an array held by a TwoTowerModel.\n\n"
               "Shares the caller's memory (exported through the buffer interface, so\n"
               "numpy.asarray wraps it without copying); v[i] or v[i, j] reads one\n"
               "element as a float and assigning one writes it in place.";
    t.tp_getset = view_getset;
    t.tp_methods = view_methods;
}

// ---------------------------------------------------------------------------
// TwoTowerModel

struct Field {
    PyObject *hold;  // nullptr (nothing), Py_None or a hold capsule
    float *data;
    Py_ssize_t rows, cols;  // cols is 0 for vectors
};

// The twenty arrays, in field order: X(name, dimensions, position among the
// constructor's parameters, which list the ten user and item arrays first
// and the ten momentum buffers after them).  Everything that names the
// arrays (fields, constructor parameters, attributes, the reduced state) is
// generated from this table.
#define TANDREL_ARRAYS(X)              \
    X(user_embeddings, 2, 0)           \
    X(user_w1, 2, 1)                   \
    X(user_b1, 1, 2)                   \
    X(user_w2, 2, 3)                   \
    X(user_b2, 1, 4)                   \
    X(user_embeddings_momentum, 2, 10) \
    X(user_w1_momentum, 2, 11)         \
    X(user_b1_momentum, 1, 12)         \
    X(user_w2_momentum, 2, 13)         \
    X(user_b2_momentum, 1, 14)         \
    X(item_embeddings, 2, 5)           \
    X(item_w1, 2, 6)                   \
    X(item_b1, 1, 7)                   \
    X(item_w2, 2, 8)                   \
    X(item_b2, 1, 9)                   \
    X(item_embeddings_momentum, 2, 15) \
    X(item_w1_momentum, 2, 16)         \
    X(item_b1_momentum, 1, 17)         \
    X(item_w2_momentum, 2, 18)         \
    X(item_b2_momentum, 1, 19)

enum FieldId : int {
#define TANDREL_ID(name, ndim, arg) F_##name,
    TANDREL_ARRAYS(TANDREL_ID)
#undef TANDREL_ID
};

struct TwoTowerModel {
    PyObject_HEAD
    Field arrays[kArrays];
    std::int32_t embedding_dim;
    std::int32_t hidden_dim;
    std::int32_t output_dim;
};

PyTypeObject TwoTowerModelType = {PyVarObject_HEAD_INIT(nullptr, 0)};

struct FieldInfo {
    const char *name;
    bool matrix;
    const char *doc;
};

constexpr FieldInfo kFields[kArrays] = {
#define TANDREL_FIELD(name, ndim, arg) {#name, ndim == 2, ndim == 2 ? #name ": 'flt[:, ::1]'" : #name ": 'flt[::1]'"},
    TANDREL_ARRAYS(TANDREL_FIELD)
#undef TANDREL_FIELD
};

// Puts `hold` (a new reference: capsule or None) into field `k` and returns
// the reference the field held before, for the caller to release once the
// instance is consistent again.
PyObject *field_swap(TwoTowerModel *self, int k, PyObject *hold) {
    Field &f = self->arrays[k];
    PyObject *old = f.hold;
    f.hold = hold;
    f.data = nullptr;
    f.rows = f.cols = 0;
    if (hold != Py_None) {
        const Py_buffer *b = hold_view(hold);
        f.data = static_cast<float *>(b->buf);
        f.rows = b->shape[0];
        f.cols = b->ndim == 2 ? b->shape[1] : 0;
    }
    return old;
}

// The value a field reads as: a new view, or None (also for nothing).
PyObject *field_get(const TwoTowerModel *self, int k) {
    PyObject *hold = self->arrays[k].hold;
    if (hold == nullptr || hold == Py_None) Py_RETURN_NONE;
    return view_of_hold(hold);
}

// Converts `value` as field `k` accepts it: None, or a buffer by the array
// rules.  Returns the new hold, or nullptr with an exception set.
PyObject *field_convert(int k, PyObject *value) {
    if (value == Py_None) return Py_NewRef(Py_None);
    Py_buffer view;
    if (!frame::accept_buffer(value, &view, kFields[k].matrix ? 2 : 1, frame::Element::Flt)) return nullptr;
    return hold_new(&view);
}

int field_assign(TwoTowerModel *self, int k, PyObject *value) {
    PyObject *hold = field_convert(k, value);
    if (hold == nullptr) return -1;
    Py_XDECREF(field_swap(self, k, hold));
    return 0;
}

// ---------------------------------------------------------------------------
// Construction

// Field receiving constructor argument i.
constexpr std::array<int, kArrays> kFieldOfArg = [] {
    std::array<int, kArrays> field{};
    constexpr int kArgOf[kArrays] = {
#define TANDREL_ARG(name, ndim, arg) arg,
        TANDREL_ARRAYS(TANDREL_ARG)
#undef TANDREL_ARG
    };
    for (int k = 0; k < kArrays; ++k) field[kArgOf[k]] = k;
    return field;
}();

// The constructor's parameters: the arrays in their order (None allowed),
// then verbose.
constexpr std::array<frame::Param, kArrays + 1> kInitParams = [] {
    std::array<frame::Param, kArrays + 1> params{};
    for (int i = 0; i < kArrays; ++i) {
        const FieldInfo &f = kFields[kFieldOfArg[i]];
        params[i] = {f.name, f.matrix ? Kind::FltMat : Kind::FltVec, nullptr, Default::Required, true};
    }
    params[kArrays] = {"verbose", Kind::Bool, nullptr, Default::False};
    return params;
}();
constexpr frame::Signature kInitSig{"__init__", kInitParams};
// The class docstring reads the constructor's parameters under the class name.
constexpr frame::Signature kConstructorSig{kClassName, kInitParams};
constexpr char kConstructorProse[] = "\n"
                                     "Le constructeur valide strictement les dimensions au niveau Python,\n"
                                     "avant que les pointeurs des tampons ne soient transmis aux noyaux de calcul.";
// Extents of a bound array; None counts as 0 everywhere.
struct Extents {
    Py_ssize_t rows = 0, cols = 0;
    bool operator==(const Extents &) const = default;
};

// The nineteen consistency checks, in order, of the extents of each field.
// Returns false with ValueError.
bool check_shapes(const Extents (&a)[kArrays], int E, int H, int O) {
    const Extents &user_embeddings = a[F_user_embeddings], &user_w1 = a[F_user_w1], &user_b1 = a[F_user_b1],
                  &user_w2 = a[F_user_w2], &user_b2 = a[F_user_b2];
    const Extents &item_embeddings = a[F_item_embeddings], &item_w1 = a[F_item_w1], &item_b1 = a[F_item_b1],
                  &item_w2 = a[F_item_w2], &item_b2 = a[F_item_b2];
    const Extents &user_embeddings_m = a[F_user_embeddings_momentum], &user_w1_m = a[F_user_w1_momentum],
                  &user_b1_m = a[F_user_b1_momentum], &user_w2_m = a[F_user_w2_momentum],
                  &user_b2_m = a[F_user_b2_momentum];
    const Extents &item_embeddings_m = a[F_item_embeddings_momentum], &item_w1_m = a[F_item_w1_momentum],
                  &item_b1_m = a[F_item_b1_momentum], &item_w2_m = a[F_item_w2_momentum],
                  &item_b2_m = a[F_item_b2_momentum];

    auto fail_extent = [](const char *what, Py_ssize_t got, const char *width, int want) {
        PyErr_Format(PyExc_ValueError, "%s.shape[0] (%zd) != %s (%d)", what, got, width, want);
        return false;
    };
    auto fail = [](const char *msg) {
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    };

    if (user_w1.rows != E) return fail_extent("user_w1", user_w1.rows, "embedding_dim", E);
    if (user_b1.rows != H) return fail_extent("user_b1", user_b1.rows, "hidden_dim", H);
    if (user_w2.rows != H) return fail_extent("user_w2", user_w2.rows, "hidden_dim", H);
    if (user_b2.rows != O) return fail_extent("user_b2", user_b2.rows, "output_dim", O);
    if (item_embeddings.cols != E) {
        PyErr_Format(PyExc_ValueError, "item_embeddings dim (%zd) != user embedding_dim (%d)", item_embeddings.cols, E);
        return false;
    }
    if (item_w1.rows != E || item_w1.cols != H)
        return fail("item_w1 shape mismatch with model architecture dimensions");
    if (item_b1.rows != H) return fail_extent("item_b1", item_b1.rows, "hidden_dim", H);
    if (item_w2.rows != H || item_w2.cols != O)
        return fail("item_w2 shape mismatch with model architecture dimensions");
    if (item_b2.rows != O) return fail_extent("item_b2", item_b2.rows, "output_dim", O);

    if (user_embeddings_m.rows != user_embeddings.rows || user_embeddings_m.cols != E)
        return fail("user_embeddings_momentum shape does not match user_embeddings");
    if (item_embeddings_m.rows != item_embeddings.rows || item_embeddings_m.cols != E)
        return fail("item_embeddings_momentum shape does not match item_embeddings");
    if (!(user_w1_m == user_w1)) return fail("user_w1_momentum shape does not match user_w1");
    if (user_b1_m.rows != user_b1.rows) return fail("user_b1_momentum shape does not match user_b1");
    if (!(user_w2_m == user_w2)) return fail("user_w2_momentum shape does not match user_w2");
    if (user_b2_m.rows != user_b2.rows) return fail("user_b2_momentum shape does not match user_b2");
    if (!(item_w1_m == item_w1)) return fail("item_w1_momentum shape does not match item_w1");
    if (item_b1_m.rows != item_b1.rows) return fail("item_b1_momentum shape does not match item_b1");
    if (!(item_w2_m == item_w2)) return fail("item_w2_momentum shape does not match item_w2");
    if (item_b2_m.rows != item_b2.rows) return fail("item_b2_momentum shape does not match item_b2");
    return true;
}

int ttm_init(PyObject *py_self, PyObject *args, PyObject *kwds) {
    frame::Args<kInitSig> bound;
    if (!bound.bind(args, kwds)) return -1;
    auto *self = reinterpret_cast<TwoTowerModel *>(py_self);

    // Extents by field; argument i is field kFieldOfArg[i] (the parameters
    // were generated from the field table).
    Extents ext[kArrays];
    for (int i = 0; i < kArrays; ++i) {
        if (bound.is_none_at(i)) continue;
        if (kInitParams[i].kind == Kind::FltMat) {
            const auto m = bound.matrix_at(i);
            ext[kFieldOfArg[i]] = {m.rows, m.cols};
        } else {
            ext[kFieldOfArg[i]] = {bound.floats_at(i).size, 0};
        }
    }
    // Widths come from the user tower, truncated to 32 bits.
    const auto E = static_cast<std::int32_t>(ext[F_user_embeddings].cols);
    const auto H = static_cast<std::int32_t>(ext[F_user_w1].cols);
    const auto O = static_cast<std::int32_t>(ext[F_user_w2].cols);
    if (!check_shapes(ext, E, H, O)) return -1;

    // Every hold is made before any field changes, so a failure here still
    // leaves the instance as it was.
    PyObject *holds[kArrays] = {};
    for (int i = 0; i < kArrays; ++i) {
        holds[i] = bound.is_none_at(i) ? Py_NewRef(Py_None) : hold_new(bound.take_view_at(i));
        if (holds[i] == nullptr) {
            for (int j = 0; j < i; ++j) Py_DECREF(holds[j]);
            return -1;
        }
    }
    PyObject *old[kArrays];
    for (int i = 0; i < kArrays; ++i) old[i] = field_swap(self, kFieldOfArg[i], holds[i]);
    self->embedding_dim = E;
    self->hidden_dim = H;
    self->output_dim = O;
    // Releasing the previous holds may run arbitrary code; the instance is
    // complete by now.
    for (PyObject *o : old) Py_XDECREF(o);

    ORVANE_DEBUG_TEXT(bound.get<"verbose">(),
                      "TwoTowerModel initialized: emb_dim=%d hid_dim=%d out_dim=%d | n_users=%d n_items=%d\n", E, H, O,
                      static_cast<int>(ext[F_user_embeddings].rows), static_cast<int>(ext[F_item_embeddings].rows));
    return 0;
}

void ttm_dealloc(PyObject *py_self) {
    auto *self = reinterpret_cast<TwoTowerModel *>(py_self);
    for (Field &f : self->arrays) Py_CLEAR(f.hold);
    Py_TYPE(py_self)->tp_free(py_self);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject *ttm_get_array(PyObject *self, void *closure) {
    return field_get(reinterpret_cast<TwoTowerModel *>(self),
                     static_cast<int>(reinterpret_cast<std::intptr_t>(closure)));
}

int ttm_set_array(PyObject *self, PyObject *value, void *closure) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    return field_assign(reinterpret_cast<TwoTowerModel *>(self),
                        static_cast<int>(reinterpret_cast<std::intptr_t>(closure)), value);
}

std::int32_t &width(PyObject *self, void *closure) {
    auto *m = reinterpret_cast<TwoTowerModel *>(self);
    switch (reinterpret_cast<std::intptr_t>(closure)) {
        case 0: return m->embedding_dim;
        case 1: return m->hidden_dim;
        default: return m->output_dim;
    }
}

PyObject *ttm_get_width(PyObject *self, void *closure) { return PyLong_FromLong(width(self, closure)); }

int ttm_set_width(PyObject *self, PyObject *value, void *closure) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int v;
    if (!frame::detail::to_int(value, &v)) return -1;
    width(self, closure) = v;
    return 0;
}

#define ARRAY_ATTR(k) \
    {kFields[k].name, ttm_get_array, ttm_set_array, kFields[k].doc, reinterpret_cast<void *>(std::intptr_t{k})}
#define WIDTH_ATTR(name, k) \
    {#name, ttm_get_width, ttm_set_width, #name ": 'int'", reinterpret_cast<void *>(std::intptr_t{k})}
#define TANDREL_ARRAY_ATTR(name, ndim, arg) ARRAY_ATTR(F_##name),
PyGetSetDef ttm_getset[] = {
    TANDREL_ARRAYS(TANDREL_ARRAY_ATTR)  // the arrays, in field order
    WIDTH_ATTR(embedding_dim, 0),
    WIDTH_ATTR(hidden_dim, 1),
    WIDTH_ATTR(output_dim, 2),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TANDREL_ARRAY_ATTR
#undef ARRAY_ATTR
#undef WIDTH_ATTR

// ---------------------------------------------------------------------------
// Reduction and restore

// The state, in alphabetical order of the field names: a width (0, 1, 2 for
// embedding, hidden, output) or an array field.
struct StateItem {
    bool is_width;
    int index;
};
constexpr const char *kWidthNames[] = {"embedding_dim", "hidden_dim", "output_dim"};

constexpr const char *state_name(const StateItem &it) {
    return it.is_width ? kWidthNames[it.index] : kFields[it.index].name;
}

constexpr bool name_before(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

constexpr std::array<StateItem, kStateItems> kStateOrder = [] {
    std::array<StateItem, kStateItems> order{};
    for (int k = 0; k < kArrays; ++k) order[k] = {false, k};
    for (int w = 0; w < 3; ++w) order[kArrays + w] = {true, w};
    // Insertion sort by name.
    for (int i = 1; i < kStateItems; ++i)
        for (int j = i; j > 0 && name_before(state_name(order[j]), state_name(order[j - 1])); --j) {
            const StateItem t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    return order;
}();

// "embedding_dim, hidden_dim, item_b1, ...": the state's field names, as the
// message of an incompatible checksum lists them.
constexpr std::size_t field_list(char *out) {
    std::size_t at = 0;
    for (int s = 0; s < kStateItems; ++s) {
        if (s > 0) at = frame::detail::put(out, at, ", ");
        at = frame::detail::put(out, at, state_name(kStateOrder[s]));
    }
    return at;
}
constexpr std::array<char, field_list(nullptr) + 1> kFieldListText = [] {
    std::array<char, field_list(nullptr) + 1> text{};
    field_list(text.data());
    return text;
}();
constexpr const char *kFieldList = kFieldListText.data();

// Module dict, for looking up the rebuild function at each reduction.
PyObject *g_module_dict = nullptr;

PyObject *build_state(TwoTowerModel *self) {
    PyObject *state = PyTuple_New(kStateItems);
    if (state == nullptr) return nullptr;
    for (int s = 0; s < kStateItems; ++s) {
        const StateItem &it = kStateOrder[s];
        PyObject *v = it.is_width ? ttm_get_width(reinterpret_cast<PyObject *>(self),
                                                  reinterpret_cast<void *>(std::intptr_t{it.index}))
                                  : field_get(self, it.index);
        if (v == nullptr) {
            Py_DECREF(state);
            return nullptr;
        }
        PyTuple_SET_ITEM(state, s, v);
    }
    return state;
}

constexpr frame::Signature kReduceSig{"__reduce_cython__", {}, true};

PyObject *ttm_reduce(PyObject *py_self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    {
        frame::Args<kReduceSig> bound;
        if (!bound.bind(args, nargs, kwnames)) return nullptr;
    }
    auto *self = reinterpret_cast<TwoTowerModel *>(py_self);
    PyObject *state = build_state(self);
    if (state == nullptr) return nullptr;

    PyObject *dict = nullptr;
    if (PyObject_GetOptionalAttrString(py_self, "__dict__", &dict) < 0) {
        Py_DECREF(state);
        return nullptr;
    }
    int keep_dict = 0;
    if (dict != nullptr && dict != Py_None) keep_dict = PyObject_IsTrue(dict);
    if (keep_dict < 0) {
        Py_DECREF(dict);
        Py_DECREF(state);
        return nullptr;
    }
    if (keep_dict) {
        PyObject *extended = PyTuple_New(kStateItems + 1);
        if (extended == nullptr) {
            Py_DECREF(dict);
            Py_DECREF(state);
            return nullptr;
        }
        for (int s = 0; s < kStateItems; ++s) PyTuple_SET_ITEM(extended, s, Py_NewRef(PyTuple_GET_ITEM(state, s)));
        PyTuple_SET_ITEM(extended, kStateItems, Py_NewRef(dict));
        Py_SETREF(state, extended);
    }
    Py_XDECREF(dict);

    // The rebuild function is looked up afresh, as the module holds it now.
    PyObject *rebuild = nullptr;
    if (PyDict_GetItemStringRef(g_module_dict, kRebuildName, &rebuild) < 0) {
        Py_DECREF(state);
        return nullptr;
    }
    if (rebuild == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", kRebuildName);
        Py_DECREF(state);
        return nullptr;
    }
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(py_self));
    PyObject *result = keep_dict ? Py_BuildValue("(N(OlO)N)", rebuild, type, kChecksum, Py_None, state)
                                 : Py_BuildValue("(N(OlN))", rebuild, type, kChecksum, state);
    return result;
}

// Applies a state tuple: the 23 fields in order (each at once, so a failing
// item leaves the earlier ones assigned), then the attribute dictionary.
int apply_state(PyObject *py_self, PyObject *state) {
    auto *self = reinterpret_cast<TwoTowerModel *>(py_self);
    const Py_ssize_t n = PyTuple_GET_SIZE(state);
    if (n < kStateItems) {
        PyErr_Format(PyExc_ValueError, "TwoTowerModel state needs %d items, got %zd", kStateItems, n);
        return -1;
    }
    for (int s = 0; s < kStateItems; ++s) {
        const StateItem &it = kStateOrder[s];
        PyObject *item = PyTuple_GET_ITEM(state, s);
        const int rc = it.is_width ? ttm_set_width(py_self, item, reinterpret_cast<void *>(std::intptr_t{it.index}))
                                   : field_assign(self, it.index, item);
        if (rc < 0) return -1;
    }
    if (n > kStateItems) {
        PyObject *extra = PyTuple_GET_ITEM(state, kStateItems);
        const int truth = PyObject_IsTrue(extra);
        if (truth < 0) return -1;
        if (truth) {
            PyObject *dict = PyObject_GetAttrString(py_self, "__dict__");
            if (dict == nullptr) return -1;
            int rc;
            if (PyDict_CheckExact(dict)) {
                rc = PyDict_Update(dict, extra);
            } else {
                PyObject *r = PyObject_CallMethod(dict, "update", "(O)", extra);
                rc = r == nullptr ? -1 : 0;
                Py_XDECREF(r);
            }
            Py_DECREF(dict);
            if (rc < 0) return -1;
        }
    }
    return 0;
}

constexpr frame::Param kSetstateParams[] = {{"__pyx_state", Kind::Object}};
constexpr frame::Signature kSetstateSig{"__setstate_cython__", kSetstateParams, true};

PyObject *ttm_setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kSetstateSig> bound;
    if (!bound.bind(args, nargs, kwnames)) return nullptr;
    PyObject *state = bound.get<"__pyx_state">();
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument '__pyx_state' must not be None");
        return nullptr;
    }
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    if (apply_state(self, state) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyTypeObject *const kTupleType = &PyTuple_Type;
constexpr frame::TypeRef kTuple{"tuple", &kTupleType};
constexpr frame::Param kRebuildParams[] = {
    {"__pyx_type", Kind::Object},
    {"__pyx_checksum", Kind::Long},
    {"__pyx_state", Kind::Typed, &kTuple, Default::Required, true},
};
constexpr frame::Signature kRebuildSig{kRebuildName, kRebuildParams, true};

PyObject *raise_incompatible(long checksum) {
    PyObject *pickle = PyImport_ImportModule("pickle");
    if (pickle == nullptr) return nullptr;
    PyObject *error = PyObject_GetAttrString(pickle, "PickleError");
    Py_DECREF(pickle);
    if (error == nullptr) return nullptr;
    // Python's own %x, so a negative checksum reads as it would in Python.
    PyObject *values = Py_BuildValue("(llll s)", checksum, kChecksums[0], kChecksums[1], kChecksums[2], kFieldList);
    PyObject *fmt =
        values ? PyUnicode_FromString("Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))") : nullptr;
    PyObject *msg = fmt ? PyUnicode_Format(fmt, values) : nullptr;
    if (msg != nullptr) PyErr_SetObject(error, msg);
    Py_XDECREF(msg);
    Py_XDECREF(fmt);
    Py_XDECREF(values);
    Py_DECREF(error);
    return nullptr;
}

PyObject *unpickle(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kRebuildSig> bound;
    if (!bound.bind(args, nargs, kwnames)) return nullptr;
    const long checksum = bound.get<"__pyx_checksum">();
    PyObject *state = bound.given<"__pyx_state">();  // a tuple or None
    if (checksum != kChecksums[0] && checksum != kChecksums[1] && checksum != kChecksums[2])
        return raise_incompatible(checksum);
    // TwoTowerModel.__new__(__pyx_type): the constructor does not run, and a
    // type that is not ours fails with the error of object creation.
    PyObject *result = PyObject_CallMethod(reinterpret_cast<PyObject *>(&TwoTowerModelType), "__new__", "(O)",
                                           bound.get<"__pyx_type">());
    if (result == nullptr) return nullptr;
    if (state != Py_None && apply_state(result, state) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyMethodDef ttm_methods[] = {
    ORVANE_METHOD(ttm_reduce, kReduceSig, kClassName),
    ORVANE_METHOD(ttm_setstate, kSetstateSig, kClassName),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef module_functions[] = {
    ORVANE_FUNCTION(unpickle, kRebuildSig, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

void ttm_type_fill(PyTypeObject &t) {
    t.tp_name = kTypeName;
    t.tp_basicsize = sizeof(TwoTowerModel);
    t.tp_dealloc = ttm_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = frame::Doc<kConstructorSig, kConstructorProse>::text();
    t.tp_getset = ttm_getset;
    t.tp_methods = ttm_methods;
    t.tp_init = ttm_init;
    t.tp_new = PyType_GenericNew;
}

// copy and pickle find the reduction under the standard names.
int bind_pickling(PyTypeObject *type) {
    PyObject *dict = type->tp_dict;
    PyObject *reduce = nullptr, *setstate = nullptr;
    int rc = -1;
    if (PyDict_GetItemStringRef(dict, "__reduce_cython__", &reduce) > 0 &&
        PyDict_GetItemStringRef(dict, "__setstate_cython__", &setstate) > 0 &&
        PyDict_SetItemString(dict, "__reduce__", reduce) == 0 &&
        PyDict_SetItemString(dict, "__setstate__", setstate) == 0) {
        PyType_Modified(type);
        rc = 0;
    }
    Py_XDECREF(reduce);
    Py_XDECREF(setstate);
    if (rc < 0) {
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
        if (cause != nullptr) {
            PyObject *err = PyErr_GetRaisedException();
            PyException_SetCause(err, cause);
            PyErr_SetRaisedException(err);
        }
    }
    return rc;
}

int setup(PyObject *module) {
    view_type_fill(FloatViewType);
    ttm_type_fill(TwoTowerModelType);
    if (PyType_Ready(&FloatViewType) < 0 || PyType_Ready(&TwoTowerModelType) < 0) return -1;
    if (bind_pickling(&TwoTowerModelType) < 0) return -1;
    g_module_dict = PyModule_GetDict(module);  // the module lives as long as the process
    if (PyModule_AddObjectRef(module, "TwoTowerModel", reinterpret_cast<PyObject *>(&TwoTowerModelType)) < 0) return -1;
    return frame::add_functions(module, module_functions);
}

}  // namespace
}  // namespace tandrel

ORVANE_MODULE(_native_state, "orvane.models.tandrel.CLtowers._native_state", tandrel::setup)
