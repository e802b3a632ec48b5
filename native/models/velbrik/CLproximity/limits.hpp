// Limit checks of the hybrid model's inputs: sparse matrices whose rows and
// columns the kernels index with, and models whose arrays must agree with
// n_components.  Built on frame/limits.hpp: each check returns false after
// one "[ERROR] <function>: ..." line.
//
// CSRMatrix validates its structure when it is built, but it keeps the
// caller's index and row-pointer arrays, which the caller can still change
// afterwards; every call therefore checks the structure of the rows it will
// read (linear in the rows and their entries).
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik::limits {

using frame::limits::Span;
using frame::limits::Spans;

// Entries a CSRMatrix stores: the shorter of its index and value arrays.
inline Py_ssize_t stored_entries(const CSRMatrix *m) {
    return std::min(m->indices_view.len, m->values_view.len) / static_cast<Py_ssize_t>(sizeof(std::int32_t));
}

// Row r of m spans entries inside [low, stored entries).
inline bool row_inside(const char *fn, const char *name, const CSRMatrix *m, std::int32_t r, std::int64_t low,
                       Py_ssize_t entries) {
    const std::int32_t start = row_start(m, r);
    const std::int32_t end = row_end(m, r);
    if (start >= low && start <= end && end <= entries) return true;
    ORVANE_LIMIT_ERROR(fn, "%s row %d spans entries [%d, %d), not inside [%lld, %zd)\n", name, r, start, end,
                       static_cast<long long>(low), entries);
    return false;
}

// Every row of m spans its own entries, in row order, within the stored
// entries, so that the rows together cover each entry at most once.
inline bool csr_sound(const char *fn, const char *name, const CSRMatrix *m) {
    const Py_ssize_t entries = stored_entries(m);
    std::int64_t low = 0;
    for (std::int32_t r = 0; r < m->rows; ++r) {
        if (!row_inside(fn, name, m, r, low, entries)) return false;
        low = row_end(m, r);
    }
    return true;
}

// Columns stored in the entries [start, end) are in [0, bound).
inline bool columns_below(const char *fn, const char *name, const CSRMatrix *m, std::int32_t r, std::int32_t start,
                          std::int32_t end, std::int32_t bound, const char *what) {
    const std::uint32_t limit = bound < 0 ? 0u : static_cast<std::uint32_t>(bound);
    bool ok = true;
    for (std::int32_t p = start; p < end; ++p) ok &= static_cast<std::uint32_t>(m->indices[p]) < limit;
    if (ok) return true;
    for (std::int32_t p = start; p < end; ++p) {
        if (static_cast<std::uint32_t>(m->indices[p]) >= limit) {
            ORVANE_LIMIT_ERROR(fn, "%s stores column %d at entry %d (row %d), out of range [0, %d) (%s)\n", name,
                               m->indices[p], p, r, bound, what);
            break;
        }
    }
    return false;
}

// The columns stored in row r of m (found sound) never decrease.
inline bool row_ascending(const char *fn, const char *name, const CSRMatrix *m, std::int32_t r) {
    const std::int32_t start = row_start(m, r);
    const std::int32_t end = row_end(m, r);
    for (std::int32_t p = start + 1; p < end; ++p) {
        if (m->indices[p] < m->indices[p - 1]) {
            ORVANE_LIMIT_ERROR(fn, "%s row %d is not in ascending column order (column %d at entry %d follows %d)\n",
                               name, r, m->indices[p], p, m->indices[p - 1]);
            return false;
        }
    }
    return true;
}

// Every column stored in a row of m (already found sound) is in [0, bound).
inline bool csr_columns_below(const char *fn, const char *name, const CSRMatrix *m, std::int32_t bound,
                              const char *what) {
    for (std::int32_t r = 0; r < m->rows; ++r) {
        if (!columns_below(fn, name, m, r, row_start(m, r), row_end(m, r), bound, what)) return false;
    }
    return true;
}

// One row, for calls that read a few rows of a large matrix: r is a row, it
// spans stored entries, and its columns are in [0, bound).
inline bool csr_row_fits(const char *fn, const char *name, const CSRMatrix *m, std::int32_t r, std::int32_t bound,
                         const char *what) {
    if (!row_inside(fn, name, m, r, 0, stored_entries(m))) return false;
    return columns_below(fn, name, m, r, row_start(m, r), row_end(m, r), bound, what);
}

// Feature rows of the model's arrays of one side, as a 32-bit bound.
inline std::int32_t item_rows(const FastVelbrik *m) {
    return static_cast<std::int32_t>(std::min<Py_ssize_t>(m->n_item_features, INT32_MAX));
}
inline std::int32_t user_rows(const FastVelbrik *m) {
    return static_cast<std::int32_t>(std::min<Py_ssize_t>(m->n_user_features, INT32_MAX));
}

// n_components (writable on the model) still matches the columns of the
// embedding arrays of both sides, and leaves room for the bias slot of a
// representation in a 32-bit count.  A model whose arrays were never set has
// no columns.
inline bool model_fits(const char *fn, const FastVelbrik *m) {
    const std::int32_t n = m->n_components;
    if (!frame::limits::at_least(fn, "model.n_components", n, 0)) return false;
    if (n == INT32_MAX) {
        ORVANE_LIMIT_ERROR(fn, "model.n_components=%d leaves no room for the bias slot in a 32-bit count\n", n);
        return false;
    }
    for (int k : {0, 6}) {
        const Py_buffer &v = m->views[k];
        const Py_ssize_t cols = (v.obj != nullptr && v.ndim == 2) ? v.shape[1] : 0;
        if (cols != n) {
            ORVANE_LIMIT_ERROR(fn, "model.n_components=%d does not match the %zd columns of %s\n", n, cols,
                               kModelArrays[k].qualified);
            return false;
        }
    }
    return true;
}

// Both feature matrices have sound rows whose columns are rows of the
// model's arrays of their side.
inline bool features_fit(const char *fn, const CSRMatrix *item_features, const CSRMatrix *user_features,
                         const FastVelbrik *model) {
    return csr_sound(fn, "item_features", item_features) && csr_sound(fn, "user_features", user_features) &&
           csr_columns_below(fn, "item_features", item_features, item_rows(model),
                             "rows of model.item_feature_embeddings") &&
           csr_columns_below(fn, "user_features", user_features, user_rows(model),
                             "rows of model.user_feature_embeddings");
}

// The tighter of two row bounds, with the name of the matrix that sets it.
struct RowBound {
    std::int32_t rows;
    const char *what;
};
inline RowBound tighter(const CSRMatrix *a, const char *a_what, const CSRMatrix *b, const char *b_what) {
    return a->rows <= b->rows ? RowBound{a->rows, a_what} : RowBound{b->rows, b_what};
}

// A trainer that draws negative items from the catalogue needs one.
inline bool has_catalogue(const char *fn, const CSRMatrix *item_features) {
    if (item_features->rows >= 1) return true;
    ORVANE_LIMIT_ERROR(fn, "item_features must have at least one row (got rows=%d)\n", item_features->rows);
    return false;
}

// The memory a call indexes with or writes, for frame::limits::disjoint.
inline Spans &add_model(Spans &spans, const FastVelbrik *m) {
    for (int k = 0; k < kModelArrayCount; ++k) spans.add({kModelArrays[k].qualified, m->views[k].buf, m->views[k].len});
    return spans;
}
// The index and row-pointer arrays of the matrix named `name`.
inline Spans &add_csr(Spans &spans, const CSRMatrix *m, const char *name) {
    spans.add({name, m->indices_view.buf, m->indices_view.len, ".indices"});
    spans.add({name, m->indptr_view.buf, m->indptr_view.len, ".indptr"});
    return spans;
}
// Those of both feature matrices.
inline Spans &add_features(Spans &spans, const CSRMatrix *item_features, const CSRMatrix *user_features) {
    return add_csr(add_csr(spans, item_features, "item_features"), user_features, "user_features");
}
// An array of 32-bit elements the call indexes with or writes.
template <class T>
inline Span span_of(const char *name, frame::Vec<T> v) {
    return {name, v.data, v.size * static_cast<Py_ssize_t>(sizeof(T))};
}

}  // namespace velbrik::limits
