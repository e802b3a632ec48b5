// Representation and scoring kernels of the hybrid model.
//
// A representation is n_components + 1 float32 values: the latent part, then
// the bias slot.  Every sum and product below is a float32 operation rounded
// where it stands; the module is compiled with -ffp-contract=off so that no
// product is fused into the following sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "frame/scratch.hpp"
#include "models/velbrik/CLproximity/access.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "simd/simd.hpp"

namespace velbrik {

// out = scale * sum over the row's entries of weight * (embedding row, bias),
// accumulated entry by entry in the order of the row.  The access policy A
// applies to the model's embeddings and biases (relaxed loads where other
// threads update them concurrently).
template <class A = PlainAccess>
inline void build_representation(const CSRMatrix *features, const float *embeddings, const float *biases,
                                 const FastVelbrik *model, std::int32_t row, double scale, float *out) {
    const std::int32_t start = row_start(features, row);
    const std::int32_t end = row_end(features, row);
    const std::int32_t n = model->n_components;
    for (std::int32_t j = 0; j <= n; ++j) out[j] = 0.0f;
    for (std::int32_t p = start; p < end; ++p) {
        const std::int32_t f = features->indices[p];
        const float w = static_cast<float>(static_cast<double>(features->values[p]) * scale);
        const float *e = embeddings + static_cast<std::ptrdiff_t>(f) * n;
        if constexpr (std::is_same_v<A, PlainAccess>) {
            for (std::int32_t j = 0; j < n; ++j) out[j] = out[j] + w * e[j];
        } else {
            // Whole-element loads first, four at a time (a shared-memory move,
            // simd.hpp), then the arithmetic on the copy, which the compiler
            // vectorises.
            constexpr std::int32_t kChunk = 64;
            alignas(16) float copy[kChunk];
            for (std::int32_t j0 = 0; j0 < n; j0 += kChunk) {
                const std::int32_t len = n - j0 < kChunk ? n - j0 : kChunk;
                std::int32_t j = 0;
                for (; j + 4 <= len; j += 4)
                    simd::store<float, 4>(copy + j, simd::shared_load<4, simd::Encoding::Legacy>(e + j0 + j));
                for (; j < len; ++j) copy[j] = A::load(e + j0 + j);
                for (j = 0; j < len; ++j) out[j0 + j] = out[j0 + j] + w * copy[j];
            }
        }
        out[n] = out[n] + w * A::load(biases + f);
    }
}

// build_representation of the entries of `row`, a vector of components at
// a time: the lanes are independent sums, each taken in the order of the
// row's entries, so every component has the bits of the scalar loop.
// Compiled for each instruction set (dispatch.hpp).
template <class A, simd::Isa I>
[[gnu::always_inline]] inline void represent(const CSRMatrix *features, RowRange row, const float *embeddings,
                                             const float *biases, std::int32_t n, double scale, float *out) {
    constexpr int F = simd::Traits<I>::floats;
    using vf = simd::vec<float, F>;
    const std::int32_t body = n / F * F;
    for (std::int32_t j = 0; j <= n; ++j) out[j] = 0.0f;
    for (std::int32_t p = row.start; p < row.stop; ++p) {
        const std::int32_t f = features->indices[p];
        const float w = static_cast<float>(static_cast<double>(features->values[p]) * scale);
        const float *e = embeddings + static_cast<std::ptrdiff_t>(f) * n;
        const vf wv = vf{} + w;
        for (std::int32_t j = 0; j < body; j += F)
            simd::store<float, F>(out + j, simd::load<float, F>(out + j) + wv * load_f<A, I, F>(e + j));
        for (std::int32_t j = body; j < n; ++j) out[j] = out[j] + w * A::load(e + j);
        out[n] = out[n] + w * A::load(biases + f);
    }
}

// Whether every row of `m` holds exactly one entry: its own column, with
// weight 1 (the features a model without side information has).  Then row r
// is entry r and feature r, which a search can use without reading the
// matrix: at a catalogue too large for the caches, reading a candidate's row
// pointers and entry costs two more memory accesses, one after the other,
// before its embedding row can even be asked for.
inline bool unit_diagonal(const CSRMatrix *m) {
    if (m->indptr[m->rows] != m->rows) return false;
    for (std::int32_t r = 0; r < m->rows; ++r)
        if (m->indptr[r] != r || m->indices[r] != r || m->values[r] != 1.0f) return false;
    return true;
}

// Asks for the model's rows (embeddings and their gradient accumulators) of
// the features of row `id` of `features`, the matrix of `side`, ahead of
// their use: only hints, which change no value.  With `diagonal` (the
// matrix is unit_diagonal), the row's entry is known without reading the
// matrix: the row's pointers, entry and weight are asked for alongside the
// model's rows (the biases too) instead of being read first.
inline void prefetch_feature_rows(const FastVelbrik *m, const CSRMatrix *features, Side side, std::int32_t id,
                                  bool diagonal = false) {
    const std::int32_t n = m->n_components;
    const bool items = side == Side::Item;
    const float *embeddings = items ? m->item_feature_embeddings : m->user_feature_embeddings;
    const float *grad_acc = items ? m->item_feature_grad_acc : m->user_feature_grad_acc;
    if (diagonal) {
        __builtin_prefetch(features->indptr + id);
        __builtin_prefetch(features->indices + id);
        __builtin_prefetch(features->values + id);
        __builtin_prefetch((items ? m->item_feature_biases : m->user_feature_biases) + id);
        __builtin_prefetch((items ? m->item_bias_grad_acc : m->user_bias_grad_acc) + id);
    }
    const RowRange range = diagonal ? RowRange{id, id + 1} : row_range(features, id);
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    for (std::int32_t p = range.start; p < range.stop && p < range.start + 4; ++p) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(diagonal ? p : features->indices[p]) * n;
        for (std::size_t b = 0; b < bytes; b += 64) {
            __builtin_prefetch(reinterpret_cast<const char *>(embeddings + at) + b);
            __builtin_prefetch(reinterpret_cast<const char *>(grad_acc + at) + b);
        }
    }
}

// The rows visit `i` of epoch `e` reads first, its user's and its positive
// item's, asked for ahead of their use (`users_diagonal`, `items_diagonal`:
// the feature matrices are unit_diagonal).
template <class Epoch>
inline void prefetch_visit(const Epoch &e, std::int64_t i, bool users_diagonal, bool items_diagonal) {
    const std::int32_t row = e.shuffle_indices[i];
    prefetch_feature_rows(e.model, e.user_features, Side::User, e.user_ids[row], users_diagonal);
    prefetch_feature_rows(e.model, e.item_features, Side::Item, e.item_ids[row], items_diagonal);
}

// Both bias slots first, then the latent products in increasing order.
inline float score_representations(const float *user, const float *item, std::int32_t n) {
    float acc = user[n] + item[n];
    for (std::int32_t i = 0; i < n; ++i) acc = acc + user[i] * item[i];
    return acc;
}

// Binary search among the row's (ascending) column indices, without
// branches on the comparisons: the range is halved keeping the upper half
// when its first value is at most `item`, so that an occurrence of `item`
// stays inside it; the last value left is the candidate.
inline bool row_contains(const CSRMatrix *matrix, std::int32_t row, std::int32_t item) {
    const std::int32_t start = row_start(matrix, row);
    const std::int32_t end = row_end(matrix, row);
    if (end <= start) return false;
    const std::int32_t *base = matrix->indices + start;
    std::size_t len = static_cast<std::size_t>(end - start);
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half] <= item ? base + half : base;
        len -= half;
    }
    return *base == item;
}

// Scratch of a trainer: the representations of a (user, positive item,
// negative item) triple, with room for `negatives` representations of
// candidate negatives (a batch of them in the WARP trainers).
struct TripleScratch {
    frame::Scratch<float> user_repr, pos_it_repr, neg_it_repr;

    explicit TripleScratch(std::int32_t n_components, std::size_t negatives = 1)
        : user_repr(static_cast<std::size_t>(n_components) + 1),
          pos_it_repr(static_cast<std::size_t>(n_components) + 1),
          neg_it_repr((static_cast<std::size_t>(n_components) + 1) * negatives) {}
    bool ok() const { return frame::all_ok(user_repr, pos_it_repr, neg_it_repr); }
};

}  // namespace velbrik
