// Weighted least squares for the hybrid model, one side at a time.
//
// With the other side's representations y_j fixed, the parameters V of one
// side (one row per feature) minimise
//
//     sum_r [ x_r' A_r x_r - 2 b_r' x_r ] + lambda * ||V||^2,   x_r = F_r V,
//     A_r = G + sum_{j in R_r} (c_rj - 1) y_j y_j',   b_r = sum_{j in R_r} c_rj y_j,
//
// where G = Y'Y is the Gramian of the other side, R_r the positives of row r
// and c_rj their confidences: the weighted squared error over every pair of
// the two sides (target 1 for positives, 0 elsewhere) up to a constant.
// Features that no row uses are left as they are.
//
// Two solvers, chosen from the feature matrix:
//   * identity-like features (every row one entry, no feature shared): the
//     rows are independent problems (w^2 A_r + lambda I) v = w b_r, each
//     taken cg_steps conjugate-gradient steps from the current parameters;
//   * any other features: conjugate gradient over the whole side, with the
//     Hessian applied matrix-free (x = F p, A_r x_r, F' back) and
//     preconditioned per feature row f by its exact d x d diagonal block
//     lambda I + sum_r F_rf^2 A_r (a Cholesky factor), or by that block's
//     diagonal when the blocks do not fit the memory budget.  On identity
//     features one preconditioned step is the exact solution.
// Both start from the current parameters and never increase the objective
// in exact arithmetic (each conjugate-gradient step minimises it over a
// growing subspace that contains the start).
//
// Numerical contract: the result is the same, bit for bit, for every number
// of threads (on one instruction set).  Rows and features are solved
// independently; the Gramian and every long dot product are sums of a fixed
// number of fixed partial sums (kChunks, whatever the team), added in order.
//
// Layout: representations and working vectors are padded to dp (a multiple
// of 16) zero components so that every kernel runs on whole vectors; the
// kernels are compiled for each instruction set and chosen once per process
// by simd::isa() (the table at the end).
#pragma once

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/simd.hpp"

namespace velbrik::als {

// The fixed partition of every reduction: partial sums over kChunks ranges.
constexpr std::int64_t kChunks = 64;
// Components of padding: the widest vector.
constexpr std::int32_t kPad = 16;

inline std::int32_t padded(std::int32_t d) { return (d + kPad - 1) / kPad * kPad; }

// Range c of kChunks over n items.
inline void chunk_range(std::int64_t n, std::int64_t c, std::int64_t *begin, std::int64_t *end) {
    *begin = n * c / kChunks;
    *end = n * (c + 1) / kChunks;
}

// A compressed-row matrix given by its arrays (already checked).
struct Csr {
    const std::int32_t *indptr;
    const std::int32_t *indices;
    const float *values;
    std::int64_t rows, cols;
};

// One side's problem.
struct Problem {
    Csr positives;          // rows x other rows, values = confidences c_rj
    Csr features;           // rows x nf, the side's feature matrix
    const float *others;    // other side's representations, n_other x dp
    const float *gram;      // G as floats, dp x dp (zero outside d x d)
    float *embeddings;      // nf x d, updated in place
    std::int64_t nf;        // features of the side
    std::int32_t d, dp;     // components, padded
    float lambda;           // regularization
    std::int32_t cg_steps;  // conjugate-gradient steps
};

// ---------------------------------------------------------------------------
// Kernels on whole vectors of W floats (n a multiple of W); always inlined
// into the per-instruction-set entries below.

// The sum of v's lanes, halves added lane by lane until one is left (a
// short chain, where a running sum over the lanes would be W additions long).
template <int N>
[[gnu::always_inline]] inline float lane_sum(simd::vec<float, N> v) {
    if constexpr (N == 1) {
        return v[0];
    } else {
        simd::vec<float, N / 2> lo, hi;
        __builtin_memcpy(&lo, &v, sizeof lo);
        __builtin_memcpy(&hi, reinterpret_cast<const char *>(&v) + sizeof lo, sizeof hi);
        return lane_sum<N / 2>(lo + hi);
    }
}

template <int W>
[[gnu::always_inline]] inline float dot(const float *a, const float *b, std::int32_t n) {
    using V = simd::vec<float, W>;
    V acc = {};
    for (std::int32_t k = 0; k < n; k += W) acc += simd::load<float, W>(a + k) * simd::load<float, W>(b + k);
    return lane_sum<W>(acc);
}

// y += a * x
template <int W>
[[gnu::always_inline]] inline void axpy(float a, const float *x, float *y, std::int32_t n) {
    using V = simd::vec<float, W>;
    const V av = V{} + a;
    for (std::int32_t k = 0; k < n; k += W)
        simd::store<float, W>(y + k, simd::load<float, W>(y + k) + av * simd::load<float, W>(x + k));
}

// Positives taken together: up to this many dot products run side by side
// (independent chains, where one at a time would wait on each addition), and
// their vectors are then added to out in one pass over it.
constexpr int kGroup = 4;

// For the positives e of a row (its entries first..last of the positives
// matrix, others y_j): out += sum_e (a_e + b_e (y_j . v)) y_j, with
// a_e = ca * c_e and b_e = cb * (c_e - 1) for the confidence c_e.  The
// positives are taken in groups of kGroup in the order of the row; a row's
// result depends on nothing else.
template <int W>
[[gnu::always_inline]] inline void add_positives(const Problem &s, std::int32_t first, std::int32_t last, float ca,
                                                 float cb, const float *v, float *out) {
    using V = simd::vec<float, W>;
    const Csr &p = s.positives;
    const std::int32_t dp = s.dp;
    for (std::int32_t e = first; e < last; e += kGroup) {
        const int m = last - e < kGroup ? static_cast<int>(last - e) : kGroup;
        const float *y[kGroup];
        V acc[kGroup];
        for (int g = 0; g < kGroup; ++g) {
            y[g] = s.others + static_cast<std::ptrdiff_t>(p.indices[g < m ? e + g : e]) * dp;
            acc[g] = V{};
        }
        for (std::int32_t k = 0; k < dp; k += W) {
            const V x = simd::load<float, W>(v + k);
            for (int g = 0; g < kGroup; ++g) acc[g] += simd::load<float, W>(y[g] + k) * x;
        }
        float coef[kGroup];
        for (int g = 0; g < kGroup; ++g) {
            const float c = g < m ? p.values[e + g] : 1.0f;
            coef[g] = g < m ? ca * c + cb * (c - 1.0f) * lane_sum<W>(acc[g]) : 0.0f;
        }
        if (m < kGroup) {  // the last few: a padded slot's vector may not be finite
            for (int g = 0; g < m; ++g) axpy<W>(coef[g], y[g], out, dp);
            continue;
        }
        const V c0 = V{} + coef[0], c1 = V{} + coef[1], c2 = V{} + coef[2], c3 = V{} + coef[3];
        for (std::int32_t k = 0; k < dp; k += W) {
            const V sum = (c0 * simd::load<float, W>(y[0] + k) + c1 * simd::load<float, W>(y[1] + k)) +
                          (c2 * simd::load<float, W>(y[2] + k) + c3 * simd::load<float, W>(y[3] + k));
            simd::store<float, W>(out + k, simd::load<float, W>(out + k) + sum);
        }
    }
}

// out = G v for the symmetric dp x dp G (rows of G as columns), v zero beyond d.
template <int W>
[[gnu::always_inline]] inline void gram_times(const float *gram, const float *v, float *out, std::int32_t d,
                                              std::int32_t dp) {
    for (std::int32_t k = 0; k < dp; ++k) out[k] = 0.0f;
    for (std::int32_t k = 0; k < d; ++k) axpy<W>(v[k], gram + static_cast<std::ptrdiff_t>(k) * dp, out, dp);
}

// out = w2 * A_r v + lambda * v
template <int W>
[[gnu::always_inline]] inline void apply_row(const Problem &s, std::int64_t row, float w2, const float *v, float *out) {
    gram_times<W>(s.gram, v, out, s.d, s.dp);
    add_positives<W>(s, s.positives.indptr[row], s.positives.indptr[row + 1], 0.0f, 1.0f, v, out);
    using V = simd::vec<float, W>;
    const V w2v = V{} + w2, lv = V{} + s.lambda;
    for (std::int32_t k = 0; k < s.dp; k += W)
        simd::store<float, W>(out + k, w2v * simd::load<float, W>(out + k) + lv * simd::load<float, W>(v + k));
}

// Rows solved together: the Gramian products of a batch are one pass over
// G, each element of G loaded once for kBatch vectors (G no longer streams
// from cache once per row and step).  A row's arithmetic is the same, in
// the same order, whatever batch it falls in.
constexpr int kBatch = 8;

// out[b] = G v[b] for the kBatch vectors (as gram_times, bit for bit).
template <int W>
[[gnu::always_inline]] inline void gram_times_batch(const float *gram, const float *const *v, float *const *out,
                                                    std::int32_t d, std::int32_t dp) {
    using V = simd::vec<float, W>;
    for (std::int32_t j = 0; j < dp; j += W) {
        V acc[kBatch];
        for (int b = 0; b < kBatch; ++b) acc[b] = V{};
        for (std::int32_t k = 0; k < d; ++k) {
            const V g = simd::load<float, W>(gram + static_cast<std::ptrdiff_t>(k) * dp + j);
            for (int b = 0; b < kBatch; ++b) acc[b] += (V{} + v[b][k]) * g;
        }
        for (int b = 0; b < kBatch; ++b) simd::store<float, W>(out[b] + j, acc[b]);
    }
}

// out = w2 * (out + sum (c - 1)(y . v) y) + lambda * v, out holding G v.
template <int W>
[[gnu::always_inline]] inline void finish_apply(const Problem &s, std::int64_t row, float w2, const float *v,
                                                float *out) {
    add_positives<W>(s, s.positives.indptr[row], s.positives.indptr[row + 1], 0.0f, 1.0f, v, out);
    using V = simd::vec<float, W>;
    const V w2v = V{} + w2, lv = V{} + s.lambda;
    for (std::int32_t k = 0; k < s.dp; k += W)
        simd::store<float, W>(out + k, w2v * simd::load<float, W>(out + k) + lv * simd::load<float, W>(v + k));
}

// Conjugate gradient on the rows begin..end (at most kBatch) of an
// identity-like side: row r, feature f with weight w, solves
// (w^2 A_r + lambda I) v = w b_r from v = embeddings[f], cg_steps steps.  scratch: (4 kBatch + 2) dp
// floats.
template <int W>
[[gnu::always_inline]] inline void solve_batch(const Problem &s, std::int64_t begin, std::int64_t end, float *scratch) {
    const std::int32_t d = s.d, dp = s.dp;
    const int m = static_cast<int>(end - begin);
    float *x[kBatch], *r[kBatch], *p[kBatch], *ap[kBatch], *out[kBatch];
    float w[kBatch];
    double rs[kBatch];
    bool live[kBatch];
    float *zero = scratch + 4 * kBatch * dp, *trash = zero + dp;
    std::fill(zero, zero + dp, 0.0f);
    for (int b = 0; b < kBatch; ++b) {
        x[b] = scratch + 4 * b * dp, r[b] = x[b] + dp, p[b] = r[b] + dp, ap[b] = p[b] + dp;
        live[b] = b < m;
        if (!live[b]) continue;
        const std::int32_t at = s.features.indptr[begin + b];
        w[b] = s.features.values[at];
        out[b] = s.embeddings + static_cast<std::ptrdiff_t>(s.features.indices[at]) * d;
        for (std::int32_t k = 0; k < dp; ++k) x[b][k] = k < d ? out[b][k] : 0.0f;
    }
    const float *in[kBatch];
    float *prod[kBatch];
    for (int b = 0; b < kBatch; ++b) in[b] = b < m ? x[b] : zero, prod[b] = b < m ? ap[b] : trash;
    gram_times_batch<W>(s.gram, in, prod, d, dp);
    using V = simd::vec<float, W>;
    for (int b = 0; b < m; ++b) {
        // r = w b_r - (w^2 A_r + lambda I) x in one pass over the positives:
        // -(w^2 G x + lambda x) + sum (w c - w^2 (c - 1) y . x) y.
        const std::int64_t row = begin + b;
        const V w2v = V{} + w[b] * w[b], lv = V{} + s.lambda;
        for (std::int32_t k = 0; k < dp; k += W)
            simd::store<float, W>(r[b] + k,
                                  -(w2v * simd::load<float, W>(ap[b] + k) + lv * simd::load<float, W>(x[b] + k)));
        add_positives<W>(s, s.positives.indptr[row], s.positives.indptr[row + 1], w[b], -(w[b] * w[b]), x[b], r[b]);
        std::memcpy(p[b], r[b], sizeof(float) * dp);
        rs[b] = dot<W>(r[b], r[b], dp);
    }
    for (std::int32_t it = 0; it < s.cg_steps; ++it) {
        bool any = false;
        for (int b = 0; b < m; ++b) {
            live[b] = live[b] && rs[b] > 1e-30;
            any = any || live[b];
        }
        if (!any) break;
        for (int b = 0; b < kBatch; ++b) in[b] = live[b] ? p[b] : zero, prod[b] = live[b] ? ap[b] : trash;
        gram_times_batch<W>(s.gram, in, prod, d, dp);
        for (int b = 0; b < m; ++b) {
            if (!live[b]) continue;
            finish_apply<W>(s, begin + b, w[b] * w[b], p[b], ap[b]);
            const double pap = dot<W>(p[b], ap[b], dp);
            if (!(pap > 0.0)) {
                live[b] = false;
                continue;
            }
            const float alpha = static_cast<float>(rs[b] / pap);
            axpy<W>(alpha, p[b], x[b], dp);
            axpy<W>(-alpha, ap[b], r[b], dp);
            const double rs_new = dot<W>(r[b], r[b], dp);
            const float beta = static_cast<float>(rs_new / rs[b]);
            for (std::int32_t k = 0; k < dp; ++k) p[b][k] = r[b][k] + beta * p[b][k];
            rs[b] = rs_new;
        }
    }
    for (int b = 0; b < m; ++b)
        for (std::int32_t k = 0; k < d; ++k) out[b][k] = x[b][k];
}

// out (dp x dp, upper triangle incl. diagonal, rows < d) += sum over the
// listed rows j of Y of weight_j * y_j y_j', in double; rows in groups of
// four, each element summed in the order of the rows.  ids null: rows
// begin..end of Y; weights null: 1.
template <int W>
[[gnu::always_inline]] inline void gram_rows(const float *ys, std::int32_t d, std::int32_t dp, const std::int32_t *ids,
                                             const double *weights, std::int64_t begin, std::int64_t end, double *out,
                                             double *tmp) {
    constexpr int L = W / 2;  // doubles per vector
    using D = simd::vec<double, L>;
    double *a[4], *b[4];
    for (int q = 0; q < 4; ++q) a[q] = tmp + 2 * q * dp, b[q] = a[q] + dp;
    for (std::int64_t t = begin; t < end; t += 4) {
        const int m = end - t < 4 ? static_cast<int>(end - t) : 4;
        for (int q = 0; q < 4; ++q) {
            if (q < m) {
                const std::int64_t j = ids ? ids[t + q] : t + q;
                const float *y = ys + j * dp;
                const double wt = weights ? weights[t + q] : 1.0;
                for (std::int32_t k = 0; k < dp; ++k) b[q][k] = y[k], a[q][k] = wt * static_cast<double>(y[k]);
            } else {
                for (std::int32_t k = 0; k < dp; ++k) a[q][k] = b[q][k] = 0.0;
            }
        }
        for (std::int32_t i = 0; i < d; ++i) {
            const D a0 = D{} + a[0][i], a1 = D{} + a[1][i], a2 = D{} + a[2][i], a3 = D{} + a[3][i];
            double *row = out + static_cast<std::ptrdiff_t>(i) * dp;
            for (std::int32_t k = i / L * L; k < dp; k += L) {
                const D sum = a0 * simd::load<double, L>(b[0] + k) + a1 * simd::load<double, L>(b[1] + k) +
                              a2 * simd::load<double, L>(b[2] + k) + a3 * simd::load<double, L>(b[3] + k);
                simd::store<double, L>(row + k, simd::load<double, L>(row + k) + sum);
            }
        }
    }
}

// out (dp x dp floats, upper triangle incl. diagonal, rows < d) += sum over
// rows begin..end of Y of y_j y_j', in float: one chunk of the Gramian,
// whose chunks are then added in double (few rows per chunk, so the float
// sums lose little).  Rows in groups of four, each element summed in the
// order of the rows.
template <int W>
[[gnu::always_inline]] inline void gram_chunk(const float *ys, std::int32_t d, std::int32_t dp, std::int64_t begin,
                                              std::int64_t end, float *out, const float *zero) {
    using V = simd::vec<float, W>;
    for (std::int64_t t = begin; t < end; t += 4) {
        const float *y[4];
        for (int q = 0; q < 4; ++q) y[q] = t + q < end ? ys + (t + q) * dp : zero;
        for (std::int32_t i = 0; i < d; ++i) {
            const V a0 = V{} + y[0][i], a1 = V{} + y[1][i], a2 = V{} + y[2][i], a3 = V{} + y[3][i];
            float *row = out + static_cast<std::ptrdiff_t>(i) * dp;
            for (std::int32_t k = i / W * W; k < dp; k += W) {
                const V sum = a0 * simd::load<float, W>(y[0] + k) + a1 * simd::load<float, W>(y[1] + k) +
                              a2 * simd::load<float, W>(y[2] + k) + a3 * simd::load<float, W>(y[3] + k);
                simd::store<float, W>(row + k, simd::load<float, W>(row + k) + sum);
            }
        }
    }
}

// sum over k < n of a[k] * b[k] in double: four vectors of partial sums
// (k mod 4 L, L doubles per vector), added in a fixed order, then the tail.
template <int W>
[[gnu::always_inline]] inline double dot_doubles(const double *a, const double *b, std::int32_t n) {
    constexpr int L = W / 2;
    using D = simd::vec<double, L>;
    D s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::int32_t k = 0;
    for (; k + 4 * L <= n; k += 4 * L) {
        s0 += simd::load<double, L>(a + k) * simd::load<double, L>(b + k);
        s1 += simd::load<double, L>(a + k + L) * simd::load<double, L>(b + k + L);
        s2 += simd::load<double, L>(a + k + 2 * L) * simd::load<double, L>(b + k + 2 * L);
        s3 += simd::load<double, L>(a + k + 3 * L) * simd::load<double, L>(b + k + 3 * L);
    }
    const D v = (s0 + s1) + (s2 + s3);
    double sum = 0.0;
    for (int l = 0; l < L; ++l) sum += v[l];
    for (; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

// In place: the lower factor L of the packed symmetric l (L L' = l), row by
// row; false when l is not numerically positive definite.
template <int W>
[[gnu::always_inline]] inline bool cholesky_packed(double *l, std::int32_t d) {
    for (std::int32_t i = 0; i < d; ++i) {
        double *li = l + i * (i + 1) / 2;
        for (std::int32_t j = 0; j <= i; ++j) {
            const double *lj = l + j * (j + 1) / 2;
            const double sum = li[j] - dot_doubles<W>(li, lj, j);
            if (i == j) {
                if (!(sum > 0.0) || !std::isfinite(sum)) return false;
                li[i] = std::sqrt(sum);
            } else {
                li[j] = sum / lj[j];
            }
        }
    }
    return true;
}

// The table of entries compiled for one instruction set.
struct Kernels {
    void (*solve_rows)(const Problem &, std::int64_t, std::int64_t, float *);
    void (*apply_rows)(const Problem &, const float *, float *, std::int64_t, std::int64_t);
    void (*gram_rows)(const float *, std::int32_t, std::int32_t, const std::int32_t *, const double *, std::int64_t,
                      std::int64_t, double *, double *);
    void (*gram_chunk)(const float *, std::int32_t, std::int32_t, std::int64_t, std::int64_t, float *, const float *);
    bool (*cholesky)(double *, std::int32_t);
};

#define VELBRIK_ALS_KERNELS(W, ...)                                                                               \
    struct Kernels##W {                                                                                           \
        __VA_ARGS__ static void solve_rows(const Problem &s, std::int64_t b, std::int64_t e, float *scratch) {    \
            for (std::int64_t r = b; r < e; r += kBatch)                                                          \
                solve_batch<W>(s, r, r + kBatch < e ? r + kBatch : e, scratch);                                   \
        }                                                                                                         \
        __VA_ARGS__ static void apply_rows(const Problem &s, const float *t, float *h, std::int64_t b,            \
                                           std::int64_t e) {                                                      \
            for (std::int64_t r = b; r < e; ++r) apply_row<W>(s, r, 1.0f, t + r * s.dp, h + r * s.dp);            \
        }                                                                                                         \
        __VA_ARGS__ static void gram(const float *ys, std::int32_t d, std::int32_t dp, const std::int32_t *ids,   \
                                     const double *w, std::int64_t b, std::int64_t e, double *out, double *tmp) { \
            gram_rows<W>(ys, d, dp, ids, w, b, e, out, tmp);                                                      \
        }                                                                                                         \
        __VA_ARGS__ static void chunk(const float *ys, std::int32_t d, std::int32_t dp, std::int64_t b,           \
                                      std::int64_t e, float *out, const float *zero) {                            \
            gram_chunk<W>(ys, d, dp, b, e, out, zero);                                                            \
        }                                                                                                         \
        __VA_ARGS__ static bool chol(double *l, std::int32_t d) { return cholesky_packed<W>(l, d); }              \
    };
VELBRIK_ALS_KERNELS(16, [[gnu::target("avx512f")]])
VELBRIK_ALS_KERNELS(8, [[gnu::target("avx2")]])
VELBRIK_ALS_KERNELS(4)
#undef VELBRIK_ALS_KERNELS

inline const Kernels &kernels() {
    static const Kernels chosen = [] {
        switch (simd::isa()) {
            case simd::Isa::Avx512:
                return Kernels{Kernels16::solve_rows, Kernels16::apply_rows, Kernels16::gram, Kernels16::chunk,
                               Kernels16::chol};
            case simd::Isa::Avx2:
                return Kernels{Kernels8::solve_rows, Kernels8::apply_rows, Kernels8::gram, Kernels8::chunk,
                               Kernels8::chol};
            default:
                return Kernels{Kernels4::solve_rows, Kernels4::apply_rows, Kernels4::gram, Kernels4::chunk,
                               Kernels4::chol};
        }
    }();
    return chosen;
}

}  // namespace velbrik::als
