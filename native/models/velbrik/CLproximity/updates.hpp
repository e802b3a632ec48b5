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
#include "models/velbrik/CLproximity/dispatch.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/steps.hpp"
#include "simd/simd.hpp"

namespace velbrik {

inline constexpr double SCALE_FOLD_THRESHOLD = 1000000.0;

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

// True when no two of the embedding-side arrays that the component steps
// write (P, G and S of either side) share memory: then the steps can take
// the three rows of a triple a block of columns at a time (steps.hpp) and
// every element still sees its steps in the order of the column-by-column
// calls.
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

// What the updates of an epoch take from the model once: the step rule and
// whether the component arrays lie apart.  (The model's scalars and arrays
// do not change while an epoch runs.)
struct UpdatePlan {
    StepRule rule;
    bool arrays_apart;

    static UpdatePlan of(const FastVelbrik *m) { return {StepRule::of(m), component_arrays_disjoint(m)}; }
};

// The scales' growth of a thread's recent updates, not yet multiplied into
// the model's scales.  A thread of a team keeps it for a few updates and
// then applies it at once (apply_growth; at once also when it would take a
// scale past the fold threshold), so that the threads do not write the
// scales' cache line at every update; with one thread the scales grow at
// every update, as the sequential trainers do.
struct ScaleGrowth {
    double user = 1.0;
    double item = 1.0;
};

// Visits after which a thread of a team applies its growth (a macro too,
// for the docstrings that state it).
#define VELBRIK_PENDING_UPDATES 16
inline constexpr int kPendingUpdates = VELBRIK_PENDING_UPDATES;

// Everything one update of a (user, positive item, negative item) triple
// with loss L reads: the rows and the three representations.
struct Triple {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    RowRange pos, neg, user;
    const float *user_repr;
    const float *pos_it_repr;
    const float *neg_it_repr;
};

// The pairwise update shared by the trainers: biases of the positive item
// (-L), the negative item (+L) and the user (+L); then per component the
// positive item (-L * user), the negative item (+L * user) and the user
// (L * (neg - pos)); then the scale bookkeeping.  When all three rows are
// empty the bookkeeping divisor is 0 and the scales are left unchanged.
//
// The component steps run a block of columns at a time (step_triple); the
// float64 sum still takes the step sizes in call order: for each component
// the positive item's call, the negative item's, the user's.
inline constexpr std::int32_t kComponentBlock = 128;

template <class A = PlainAccess>
inline void update_triple(FastVelbrik *m, const UpdatePlan &plan, const Triple &t, double loss, double item_alpha,
                          double user_alpha, ScaleGrowth *pending = nullptr) {
    const StepRule &rule = plan.rule;
    double avg = 0.0;
    avg += update_feature_biases<A>(t.item_features, t.pos.start, t.pos.stop, m->item_feature_biases,
                                    m->item_bias_grad_acc, m->item_bias_step_acc, -loss, rule, item_alpha);
    avg += update_feature_biases<A>(t.item_features, t.neg.start, t.neg.stop, m->item_feature_biases,
                                    m->item_bias_grad_acc, m->item_bias_step_acc, loss, rule, item_alpha);
    avg += update_feature_biases<A>(t.user_features, t.user.start, t.user.stop, m->user_feature_biases,
                                    m->user_bias_grad_acc, m->user_bias_step_acc, loss, rule, user_alpha);

    const std::int32_t n = m->n_components;
    if (plan.arrays_apart) {
        // With both alphas 0 the sum only enters the scales as avg * 0 + 1,
        // which is exactly 1 for any finite avg; a finite total of finite
        // step sizes cannot overflow, so the sum itself is needed only when a
        // step size is not finite (its NaN then decides the scales' bits).
        // One block of components keeps every step size at hand for that.
        // Otherwise the kernel adds the step sizes to avg as it goes.
        const bool sum_needed = !(item_alpha == 0.0 && user_alpha == 0.0 && n <= kComponentBlock);
        const TripleFn step = kernels().triple<A>();
        alignas(64) double s_pos[kComponentBlock], s_neg[kComponentBlock], s_user[kComponentBlock];
        ComponentBlock block{.item_features = t.item_features,
                             .user_features = t.user_features,
                             .pos = t.pos,
                             .neg = t.neg,
                             .user = t.user,
                             .item_P = m->item_feature_embeddings,
                             .item_G = m->item_feature_grad_acc,
                             .item_S = m->item_feature_step_acc,
                             .user_P = m->user_feature_embeddings,
                             .user_G = m->user_feature_grad_acc,
                             .user_S = m->user_feature_step_acc,
                             .stride = n,
                             .c0 = 0,
                             .width = 0,
                             .user_repr = t.user_repr,
                             .pos_it_repr = t.pos_it_repr,
                             .neg_it_repr = t.neg_it_repr,
                             .loss = loss,
                             .item_alpha = item_alpha,
                             .user_alpha = user_alpha,
                             .rule = &rule,
                             .sum = sum_needed,
                             .avg = &avg,
                             .s_pos = s_pos,
                             .s_neg = s_neg,
                             .s_user = s_user};
        for (std::int32_t c0 = 0; c0 < n; c0 += kComponentBlock) {
            block.c0 = c0;
            block.width = n - c0 < kComponentBlock ? n - c0 : kComponentBlock;
            const bool finite = step(block);
            if (!sum_needed && (!finite || avg - avg != 0.0)) {
                for (std::int32_t c = 0; c < block.width; ++c) {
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
                                               m->item_feature_step_acc, n, c, t.pos.start, t.pos.stop, user_c * -loss,
                                               rule, item_alpha);
            avg += update_feature_component<A>(t.item_features, m->item_feature_embeddings, m->item_feature_grad_acc,
                                               m->item_feature_step_acc, n, c, t.neg.start, t.neg.stop, user_c * loss,
                                               rule, item_alpha);
            const double diff = static_cast<double>(t.neg_it_repr[c] - t.pos_it_repr[c]);
            avg += update_feature_component<A>(t.user_features, m->user_feature_embeddings, m->user_feature_grad_acc,
                                               m->user_feature_step_acc, n, c, t.user.start, t.user.stop, diff * loss,
                                               rule, user_alpha);
        }
    }

    // Bookkeeping divisor: a 32-bit product of (n_components + 1) and the
    // entry count of the three rows.
    const std::uint32_t entries = static_cast<std::uint32_t>(t.user.size() + t.neg.size() + t.pos.size());
    const std::int32_t divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(n + 1) * entries);
    if (divisor == 0) return;
    avg = avg / static_cast<double>(divisor);
    if (pending != nullptr) {
        pending->user = (avg * user_alpha + 1.0) * pending->user;
        pending->item = (avg * item_alpha + 1.0) * pending->item;
        return;
    }
    grow_scale<A>(&m->user_scale, avg * user_alpha + 1.0);
    grow_scale<A>(&m->item_scale, avg * item_alpha + 1.0);
}

// Whether a thread's pending growth would take a scale past the fold
// threshold: then the growth is applied at once, so that the fold comes when
// it would with growth applied at every visit.
template <class A>
inline bool growth_folds(const FastVelbrik *m, const ScaleGrowth &growth) {
    return A::load(&m->item_scale) * growth.item > SCALE_FOLD_THRESHOLD ||
           A::load(&m->user_scale) * growth.user > SCALE_FOLD_THRESHOLD;
}

// Multiplies a thread's pending growth into the model's scales.
template <class A>
inline void apply_growth(FastVelbrik *m, ScaleGrowth &growth) {
    grow_scale<A>(&m->user_scale, growth.user);
    grow_scale<A>(&m->item_scale, growth.item);
    growth = {};
}

}  // namespace velbrik
