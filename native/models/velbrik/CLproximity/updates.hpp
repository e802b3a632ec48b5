// Adaptive updates and lazy regularization of the hybrid model.
//
// update_feature_biases / update_feature_component step every parameter of
// one sparse feature row with adagrad or adadelta and return the sum of the
// per-feature step sizes.  Regularization is lazy: each step multiplies the
// parameters it touches by (1 + alpha * step), the model's item_scale and
// user_scale grow with every updated example, and fold_scales divides the
// scales into the parameters once they grow too large.
//
// Rounding points are part of the contract: values stored in the model are
// float32, step sizes, gradients and scales float64, and every conversion
// below is written out where it happens.
//
// Element access goes through an access policy so that the multi-threaded
// trainer can use relaxed atomic loads and stores of whole elements; the
// single-threaded trainers use plain memory access.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "models/velbrik/CLproximity/access.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {

inline constexpr double SCALE_FOLD_THRESHOLD = 1000000.0;

// Hyper-parameters of one step, as the kernels receive them.
struct StepRule {
    std::int32_t adadelta;  // the model's use_adadelta
    double learning_rate;   // the model's learning_rate widened (adagrad only)
    float rho;              // adadelta only
    float epsilon;          // adadelta only

    static StepRule of(const FastVelbrik *m) {
        return {m->use_adadelta, static_cast<double>(m->learning_rate), m->rho, m->epsilon};
    }
};

// One adaptive step of the parameter P with accumulators G and S.  Returns
// the step size lr_f used.
template <class A>
inline double step_parameter(float *P, float *G, float *S, double w, double g, double alpha, const StepRule &r) {
    if (r.adadelta == 0) {
        const float g_acc = A::load(G);
        const double lr = r.learning_rate / std::sqrt(static_cast<double>(g_acc));
        float p = A::load(P) - static_cast<float>((lr * w) * g);
        const double wg = w * g;
        A::store(G, static_cast<float>(wg * wg) + g_acc);
        p = static_cast<float>(1.0 + alpha * lr) * p;
        A::store(P, p);
        return lr;
    }
    const double rho = static_cast<double>(r.rho);
    const double wg = w * g;
    const float g_acc = static_cast<float>((wg * wg) * (1.0 - rho) + static_cast<double>(r.rho * A::load(G)));
    A::store(G, g_acc);
    const double lr =
        std::sqrt(static_cast<double>(A::load(S) + r.epsilon)) / std::sqrt(static_cast<double>(g_acc + r.epsilon));
    const double u = (lr * g) * w;
    A::store(S, static_cast<float>((u * u) * (1.0 - rho) + static_cast<double>(r.rho * A::load(S))));
    A::store(P, static_cast<float>(1.0 + alpha * lr) * (A::load(P) - static_cast<float>(u)));
    return lr;
}

// Steps the bias of every feature of entries start .. stop - 1.
template <class A = PlainAccess>
inline double update_feature_biases(const CSRMatrix *features, std::int32_t start, std::int32_t stop, float *P,
                                    float *G, float *S, double gradient, const StepRule &rule, double alpha) {
    double sum = 0.0;
    for (std::int32_t p = start; p < stop; ++p) {
        const std::int32_t f = features->indices[p];
        const double w = static_cast<double>(features->values[p]);
        sum = sum + step_parameter<A>(P + f, G + f, S + f, w, gradient, alpha, rule);
    }
    return sum;
}

// Steps latent component c (P, G, S are row-major with `cols` columns).
template <class A = PlainAccess>
inline double update_feature_component(const CSRMatrix *features, float *P, float *G, float *S, std::int32_t cols,
                                       std::int32_t c, std::int32_t start, std::int32_t stop, double gradient,
                                       const StepRule &rule, double alpha) {
    double sum = 0.0;
    for (std::int32_t p = start; p < stop; ++p) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(features->indices[p]) * cols + c;
        const double w = static_cast<double>(features->values[p]);
        sum = sum + step_parameter<A>(P + at, G + at, S + at, w, gradient, alpha, rule);
    }
    return sum;
}

// Divides every embedding and bias by its side's scale (a division, not a
// multiplication by the reciprocal) and resets both scales to 1.0.
// Accumulators are left alone.
template <class A = PlainAccess>
inline void fold_scales(FastVelbrik *m) {
    const std::int32_t n = m->n_components;
    auto fold_side = [n](float *emb, float *bias, Py_ssize_t rows, double scale) {
        const std::int32_t nrows = static_cast<std::int32_t>(rows);
        for (std::int32_t i = 0; i < nrows; ++i) {
            float *e = emb + static_cast<std::ptrdiff_t>(i) * n;
            for (std::int32_t j = 0; j < n; ++j)
                A::store(e + j, static_cast<float>(static_cast<double>(A::load(e + j)) / scale));
            A::store(bias + i, static_cast<float>(static_cast<double>(A::load(bias + i)) / scale));
        }
    };
    fold_side(m->item_feature_embeddings, m->item_feature_biases, m->n_item_features, A::load(&m->item_scale));
    fold_side(m->user_feature_embeddings, m->user_feature_biases, m->n_user_features, A::load(&m->user_scale));
    A::store(&m->item_scale, 1.0);
    A::store(&m->user_scale, 1.0);
}

// Fold test: a scale strictly above the threshold folds, under reg_lock and
// after testing again.  NaN never passes.
template <class A = PlainAccess>
inline void fold_if_needed(FastVelbrik *m, omp_lock_t *reg_lock) {
    auto exceeded = [m] {
        return A::load(&m->item_scale) > SCALE_FOLD_THRESHOLD || A::load(&m->user_scale) > SCALE_FOLD_THRESHOLD;
    };
    if (!exceeded()) return;
    omp_set_lock(reg_lock);
    if (exceeded()) fold_scales<A>(m);
    omp_unset_lock(reg_lock);
}

// scale = factor * scale, stored only when the bits change.  Writing
// back an unchanged value (both alphas 0) would only make the threads of a
// team fight over the scales' cache line.
template <class A>
inline void grow_scale(double *scale, double factor) {
    const double old = A::load(scale);
    const double value = factor * old;
    if (std::memcmp(&old, &value, sizeof(double)) != 0) A::store(scale, value);
}

// Everything one update of a (user, positive item, negative item) triple with
// loss L reads: the rows, the three representations and the strengths.
struct Triple {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    std::int32_t user_id;
    std::int32_t positive_item_id;
    std::int32_t negative_item_id;
    const float *user_repr;
    const float *pos_it_repr;
    const float *neg_it_repr;
};

// ---------------------------------------------------------------------------
// Component updates of one row entry, all components at once.
//
// update_feature_component steps column c of the entry's feature row; the
// trainers call it for c = 0, 1, ... with the rows of a triple interleaved.
// Elements of different columns never meet, so the same steps can be taken
// entry by entry with the columns in vector lanes: every element still sees
// its own steps in the same order, with the same operations and roundings
// (IEEE vector square root, division and conversions are exact lane for lane).
// The per-call step-size sums are kept per column and added to the triple's
// float64 sum afterwards in the original call order.

namespace lanes {

template <int W>
struct Vectors {
    typedef double d __attribute__((vector_size(W * sizeof(double))));
    typedef float f __attribute__((vector_size(W * sizeof(float))));
    typedef float f_u __attribute__((vector_size(W * sizeof(float)), aligned(4)));
    typedef double d_u __attribute__((vector_size(W * sizeof(double)), aligned(8)));
};

// Lane-wise IEEE square root (vsqrtpd / sqrtpd), exactly std::sqrt per lane.
#if defined(__clang__)
template <int W>
[[gnu::always_inline]] inline typename Vectors<W>::d vsqrt(typename Vectors<W>::d x) {
    return __builtin_elementwise_sqrt(x);
}
#else
template <int W>
[[gnu::always_inline]] inline typename Vectors<W>::d vsqrt(typename Vectors<W>::d x);
template <>
[[gnu::always_inline]] inline Vectors<8>::d vsqrt<8>(Vectors<8>::d x) {
    Vectors<8>::d r;
    asm("vsqrtpd %1, %0" : "=v"(r) : "v"(x));
    return r;
}
template <>
[[gnu::always_inline]] inline Vectors<4>::d vsqrt<4>(Vectors<4>::d x) {
    Vectors<4>::d r;
    asm("vsqrtpd %1, %0" : "=x"(r) : "x"(x));
    return r;
}
template <>
[[gnu::always_inline]] inline Vectors<2>::d vsqrt<2>(Vectors<2>::d x) {
    Vectors<2>::d r;
    asm("sqrtpd %1, %0" : "=x"(r) : "x"(x));
    return r;
}
#endif

// Elements of the model's arrays.  Plain access: vector loads and stores.
// Shared access (other threads of the team update the same arrays): one
// vector move per W elements, written as an instruction of its own so that
// the compiler neither splits, repeats nor merges it.  A vector move reads or
// writes every naturally aligned 4-byte element of its operand whole (the
// processor may split a wide access, at cache-line or smaller aligned
// boundaries, never inside an aligned element), which is what relaxed
// element loads and stores guarantee: no element is ever torn, and no
// ordering is added.  Clang, which builds the ThreadSanitizer modules, takes
// an element at a time through the access policy instead, so that the
// sanitizer sees every shared access.
template <int W>
[[gnu::always_inline]] inline typename Vectors<W>::f shared_load(const float *p) {
    using vf_u = typename Vectors<W>::f_u;
    typename Vectors<W>::f v;
    if constexpr (W == 2) {
        // Two floats: an 8-byte move into a 16-byte register.
        typedef float v4 __attribute__((vector_size(16)));
        v4 t;
        asm volatile("movq %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const vf_u *>(p)));
        v[0] = t[0];
        v[1] = t[1];
    } else {
        asm volatile("vmovups %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const vf_u *>(p)));
    }
    return v;
}

template <int W>
[[gnu::always_inline]] inline void shared_store(float *p, const typename Vectors<W>::f &v) {
    using vf_u = typename Vectors<W>::f_u;
    if constexpr (W == 2) {
        typedef float v4 __attribute__((vector_size(16)));
        const v4 t = {v[0], v[1], 0.0f, 0.0f};
        asm volatile("movq %1, %0" : "=m"(*reinterpret_cast<vf_u *>(p)) : "x"(t));
    } else {
        asm volatile("vmovups %1, %0" : "=m"(*reinterpret_cast<vf_u *>(p)) : "x"(v));
    }
}

template <class A, int W>
[[gnu::always_inline]] inline typename Vectors<W>::f load_f(const float *p) {
    if constexpr (std::is_same_v<A, PlainAccess>) {
        return *reinterpret_cast<const typename Vectors<W>::f_u *>(p);
    } else {
#if defined(__clang__)
        typename Vectors<W>::f v;
        for (int i = 0; i < W; ++i) v[i] = A::load(p + i);
        return v;
#else
        return shared_load<W>(p);
#endif
    }
}

template <class A, int W>
[[gnu::always_inline]] inline void store_f(float *p, const typename Vectors<W>::f &v) {
    if constexpr (std::is_same_v<A, PlainAccess>) {
        *reinterpret_cast<typename Vectors<W>::f_u *>(p) = v;
    } else {
#if defined(__clang__)
        for (int i = 0; i < W; ++i) A::store(p + i, static_cast<float>(v[i]));
#else
        shared_store<W>(p, v);
#endif
    }
}

// Steps elements [0, count) of the rows P, G, S of one entry (weight w) with
// gradients g[0, count) and adds each step size to sums[0, count).  count is
// a multiple of W.
template <class A, int W>
[[gnu::always_inline]] inline void step_entry(float *P, float *G, float *S, std::int32_t count, double w,
                                              const double *g, double alpha, const StepRule &r, double *sums) {
    using V = Vectors<W>;
    using vd = typename V::d;
    using vf = typename V::f;
    const vd wv = vd{} + w;
    const vd alpha_v = vd{} + alpha;
    const vd one = vd{} + 1.0;
    for (std::int32_t c = 0; c < count; c += W) {
        const vd gv = *reinterpret_cast<const typename V::d_u *>(g + c);
        vd lr;
        if (r.adadelta == 0) {
            const vf g_acc = load_f<A, W>(G + c);
            lr = (vd{} + r.learning_rate) / vsqrt<W>(__builtin_convertvector(g_acc, vd));
            vf p = load_f<A, W>(P + c) - __builtin_convertvector((lr * wv) * gv, vf);
            const vd wg = wv * gv;
            store_f<A, W>(G + c, __builtin_convertvector(wg * wg, vf) + g_acc);
            p = __builtin_convertvector(one + alpha_v * lr, vf) * p;
            store_f<A, W>(P + c, p);
        } else {
            const vd rho = vd{} + static_cast<double>(r.rho);
            const vf rho_f = vf{} + r.rho;
            const vf eps = vf{} + r.epsilon;
            const vd wg = wv * gv;
            const vf g_acc = __builtin_convertvector(
                (wg * wg) * (one - rho) + __builtin_convertvector(rho_f * load_f<A, W>(G + c), vd), vf);
            store_f<A, W>(G + c, g_acc);
            const vf s_old = load_f<A, W>(S + c);
            lr =
                vsqrt<W>(__builtin_convertvector(s_old + eps, vd)) / vsqrt<W>(__builtin_convertvector(g_acc + eps, vd));
            const vd u = (lr * gv) * wv;
            store_f<A, W>(
                S + c, __builtin_convertvector((u * u) * (one - rho) + __builtin_convertvector(rho_f * s_old, vd), vf));
            store_f<A, W>(P + c, __builtin_convertvector(one + alpha_v * lr, vf) *
                                     (load_f<A, W>(P + c) - __builtin_convertvector(u, vf)));
        }
        vd *sum = reinterpret_cast<vd *>(sums + c);
        *sum = *sum + lr;
    }
}

}  // namespace lanes

// Steps components [0, count) of every entry of rows start .. stop - 1,
// entry by entry: P, G, S are row-major with `stride` columns (feature f's
// row starts at f * stride), gradient g[c] for component c, and sums[c] +=
// each step size.  Components past the last multiple of the vector width
// are stepped with the scalar kernel.
template <class A>
using RowStepFn = void (*)(const CSRMatrix *, std::int32_t, std::int32_t, float *, float *, float *, std::int32_t,
                           std::int32_t, const double *, double, const StepRule &, double *);

template <class A, int W>
[[gnu::always_inline]] inline void step_rows(const CSRMatrix *features, std::int32_t start, std::int32_t stop, float *P,
                                             float *G, float *S, std::int32_t stride, std::int32_t count,
                                             const double *g, double alpha, const StepRule &r, double *sums) {
    const std::int32_t body = count / W * W;
    for (std::int32_t p = start; p < stop; ++p) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(features->indices[p]) * stride;
        const double w = static_cast<double>(features->values[p]);
        lanes::step_entry<A, W>(P + at, G + at, S + at, body, w, g, alpha, r, sums);
        for (std::int32_t c = body; c < count; ++c)
            sums[c] = sums[c] + step_parameter<A>(P + at + c, G + at + c, S + at + c, w, g[c], alpha, r);
    }
}

// The instruction sets the row kernel is compiled for, the widest that the
// processor offers chosen once at run time.  ORVANE_KERNEL_ISA_* caps the
// choice at build time so that the narrower paths can be tested.

template <class A>
[[gnu::target("avx512f")]] inline void step_rows_avx512(const CSRMatrix *f, std::int32_t a, std::int32_t b, float *P,
                                                        float *G, float *S, std::int32_t stride, std::int32_t count,
                                                        const double *g, double alpha, const StepRule &r,
                                                        double *sums) {
    step_rows<A, 8>(f, a, b, P, G, S, stride, count, g, alpha, r, sums);
}
template <class A>
[[gnu::target("avx2")]] inline void step_rows_avx2(const CSRMatrix *f, std::int32_t a, std::int32_t b, float *P,
                                                   float *G, float *S, std::int32_t stride, std::int32_t count,
                                                   const double *g, double alpha, const StepRule &r, double *sums) {
    step_rows<A, 4>(f, a, b, P, G, S, stride, count, g, alpha, r, sums);
}
template <class A>
inline void step_rows_sse2(const CSRMatrix *f, std::int32_t a, std::int32_t b, float *P, float *G, float *S,
                           std::int32_t stride, std::int32_t count, const double *g, double alpha, const StepRule &r,
                           double *sums) {
    step_rows<A, 2>(f, a, b, P, G, S, stride, count, g, alpha, r, sums);
}

template <class A>
inline RowStepFn<A> select_row_kernel() {
    __builtin_cpu_init();
#if !defined(ORVANE_KERNEL_ISA_AVX2) && !defined(ORVANE_KERNEL_ISA_SSE2)
    if (__builtin_cpu_supports("avx512f")) return step_rows_avx512<A>;
#endif
#if !defined(ORVANE_KERNEL_ISA_SSE2)
    if (__builtin_cpu_supports("avx2")) return step_rows_avx2<A>;
#endif
    return step_rows_sse2<A>;
}

template <class A>
inline RowStepFn<A> row_kernel() {
    static const RowStepFn<A> kernel = select_row_kernel<A>();
    return kernel;
}

// True when no two of the embedding-side arrays that the component steps
// write (P, G and S of either side) share memory: then the entry-by-entry
// order is the same as the column-by-column one for every element.
inline bool component_arrays_disjoint(const FastVelbrik *m) {
    const std::size_t n = static_cast<std::size_t>(m->n_components);
    struct Range {
        std::uintptr_t lo;
        std::size_t bytes;
    } a[kModelArrayCount];
    int count = 0;
    for (const ModelArray &array : kModelArrays) {
        if (array.ndim != 2) continue;
        a[count++] = {reinterpret_cast<std::uintptr_t>(m->*array.field),
                      static_cast<std::size_t>(side_rows(m, array.side)) * n * sizeof(float)};
    }
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (a[i].lo < a[j].lo + a[j].bytes && a[j].lo < a[i].lo + a[i].bytes) return false;
    return true;
}

// The pairwise update shared by the trainers: biases of the positive item
// (-L), the negative item (+L) and the user (+L); then per component the
// positive item (-L * user), the negative item (+L * user) and the user
// (L * (neg - pos)); then the scale bookkeeping.  When all three rows are
// empty the bookkeeping divisor is 0 and the scales are left unchanged.
//
// The component steps run entry by entry over blocks of components
// (step_rows); the float64 sum still takes the step sizes in call order:
// for each component the positive item's call, the negative item's, the
// user's.
inline constexpr std::int32_t kComponentBlock = 128;

// True when `head` and every s_*[c] for c < width are finite numbers:
// x - x is 0 for a finite x and NaN otherwise, and a NaN stays in a sum.
inline bool all_finite(double head, const double *a, const double *b, const double *c, std::int32_t width) {
    typedef double v2 __attribute__((vector_size(16), aligned(8)));
    v2 acc = {head - head, 0.0};
    std::int32_t i = 0;
    for (; i + 2 <= width; i += 2) {
        const v2 x = *reinterpret_cast<const v2 *>(a + i), y = *reinterpret_cast<const v2 *>(b + i),
                 z = *reinterpret_cast<const v2 *>(c + i);
        acc = acc + ((x - x) + (y - y) + (z - z));
    }
    double rest = acc[0] + acc[1];
    for (; i < width; ++i) rest = rest + ((a[i] - a[i]) + (b[i] - b[i]) + (c[i] - c[i]));
    return rest == 0.0;
}

template <class A = PlainAccess>
inline void update_triple(FastVelbrik *m, const Triple &t, double loss, double item_alpha, double user_alpha) {
    const StepRule rule = StepRule::of(m);
    const std::int32_t pos_start = row_start(t.item_features, t.positive_item_id);
    const std::int32_t pos_stop = row_end(t.item_features, t.positive_item_id);
    const std::int32_t neg_start = row_start(t.item_features, t.negative_item_id);
    const std::int32_t neg_stop = row_end(t.item_features, t.negative_item_id);
    const std::int32_t user_start = row_start(t.user_features, t.user_id);
    const std::int32_t user_stop = row_end(t.user_features, t.user_id);

    double avg = 0.0;
    avg += update_feature_biases<A>(t.item_features, pos_start, pos_stop, m->item_feature_biases, m->item_bias_grad_acc,
                                    m->item_bias_step_acc, -loss, rule, item_alpha);
    avg += update_feature_biases<A>(t.item_features, neg_start, neg_stop, m->item_feature_biases, m->item_bias_grad_acc,
                                    m->item_bias_step_acc, loss, rule, item_alpha);
    avg += update_feature_biases<A>(t.user_features, user_start, user_stop, m->user_feature_biases,
                                    m->user_bias_grad_acc, m->user_bias_step_acc, loss, rule, user_alpha);

    const std::int32_t n = m->n_components;
    if (component_arrays_disjoint(m)) {
        // With both alphas 0 the sum only enters the scales as avg * 0 + 1,
        // which is exactly 1 for any finite avg; a finite total of finite
        // step sizes cannot overflow, so the sum itself is needed only when a
        // step size is not finite (its NaN then decides the scales' bits).
        // One block of components keeps every step size at hand for that.
        const bool sum_needed = !(item_alpha == 0.0 && user_alpha == 0.0 && n <= kComponentBlock);
        const RowStepFn<A> step = row_kernel<A>();
        alignas(64) double g_pos[kComponentBlock], g_neg[kComponentBlock], g_user[kComponentBlock];
        alignas(64) double s_pos[kComponentBlock], s_neg[kComponentBlock], s_user[kComponentBlock];
        for (std::int32_t c0 = 0; c0 < n; c0 += kComponentBlock) {
            const std::int32_t width = n - c0 < kComponentBlock ? n - c0 : kComponentBlock;
            for (std::int32_t c = 0; c < width; ++c) {
                const double user_c = static_cast<double>(t.user_repr[c0 + c]);
                g_pos[c] = user_c * -loss;
                g_neg[c] = user_c * loss;
                g_user[c] = static_cast<double>(t.neg_it_repr[c0 + c] - t.pos_it_repr[c0 + c]) * loss;
                s_pos[c] = s_neg[c] = s_user[c] = 0.0;
            }
            // Columns c0 .. c0 + width - 1 of the three rows.
            step(t.item_features, pos_start, pos_stop, m->item_feature_embeddings + c0, m->item_feature_grad_acc + c0,
                 m->item_feature_step_acc + c0, n, width, g_pos, item_alpha, rule, s_pos);
            step(t.item_features, neg_start, neg_stop, m->item_feature_embeddings + c0, m->item_feature_grad_acc + c0,
                 m->item_feature_step_acc + c0, n, width, g_neg, item_alpha, rule, s_neg);
            step(t.user_features, user_start, user_stop, m->user_feature_embeddings + c0, m->user_feature_grad_acc + c0,
                 m->user_feature_step_acc + c0, n, width, g_user, user_alpha, rule, s_user);
            if (sum_needed || !all_finite(avg, s_pos, s_neg, s_user, width)) {
                for (std::int32_t c = 0; c < width; ++c) {
                    avg += s_pos[c];
                    avg += s_neg[c];
                    avg += s_user[c];
                }
            }
        }
    } else {
        for (std::int32_t c = 0; c < n; ++c) {
            const double user_c = static_cast<double>(t.user_repr[c]);
            avg += update_feature_component<A>(t.item_features, m->item_feature_embeddings, m->item_feature_grad_acc,
                                               m->item_feature_step_acc, n, c, pos_start, pos_stop, user_c * -loss,
                                               rule, item_alpha);
            avg += update_feature_component<A>(t.item_features, m->item_feature_embeddings, m->item_feature_grad_acc,
                                               m->item_feature_step_acc, n, c, neg_start, neg_stop, user_c * loss, rule,
                                               item_alpha);
            const double diff = static_cast<double>(t.neg_it_repr[c] - t.pos_it_repr[c]);
            avg += update_feature_component<A>(t.user_features, m->user_feature_embeddings, m->user_feature_grad_acc,
                                               m->user_feature_step_acc, n, c, user_start, user_stop, diff * loss, rule,
                                               user_alpha);
        }
    }

    // Bookkeeping divisor: a 32-bit product of (n_components + 1) and the
    // entry count of the three rows.
    const std::uint32_t entries =
        static_cast<std::uint32_t>((user_stop - user_start) + (neg_stop - neg_start) + (pos_stop - pos_start));
    const std::int32_t divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(n + 1) * entries);
    if (divisor == 0) return;
    avg = avg / static_cast<double>(divisor);
    grow_scale<A>(&m->user_scale, avg * user_alpha + 1.0);
    grow_scale<A>(&m->item_scale, avg * item_alpha + 1.0);
}

}  // namespace velbrik
