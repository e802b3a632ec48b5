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
    const double lr = std::sqrt(static_cast<double>(A::load(S) + r.epsilon)) /
                      std::sqrt(static_cast<double>(g_acc + r.epsilon));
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
            for (std::int32_t j = 0; j < n; ++j) A::store(e + j, static_cast<float>(static_cast<double>(A::load(e + j)) / scale));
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

// The pairwise update shared by the trainers: biases of the positive item
// (-L), the negative item (+L) and the user (+L); then per component the
// positive item (-L * user), the negative item (+L * user) and the user
// (L * (neg - pos)); then the scale bookkeeping.  When all three rows are
// empty the bookkeeping divisor is 0 and the scales are left unchanged.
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
    avg += update_feature_biases<A>(t.item_features, pos_start, pos_stop, m->item_feature_biases,
                                    m->item_bias_grad_acc, m->item_bias_step_acc, -loss, rule, item_alpha);
    avg += update_feature_biases<A>(t.item_features, neg_start, neg_stop, m->item_feature_biases,
                                    m->item_bias_grad_acc, m->item_bias_step_acc, loss, rule, item_alpha);
    avg += update_feature_biases<A>(t.user_features, user_start, user_stop, m->user_feature_biases,
                                    m->user_bias_grad_acc, m->user_bias_step_acc, loss, rule, user_alpha);

    const std::int32_t n = m->n_components;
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

    // Bookkeeping divisor: a 32-bit product of (n_components + 1) and the
    // entry count of the three rows.
    const std::uint32_t entries = static_cast<std::uint32_t>((user_stop - user_start) + (neg_stop - neg_start) +
                                                             (pos_stop - pos_start));
    const std::int32_t divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(n + 1) * entries);
    if (divisor == 0) return;
    avg = avg / static_cast<double>(divisor);
    A::store(&m->user_scale, (avg * user_alpha + 1.0) * A::load(&m->user_scale));
    A::store(&m->item_scale, (avg * item_alpha + 1.0) * A::load(&m->item_scale));
}

}  // namespace velbrik
