// The adaptive step of one parameter (adagrad or adadelta), and the same
// steps taken for a block of latent components of every entry of a feature
// row at once, the components in vector lanes.
//
// Rounding points are part of the contract: values stored in the model are
// float32, step sizes and gradients float64, and every conversion below is
// written out where it happens.  Element access goes through an access
// policy (access.hpp): plain for the single-threaded trainers, whole-element
// relaxed moves where a team of threads shares the model.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "models/velbrik/CLproximity/access.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "simd/simd.hpp"

namespace velbrik {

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

// W floats of the model's arrays: plain vector moves, or shared-memory moves
// where other threads of the team update the same arrays (simd.hpp).
template <class A, simd::Isa I>
[[gnu::always_inline]] inline simd::vec<float, simd::Traits<I>::doubles> load_f(const float *p) {
    constexpr int W = simd::Traits<I>::doubles;
    if constexpr (std::is_same_v<A, PlainAccess>) {
        return simd::load<float, W>(p);
    } else {
        return simd::shared_load<W, simd::Traits<I>::encoding>(p);
    }
}

template <class A, simd::Isa I>
[[gnu::always_inline]] inline void store_f(float *p, const simd::vec<float, simd::Traits<I>::doubles> &v) {
    constexpr int W = simd::Traits<I>::doubles;
    if constexpr (std::is_same_v<A, PlainAccess>) {
        simd::store<float, W>(p, v);
    } else {
        simd::shared_store<W, simd::Traits<I>::encoding>(p, v);
    }
}

// Steps elements [0, count) of the rows P, G, S of one entry (weight w) with
// gradients g[0, count) and adds each step size to sums[0, count).  count is
// a multiple of the vector width.
template <class A, simd::Isa I>
[[gnu::always_inline]] inline void step_entry(float *P, float *G, float *S, std::int32_t count, double w,
                                              const double *g, double alpha, const StepRule &r, double *sums) {
    constexpr int W = simd::Traits<I>::doubles;
    using vd = simd::vec<double, W>;
    using vf = simd::vec<float, W>;
    const vd wv = vd{} + w;
    const vd alpha_v = vd{} + alpha;
    const vd one = vd{} + 1.0;
    for (std::int32_t c = 0; c < count; c += W) {
        const vd gv = simd::load<double, W>(g + c);
        vd lr;
        if (r.adadelta == 0) {
            const vf g_acc = load_f<A, I>(G + c);
            lr = (vd{} + r.learning_rate) / simd::sqrt<W>(__builtin_convertvector(g_acc, vd));
            vf p = load_f<A, I>(P + c) - __builtin_convertvector((lr * wv) * gv, vf);
            const vd wg = wv * gv;
            store_f<A, I>(G + c, __builtin_convertvector(wg * wg, vf) + g_acc);
            p = __builtin_convertvector(one + alpha_v * lr, vf) * p;
            store_f<A, I>(P + c, p);
        } else {
            const vd rho = vd{} + static_cast<double>(r.rho);
            const vf rho_f = vf{} + r.rho;
            const vf eps = vf{} + r.epsilon;
            const vd wg = wv * gv;
            const vf g_acc = __builtin_convertvector(
                (wg * wg) * (one - rho) + __builtin_convertvector(rho_f * load_f<A, I>(G + c), vd), vf);
            store_f<A, I>(G + c, g_acc);
            const vf s_old = load_f<A, I>(S + c);
            lr = simd::sqrt<W>(__builtin_convertvector(s_old + eps, vd)) /
                 simd::sqrt<W>(__builtin_convertvector(g_acc + eps, vd));
            const vd u = (lr * gv) * wv;
            store_f<A, I>(
                S + c, __builtin_convertvector((u * u) * (one - rho) + __builtin_convertvector(rho_f * s_old, vd), vf));
            store_f<A, I>(P + c, __builtin_convertvector(one + alpha_v * lr, vf) *
                                     (load_f<A, I>(P + c) - __builtin_convertvector(u, vf)));
        }
        vd *sum = reinterpret_cast<vd *>(sums + c);
        *sum = *sum + lr;
    }
}

// Steps components [0, count) of every entry of rows start .. stop - 1,
// entry by entry: P, G, S are row-major with `stride` columns (feature f's
// row starts at f * stride), gradient g[c] for component c, and sums[c] +=
// each step size.  Components past the last multiple of the vector width
// are stepped with the scalar kernel.
template <class A>
using RowStepFn = void (*)(const CSRMatrix *, std::int32_t, std::int32_t, float *, float *, float *, std::int32_t,
                           std::int32_t, const double *, double, const StepRule &, double *);

template <class A, simd::Isa I>
[[gnu::always_inline]] inline void step_rows(const CSRMatrix *features, std::int32_t start, std::int32_t stop, float *P,
                                             float *G, float *S, std::int32_t stride, std::int32_t count,
                                             const double *g, double alpha, const StepRule &r, double *sums) {
    constexpr int W = simd::Traits<I>::doubles;
    const std::int32_t body = count / W * W;
    for (std::int32_t p = start; p < stop; ++p) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(features->indices[p]) * stride;
        const double w = static_cast<double>(features->values[p]);
        step_entry<A, I>(P + at, G + at, S + at, body, w, g, alpha, r, sums);
        for (std::int32_t c = body; c < count; ++c)
            sums[c] = sums[c] + step_parameter<A>(P + at + c, G + at + c, S + at + c, w, g[c], alpha, r);
    }
}

}  // namespace velbrik
