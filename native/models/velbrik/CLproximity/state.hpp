// Layout of the hybrid model's shared types, CSRMatrix and FastVelbrik.
//
// The types module (_native_state.cpp) defines the types with exactly these
// structures, and every consumer module compiles against the same header, so
// the instance-size check at import compares like with like.  Consumers read
// and write the fields directly.
#pragma once

#include "frame/compat.hpp"

#include <cstdint>

#include "frame/args.hpp"
#include "frame/module.hpp"
#include "frame/types.hpp"

namespace velbrik {

struct CSRMatrix;

// Row operations CSRMatrix publishes with its type.  Row r owns entry
// positions get_row_start(r) .. get_row_end(r) - 1.  Safe to call from any
// thread without the interpreter lock; they never raise.
struct CSRRowOps {
    std::int32_t (*get_row_start)(const CSRMatrix *, std::int32_t row);
    std::int32_t (*get_row_end)(const CSRMatrix *, std::int32_t row);
};

struct CSRMatrix {
    PyObject_HEAD
    const CSRRowOps *ops;
    std::int32_t *indices;  // column of each entry, row after row
    std::int32_t *indptr;   // rows + 1 row pointers
    float *values;          // weight of each entry, parallel to indices
    std::int32_t rows;
    std::int32_t cols;
    std::int32_t nnz;
    // Owners of the three arrays (views held for the object's lifetime).
    Py_buffer indices_view;
    Py_buffer indptr_view;
    Py_buffer values_view;
};

// The model's twelve arrays, in field order: X(name, side, dimensions).
// Per side, the embeddings and their accumulators are [n_features x
// n_components] and the biases and theirs [n_features].
#define VELBRIK_MODEL_ARRAYS(X)               \
    X(item_feature_embeddings, Side::Item, 2) \
    X(item_feature_grad_acc, Side::Item, 2)   \
    X(item_feature_step_acc, Side::Item, 2)   \
    X(item_feature_biases, Side::Item, 1)     \
    X(item_bias_grad_acc, Side::Item, 1)      \
    X(item_bias_step_acc, Side::Item, 1)      \
    X(user_feature_embeddings, Side::User, 2) \
    X(user_feature_grad_acc, Side::User, 2)   \
    X(user_feature_step_acc, Side::User, 2)   \
    X(user_feature_biases, Side::User, 1)     \
    X(user_bias_grad_acc, Side::User, 1)      \
    X(user_bias_step_acc, Side::User, 1)

enum class Side : std::uint8_t { Item, User };

#define VELBRIK_COUNT(name, side, ndim) +1
inline constexpr int kModelArrayCount = 0 VELBRIK_MODEL_ARRAYS(VELBRIK_COUNT);
#undef VELBRIK_COUNT

struct FastVelbrik {
    PyObject_HEAD
#define VELBRIK_FIELD(name, side, ndim) float *name;
    VELBRIK_MODEL_ARRAYS(VELBRIK_FIELD)
#undef VELBRIK_FIELD
    std::int32_t n_components;
    std::int32_t use_adadelta;
    float learning_rate;
    float rho;
    float epsilon;
    std::int32_t max_sampled;
    double item_scale;
    double user_scale;
    // Row counts of the two sides (the first extent of the embeddings).
    Py_ssize_t n_item_features;
    Py_ssize_t n_user_features;
    Py_buffer views[kModelArrayCount];  // the caller's arrays, held without copying
};

// The model arrays as a table: the name, the name as messages give it, the
// side, the dimensions and the field.
struct ModelArray {
    const char *name;
    const char *qualified;  // "model.<name>"
    Side side;
    int ndim;
    float *FastVelbrik::*field;
};

inline constexpr ModelArray kModelArrays[kModelArrayCount] = {
#define VELBRIK_ENTRY(name, side, ndim) {#name, "model." #name, side, ndim, &FastVelbrik::name},
    VELBRIK_MODEL_ARRAYS(VELBRIK_ENTRY)
#undef VELBRIK_ENTRY
};

// Rows of the model's arrays of one side.
inline Py_ssize_t side_rows(const FastVelbrik *m, Side side) {
    return side == Side::Item ? m->n_item_features : m->n_user_features;
}

inline constexpr const char *kStateModule = "orvane.models.velbrik.CLproximity._native_state";
inline constexpr const char *kRowOpsAttr = "__row_ops__";
inline constexpr const char *kRowOpsCapsule = "orvane.models.velbrik.CLproximity._native_state.CSRRowOps";

// What a consumer module binds at import.
static PyTypeObject *CSRMatrix_Type = nullptr;
static PyTypeObject *FastVelbrik_Type = nullptr;
static const CSRRowOps *row_ops = nullptr;

// The two types as signature tables name them (frame::Param).
static constexpr frame::TypeRef kCSRMatrix{"CSRMatrix", &CSRMatrix_Type};
static constexpr frame::TypeRef kFastVelbrik{"FastVelbrik", &FastVelbrik_Type};

}  // namespace velbrik

template <>
inline constexpr const frame::TypeRef *frame::type_ref<velbrik::CSRMatrix> = &velbrik::kCSRMatrix;
template <>
inline constexpr const frame::TypeRef *frame::type_ref<velbrik::FastVelbrik> = &velbrik::kFastVelbrik;

namespace velbrik {

inline std::int32_t row_start(const CSRMatrix *m, std::int32_t row) { return row_ops->get_row_start(m, row); }
inline std::int32_t row_end(const CSRMatrix *m, std::int32_t row) { return row_ops->get_row_end(m, row); }

// Entry positions start .. stop - 1 of a row.
struct RowRange {
    std::int32_t start, stop;
    std::int32_t size() const { return stop - start; }
};

inline RowRange row_range(const CSRMatrix *m, std::int32_t row) { return {row_start(m, row), row_end(m, row)}; }

// Imports the types module and binds CSRMatrix (with its row operations),
// then FastVelbrik.  Nothing is kept unless every step succeeds.
inline int bind_shared_types() {
    PyObject *mod = PyImport_ImportModule(kStateModule);
    if (mod == nullptr) return -1;
    PyTypeObject *csr = frame::import_type(mod, kStateModule, "CSRMatrix", sizeof(CSRMatrix));
    const void *ops = nullptr;
    PyTypeObject *fv = nullptr;
    if (csr != nullptr) ops = frame::import_capsule(csr, kRowOpsAttr, kRowOpsCapsule, kStateModule, "CSRMatrix");
    if (ops != nullptr) fv = frame::import_type(mod, kStateModule, "FastVelbrik", sizeof(FastVelbrik));
    Py_DECREF(mod);
    if (fv == nullptr) {
        Py_XDECREF(csr);
        return -1;
    }
    CSRMatrix_Type = csr;
    FastVelbrik_Type = fv;
    row_ops = static_cast<const CSRRowOps *>(ops);
    return 0;
}

// Set-up of a module that uses the shared types and registers `methods`.
inline int setup_consumer(PyObject *module, PyMethodDef *methods) {
    if (bind_shared_types() < 0) return -1;
    return frame::add_functions(module, methods);
}

}  // namespace velbrik

// The end of the source of function module `name` of the hybrid family,
// after its own namespaces are closed: its method table (the entries given,
// then _take_failure), its set-up by `setup` (velbrik::setup_consumer or
// velbrik::setup_trainer) and its init function.
#define VELBRIK_MODULE(name, setup, ...)                                                                  \
    namespace velbrik {                                                                                   \
    namespace {                                                                                           \
    PyMethodDef kMethods[] = {__VA_ARGS__, ORVANE_TAKE_FAILURE_FUNCTION, {nullptr, nullptr, 0, nullptr}}; \
    int setup_module(PyObject *module) { return setup(module, kMethods); }                                \
    }                                                                                                     \
    }                                                                                                     \
    ORVANE_MODULE(name, "orvane.models.velbrik.CLproximity." #name, velbrik::setup_module)
