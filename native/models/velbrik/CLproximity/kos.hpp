// One epoch of k-order-statistic WARP training of the hybrid model.
//
// The epoch visits users.  For each visited user it draws up to n of the
// user's known positives (with replacement), sorts them by score, trains on
// the k-th best against the first sampled negative that violates the margin,
// with the WARP rank-based loss (unweighted).  Everything runs on the calling
// thread.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/negatives.hpp"
#include "models/velbrik/CLproximity/random.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik::kos {

// One sampled positive: item id, then its score (8 bytes).
struct PosPair {
    std::int32_t item_id;
    float score;
};
static_assert(sizeof(PosPair) == 8, "a sampled positive is an int32 id followed by a float32 score");

// qsort order of the sampled positives: highest score first.  qsort is not
// stable, so the order is made total to keep the choice independent of the
// sort algorithm: equal scores (+0.0 and -0.0 included) are ordered by item
// id, ascending, and NaN scores come after every number.  Pairs that still
// compare equal have the same id and score and cannot be told apart.
inline int by_score_descending(const void *lhs, const void *rhs) {
    const PosPair *a = static_cast<const PosPair *>(lhs);
    const PosPair *b = static_cast<const PosPair *>(rhs);
    const bool a_nan = std::isnan(a->score);
    const bool b_nan = std::isnan(b->score);
    if (a_nan != b_nan) return a_nan ? 1 : -1;
    if (!a_nan) {
        if (a->score > b->score) return -1;
        if (a->score < b->score) return 1;
    }
    return (a->item_id > b->item_id) - (a->item_id < b->item_id);
}

// Scratch of the epoch: the representations of the search, and the sampled
// positives (n entries).
struct Scratch {
    TripleScratch reprs;  // with room for a batch of candidates (negatives.hpp)
    frame::Scratch<PosPair> pos_pairs;

    Scratch(std::int32_t n_components, std::int32_t n)
        : reprs(n_components, kBatch), pos_pairs(static_cast<std::size_t>(n)) {}
    bool ok() const { return reprs.ok() && pos_pairs.ok(); }
};

// Everything the epoch reads besides the model.
struct Epoch {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *data;
    const std::int32_t *user_ids;
    const std::int32_t *shuffle_indices;
    std::int32_t no_examples;
    double item_alpha;
    double user_alpha;
    std::int32_t k;
    std::int32_t n;
};

// What one thread needs to visit users: its scratch, the candidate
// generator, the search and the update plan.  The model is read and written
// under policy A.
template <class A>
struct Visitor {
    const Epoch &e;
    FastVelbrik *model;
    Scratch &s;
    CandidateGenerator &gen;
    omp_lock_t *reg_lock;
    UpdatePlan plan = UpdatePlan::of(model);
    NegativeSearch<A> search{e.item_features, e.data, model, s.reprs.neg_it_repr.get()};
    RepresentFn represent = kernels().represent<A>();
    std::int32_t max_sampled = model->max_sampled;  // read once: the scales share its cache line
    ScaleGrowth *growth = nullptr;                  // a thread of a team: growth kept (updates.hpp)
    int pending = 0;                                // visits since the growth was last applied

    // One visited user: positive draws, choice of the k-th best, negative
    // search, update, fold test.  Users without positives are skipped
    // without a draw.
    void visit(std::int64_t i) {
        const std::int32_t user_id = e.user_ids[e.shuffle_indices[i]];
        const std::int32_t n_components = model->n_components;
        const RowRange user = row_range(e.user_features, user_id);
        represent(e.user_features, user, model->user_feature_embeddings, model->user_feature_biases, n_components,
                  A::load(&model->user_scale), s.reprs.user_repr.get());

        const std::int32_t user_pids_start = row_start(e.data, user_id);
        const std::int32_t user_pids_stop = row_end(e.data, user_id);
        if (user_pids_start == user_pids_stop) return;

        // Positive draws, with replacement.
        const std::int32_t no_positives = user_pids_stop - user_pids_start;
        const std::int32_t m = e.n < no_positives ? e.n : no_positives;
        // Drawn, built and scored kBatch at a time (the batch buffer is free
        // until the negative search).
        const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n_components) + 1;
        for (std::int32_t j0 = 0; j0 < m; j0 += kBatch) {
            const std::int32_t count = m - j0 < kBatch ? m - j0 : kBatch;
            float scores[kBatch + 1];
            for (std::int32_t k = 0; k < count; ++k) {
                const std::int32_t item = e.data->indices[user_pids_start + gen.below(no_positives)];
                s.pos_pairs[j0 + k].item_id = item;
                represent(e.item_features, row_range(e.item_features, item), model->item_feature_embeddings,
                          model->item_feature_biases, n_components, A::load(&model->item_scale),
                          s.reprs.neg_it_repr.get() + k * stride);
            }
            kernels().batch(s.reprs.user_repr.get(), s.reprs.neg_it_repr.get(), count, n_components, nullptr, scores);
            for (std::int32_t k = 0; k < count; ++k) s.pos_pairs[j0 + k].score = scores[k];
        }
        std::qsort(s.pos_pairs.get(), static_cast<std::size_t>(m), sizeof(PosPair), by_score_descending);

        const PosPair chosen = s.pos_pairs[(e.k < m ? e.k : m) - 1];
        const std::int32_t sampled_positive_item_id = chosen.item_id;
        const float sampled_positive_prediction = chosen.score;
        const RowRange pos = row_range(e.item_features, sampled_positive_item_id);
        represent(e.item_features, pos, model->item_feature_embeddings, model->item_feature_biases, n_components,
                  A::load(&model->item_scale), s.reprs.pos_it_repr.get());

        // Negative search: the first draw that scores above the positive minus
        // the margin and is not a positive of the user.
        const std::int32_t rows = e.item_features->rows;
        const double threshold = static_cast<double>(sampled_positive_prediction) - 1.0;
        std::int32_t sampled = 0;
        const float *neg_repr = s.reprs.neg_it_repr.get();
        RowRange neg{};
        const std::int32_t negative_item_id = search.run(gen, s.reprs.user_repr.get(), nullptr, threshold, user_id,
                                                         rows, max_sampled, &sampled, &neg_repr, &neg);

        if (negative_item_id >= 0) {
            // Rank-based loss, unweighted.
            const double loss = warp_loss(rows, sampled, 1.0f);
            const Triple triple{.item_features = e.item_features,
                                .user_features = e.user_features,
                                .pos = pos,
                                .neg = neg,
                                .user = user,
                                .user_repr = s.reprs.user_repr.get(),
                                .pos_it_repr = s.reprs.pos_it_repr.get(),
                                .neg_it_repr = neg_repr};
            update_triple<A>(model, plan, triple, loss, e.item_alpha, e.user_alpha, growth);
        }
        if (growth != nullptr && (++pending == kPendingUpdates || growth_folds<A>(model, *growth))) {
            apply_growth<A>(model, *growth);
            pending = 0;
        }
        fold_if_needed<A>(model, reg_lock);
    }
};

// The epoch: every visited user in order, with fold tests under `reg_lock`.
inline void run_epoch(const Epoch &e, FastVelbrik *model, Scratch &s, omp_lock_t *reg_lock) {
    Visitor<PlainAccess> visitor{e, model, s, thread_generator(), reg_lock};
    for (std::int32_t i = 0; i < e.no_examples; ++i) visitor.visit(i);
}

}  // namespace velbrik::kos
