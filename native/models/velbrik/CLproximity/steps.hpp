// The adaptive step of one parameter (adagrad or adadelta), and the same
// steps taken a vector of latent components at a time over the three rows
// of a (user, positive item, negative item) triple, the components in vector
// lanes (step_triple).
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

// Component updates of a (user, positive item, negative item) triple, a
// vector of components at a time.
//
// update_feature_component steps column c of one feature row; the pairwise
// update calls it for c = 0, 1, ..., for each c on the positive item's row,
// the negative item's row and the user's row in turn.  Elements of different
// columns never meet, so the same steps can be taken with the columns in
// vector lanes, the three rows of a vector of columns one after the other:
// every element still sees its own steps in the same order, with the same
// operations and roundings (IEEE vector square roots, divisions and
// conversions are exact lane for lane).
// The step-size sums of each call are kept per column, to be added to the
// triple's float64 sum afterwards in the original call order.

// One step of the W elements P[0, W), G[0, W), S[0, W) of a row entry of
// weight w, with gradients g; returns the step sizes.
template <class A, simd::Isa I>
[[gnu::always_inline]] inline simd::vec<double, simd::Traits<I>::doubles> step_vector(
    float *P, float *G, float *S, double w, simd::vec<double, simd::Traits<I>::doubles> gv, double alpha,
    const StepRule &r) {
    constexpr int W = simd::Traits<I>::doubles;
    using vd = simd::vec<double, W>;
    using vf = simd::vec<float, W>;
    const vd wv = vd{} + w;
    const vd alpha_v = vd{} + alpha;
    const vd one = vd{} + 1.0;
    if (r.adadelta == 0) {
        const vf g_acc = load_f<A, I>(G);
        const vd lr = (vd{} + r.learning_rate) / simd::sqrt<W>(__builtin_convertvector(g_acc, vd));
        vf p = load_f<A, I>(P) - __builtin_convertvector((lr * wv) * gv, vf);
        const vd wg = wv * gv;
        store_f<A, I>(G, __builtin_convertvector(wg * wg, vf) + g_acc);
        p = __builtin_convertvector(one + alpha_v * lr, vf) * p;
        store_f<A, I>(P, p);
        return lr;
    }
    const vd rho = vd{} + static_cast<double>(r.rho);
    const vf rho_f = vf{} + r.rho;
    const vf eps = vf{} + r.epsilon;
    const vd wg = wv * gv;
    const vf g_acc =
        __builtin_convertvector((wg * wg) * (one - rho) + __builtin_convertvector(rho_f * load_f<A, I>(G), vd), vf);
    store_f<A, I>(G, g_acc);
    const vf s_old = load_f<A, I>(S);
    const vd lr = simd::sqrt<W>(__builtin_convertvector(s_old + eps, vd)) /
                  simd::sqrt<W>(__builtin_convertvector(g_acc + eps, vd));
    const vd u = (lr * gv) * wv;
    store_f<A, I>(S, __builtin_convertvector((u * u) * (one - rho) + __builtin_convertvector(rho_f * s_old, vd), vf));
    store_f<A, I>(P,
                  __builtin_convertvector(one + alpha_v * lr, vf) * (load_f<A, I>(P) - __builtin_convertvector(u, vf)));
    return lr;
}

// The component steps of a triple over columns c0 .. c0 + width - 1: the
// rows and their feature matrices, each side's P, G, S (row-major with
// `stride` columns), the three representations, the loss, the strengths and
// the rule.  The step sizes of each call are summed per column; with `sum`
// the column sums are added to *avg in call order (for each column the
// positive item's, the negative item's, the user's) as they come, so that
// this chain of additions runs beside the steps; otherwise they go to s_pos,
// s_neg, s_user (indexed from c0) for the caller.
struct ComponentBlock {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    RowRange pos, neg, user;
    float *item_P, *item_G, *item_S;
    float *user_P, *user_G, *user_S;
    std::int32_t stride;
    std::int32_t c0, width;
    const float *user_repr, *pos_it_repr, *neg_it_repr;
    double loss, item_alpha, user_alpha;
    const StepRule *rule;
    bool sum;
    double *avg;
    double *s_pos, *s_neg, *s_user;
};

// The steps of one row's entries on W columns at c (a vector of columns, or
// one column with W = 1), adding each step size to *sum.
template <class A, simd::Isa I, int W, class Sum, class Gradient>
[[gnu::always_inline]] inline void step_row(const CSRMatrix *features, RowRange row, float *P, float *G, float *S,
                                            std::int32_t stride, std::int32_t c, Gradient g, double alpha,
                                            const StepRule &r, Sum &sum) {
    for (std::int32_t e = row.start; e < row.stop; ++e) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(features->indices[e]) * stride + c;
        const double w = static_cast<double>(features->values[e]);
        if constexpr (W == 1) {
            sum = sum + step_parameter<A>(P + at, G + at, S + at, w, g, alpha, r);
        } else {
            sum = sum + step_vector<A, I>(P + at, G + at, S + at, w, g, alpha, r);
        }
    }
}

// Steps the block's columns.  Without `sum`, returns true when every column
// sum is finite.
template <class A, simd::Isa I>
[[gnu::always_inline]] inline bool step_triple(const ComponentBlock &b) {
    constexpr int W = simd::Traits<I>::doubles;
    using vd = simd::vec<double, W>;
    using vf = simd::vec<float, W>;
    const StepRule &r = *b.rule;
    const double loss = b.loss;
    const std::int32_t body = b.width / W * W;
    double avg = *b.avg;
    vd check = vd{};  // x - x is 0 for a finite x and NaN otherwise
    for (std::int32_t c = 0; c < body; c += W) {
        const std::int32_t col = b.c0 + c;
        const vd user_c = __builtin_convertvector(simd::load<float, W>(b.user_repr + col), vd);
        const vf diff = simd::load<float, W>(b.neg_it_repr + col) - simd::load<float, W>(b.pos_it_repr + col);
        vd s_pos = vd{}, s_neg = vd{}, s_user = vd{};
        step_row<A, I, W>(b.item_features, b.pos, b.item_P, b.item_G, b.item_S, b.stride, col, user_c * -loss,
                          b.item_alpha, r, s_pos);
        step_row<A, I, W>(b.item_features, b.neg, b.item_P, b.item_G, b.item_S, b.stride, col, user_c * loss,
                          b.item_alpha, r, s_neg);
        step_row<A, I, W>(b.user_features, b.user, b.user_P, b.user_G, b.user_S, b.stride, col,
                          __builtin_convertvector(diff, vd) * loss, b.user_alpha, r, s_user);
        if (b.sum) {
            for (int l = 0; l < W; ++l) {
                avg += s_pos[l];
                avg += s_neg[l];
                avg += s_user[l];
            }
        } else {
            simd::store<double, W>(b.s_pos + c, s_pos);
            simd::store<double, W>(b.s_neg + c, s_neg);
            simd::store<double, W>(b.s_user + c, s_user);
            check = check + ((s_pos - s_pos) + (s_neg - s_neg) + (s_user - s_user));
        }
    }
    double rest = 0.0;
    for (int i = 0; i < W; ++i) rest = rest + check[i];
    for (std::int32_t c = body; c < b.width; ++c) {
        const std::int32_t col = b.c0 + c;
        const double user_c = static_cast<double>(b.user_repr[col]);
        double s_pos = 0.0, s_neg = 0.0, s_user = 0.0;
        step_row<A, I, 1>(b.item_features, b.pos, b.item_P, b.item_G, b.item_S, b.stride, col, user_c * -loss,
                          b.item_alpha, r, s_pos);
        step_row<A, I, 1>(b.item_features, b.neg, b.item_P, b.item_G, b.item_S, b.stride, col, user_c * loss,
                          b.item_alpha, r, s_neg);
        step_row<A, I, 1>(b.user_features, b.user, b.user_P, b.user_G, b.user_S, b.stride, col,
                          static_cast<double>(b.neg_it_repr[col] - b.pos_it_repr[col]) * loss, b.user_alpha, r, s_user);
        if (b.sum) {
            avg += s_pos;
            avg += s_neg;
            avg += s_user;
        } else {
            b.s_pos[c] = s_pos;
            b.s_neg[c] = s_neg;
            b.s_user[c] = s_user;
            rest = rest + ((s_pos - s_pos) + (s_neg - s_neg) + (s_user - s_user));
        }
    }
    *b.avg = avg;
    return rest == 0.0;
}

}  // namespace velbrik
