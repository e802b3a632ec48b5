// One epoch of WARP training of the hybrid model.
//
// For every positive example, candidate negatives are drawn until one scores
// above the positive minus a margin of 1 and is not a known positive of the
// user, or until the model's max_sampled budget is spent.  The number of
// draws estimates the positive's rank; the loss is the log of
// (item rows - 1) / draws, weighted and capped at MAX_LOSS.  The epoch runs
// on the calling thread.
#pragma once

#include <omp.h>

#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/negatives.hpp"
#include "models/velbrik/CLproximity/random.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik::warp {

// The examples of an epoch and the model they train.
struct Epoch {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *interactions;  // users x items, the known positives
    frame::Vec<std::int32_t> user_ids;
    frame::Vec<std::int32_t> item_ids;
    frame::Vec<float> Y;
    frame::Vec<float> sample_weight;
    frame::Vec<std::int32_t> shuffle_indices;
    std::int32_t no_examples;
    FastVelbrik *model;
    double item_alpha;
    double user_alpha;
};

// What one thread needs to visit examples: the representations of a triple
// (with room for a batch of candidates), the candidate generator, the search
// and the update plan.  The model is read and written under policy A.
template <class A>
struct Visitor {
    const Epoch &e;
    TripleScratch &s;
    CandidateGenerator &generator;
    omp_lock_t *reg_lock;
    UpdatePlan plan = UpdatePlan::of(e.model);
    NegativeSearch<A> search{e.item_features, e.interactions, e.model, s.neg_it_repr.get()};
    RepresentFn represent = kernels().represent<A>();
    std::int32_t max_sampled = e.model->max_sampled;  // read once: the scales share its cache line
    ScaleGrowth *growth = nullptr;                    // a thread of a team: growth kept (updates.hpp)
    int pending = 0;                                  // visits since the growth was last applied

    // Visit i: unless its label is not positive, the negative search, the
    // update when a candidate was accepted, and the fold test.
    void visit(std::int64_t i) {
        FastVelbrik *model = e.model;
        const std::int32_t row = e.shuffle_indices[i];
        if (!(e.Y[row] > 0.0f)) return;

        const std::int32_t user_id = e.user_ids[row];
        const std::int32_t positive_item_id = e.item_ids[row];
        const float weight = e.sample_weight[row];
        const std::int32_t n = model->n_components;
        const std::int32_t item_rows = e.item_features->rows;
        float *user_repr = s.user_repr.get();
        float *pos_it_repr = s.pos_it_repr.get();

        const RowRange user = row_range(e.user_features, user_id);
        const RowRange pos = row_range(e.item_features, positive_item_id);
        represent(e.user_features, user, model->user_feature_embeddings, model->user_feature_biases, n,
                  A::load(&model->user_scale), user_repr);
        represent(e.item_features, pos, model->item_feature_embeddings, model->item_feature_biases, n,
                  A::load(&model->item_scale), pos_it_repr);

        // Candidates until one scores above the positive's score minus 1 and
        // is not a known positive (drawn and scored in batches, used one draw
        // at a time; the positive is scored with the first batch).  Without
        // item rows there is nothing to draw (and no remainder to take).
        std::int32_t sampled = 0;
        const float *accepted_repr = s.neg_it_repr.get();
        RowRange neg{};
        const std::int32_t negative_item_id = item_rows > 0
                                                  ? search.run(generator, user_repr, pos_it_repr, 0.0, user_id,
                                                               item_rows, max_sampled, &sampled, &accepted_repr, &neg)
                                                  : -1;

        if (negative_item_id >= 0) {
            const double loss = warp_loss(item_rows, sampled, weight);
            const Triple triple{e.item_features, e.user_features, pos,          neg, user,
                                user_repr,       pos_it_repr,     accepted_repr};
            update_triple<A>(model, plan, triple, loss, e.item_alpha, e.user_alpha, growth);
        }
        if (growth != nullptr && (++pending == kPendingUpdates || growth_folds<A>(model, *growth))) {
            apply_growth<A>(model, *growth);
            pending = 0;
        }
        fold_if_needed<A>(model, reg_lock);
    }
};

// The epoch on the calling thread, with fold tests under `reg_lock`.
// The next visit's rows are asked for before each visit, as the team does.
inline void run_epoch(const Epoch &e, TripleScratch &s, omp_lock_t *reg_lock) {
    Visitor<PlainAccess> visitor{e, s, thread_generator(), reg_lock};
    const bool users_diagonal = unit_diagonal(e.user_features), items_diagonal = unit_diagonal(e.item_features);
    for (std::int32_t i = 0; i < e.no_examples; ++i) {
        if (i + 1 < e.no_examples) prefetch_visit(e, i + 1, users_diagonal, items_diagonal);
        visitor.visit(i);
    }
}

}  // namespace velbrik::warp
