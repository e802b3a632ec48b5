// One epoch of BPR training of the hybrid model over an OpenMP thread team.
//
// The examples are shared out one at a time (dynamic schedule, chunk 1) among
// the threads of the team, which update one model concurrently without locks
// (asynchronous SGD).  Every shared element is read and written whole through
// relaxed atomic loads and stores, so concurrent updates may overwrite each
// other but never tear.  Only the folding of the regularization scales is
// serialised, by reg_lock.
//
// Each thread draws its negatives with a generator of its own (random.hpp),
// seeded from the caller's random_state, so the loop shares no random state.
// The draws do not depend on the model, so a thread draws the negative of
// its next visit before it updates the model for the current one.  With one
// thread the epoch is deterministic.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/random.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik::bpr {

struct Epoch {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *interactions;
    const std::int32_t *user_ids;
    const std::int32_t *item_ids;
    const float *Y;
    const float *sample_weight;
    const std::int32_t *shuffle_indices;
    FastVelbrik *model;
    double item_alpha;
    double user_alpha;
    std::int32_t no_examples;
    omp_lock_t *reg_lock;
};

using Shared = RelaxedAccess;

// score_representations of the user against two items, the two chains of
// dependent additions interleaved.
inline void score_two(const float *user, const float *a, const float *b, std::int32_t n, float *out) {
    float acc_a = user[n] + a[n];
    float acc_b = user[n] + b[n];
    for (std::int32_t i = 0; i < n; ++i) {
        acc_a = acc_a + user[i] * a[i];
        acc_b = acc_b + user[i] * b[i];
    }
    out[0] = acc_a;
    out[1] = acc_b;
}

// A visit's example and negative.  The negative is drawn ahead of the
// visit (the draws do not depend on the model), so that a thread draws for
// its next visit before it updates the model for the current one.
struct Visit {
    std::int64_t index = -1;  // the visit drawn for; -1 before the first
    bool trains = false;      // Y[row] > 0
    std::int32_t user_id = 0;
    std::int32_t positive_item_id = 0;
    std::int32_t negative_item_id = 0;
    float weight = 0.0f;
};

// Visit i's example and, when it trains, its negative: the first draw from
// the epoch's item_ids that is not a known positive of the user, or the last
// of no_examples draws.
inline Visit draw_visit(const Epoch &e, std::int64_t i, std::uint32_t *rng_state) {
    Visit v;
    v.index = i;
    const std::int32_t row = e.shuffle_indices[i];
    v.trains = e.Y[row] > 0.0f;
    if (!v.trains) return v;
    v.weight = e.sample_weight[row];
    v.user_id = e.user_ids[row];
    v.positive_item_id = e.item_ids[row];
    for (std::int32_t sampled = 0; sampled < e.no_examples; ++sampled) {
        const std::uint32_t r = tempered_lcg_next(rng_state);
        v.negative_item_id = e.item_ids[r % static_cast<std::uint32_t>(e.no_examples)];
        if (!row_contains(e.interactions, v.user_id, v.negative_item_id)) break;
    }
    return v;
}

// Trains on a drawn visit; `between` runs after the loss is known and before
// the model is updated (where the thread draws for its next visit).
template <class Between>
inline void train_visit(const Epoch &e, const Visit &v, TripleScratch &s, const UpdatePlan &plan, Between &&between) {
    FastVelbrik *m = e.model;
    const std::int32_t n = m->n_components;
    const RepresentFn represent = kernels().represent<Shared>();
    const RowRange user = row_range(e.user_features, v.user_id);
    const RowRange pos = row_range(e.item_features, v.positive_item_id);
    const RowRange neg = row_range(e.item_features, v.negative_item_id);
    represent(e.user_features, user, m->user_feature_embeddings, m->user_feature_biases, n,
              Shared::load(&m->user_scale), s.user_repr.get());
    represent(e.item_features, pos, m->item_feature_embeddings, m->item_feature_biases, n, Shared::load(&m->item_scale),
              s.pos_it_repr.get());
    represent(e.item_features, neg, m->item_feature_embeddings, m->item_feature_biases, n, Shared::load(&m->item_scale),
              s.neg_it_repr.get());
    float scores[2];
    score_two(s.user_repr.get(), s.pos_it_repr.get(), s.neg_it_repr.get(), n, scores);
    const double positive_prediction = scores[0];
    const double negative_prediction = scores[1];

    // Sigmoid loss of the margin; exp overflowing to infinity gives s = 0.
    const float x = static_cast<float>(positive_prediction - negative_prediction);
    const float sig = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
    const double loss = (1.0 - static_cast<double>(sig)) * static_cast<double>(v.weight);

    between();
    const Triple triple{e.item_features,     e.user_features,    pos, neg, user, s.user_repr.get(),
                        s.pos_it_repr.get(), s.neg_it_repr.get()};
    update_triple<Shared>(m, plan, triple, loss, e.item_alpha, e.user_alpha);
    fold_if_needed<Shared>(m, e.reg_lock);
}

// The parallel region.  Threads whose scratch allocation fails take no part in
// the loop; the others share all examples among themselves, one index at a
// time to whichever thread asks next.
inline void run_epoch(const Epoch &e, std::uint32_t *seeds, int team_size) {
    frame::Team team("fit_bpr", "malloc failed for thread buffer");
    frame::Team::Counter next{0};
    const UpdatePlan plan = UpdatePlan::of(e.model);
    const bool users_diagonal = unit_diagonal(e.user_features), items_diagonal = unit_diagonal(e.item_features);
#pragma omp parallel num_threads(team_size)
    {
        TripleScratch scratch(e.model->n_components);
        // The thread's generator state lives in a local for the region and
        // goes back to its entry at the end: the entries of neighbouring
        // threads share a cache line, which a store per draw would make the
        // threads pass back and forth.
        std::uint32_t *seed_entry = seeds + omp_get_thread_num();
        std::uint32_t rng_state = *seed_entry;
        team.joined(scratch.ok());
        Visit drawn;
        team.share_ahead(scratch.ok(), next, e.no_examples, 1, [&](std::int64_t i, std::int64_t j) {
            if (drawn.index != i) drawn = draw_visit(e, i, &rng_state);
            const Visit visit = drawn;
            const bool more = j < e.no_examples;
            if (more) prefetch_visit(e, j, users_diagonal, items_diagonal);
            auto draw_next = [&] {
                if (!more) return;
                drawn = draw_visit(e, j, &rng_state);
                if (drawn.trains)
                    prefetch_feature_rows(e.model, e.item_features, Side::Item, drawn.negative_item_id, items_diagonal);
            };
            if (visit.trains) {
                train_visit(e, visit, scratch, plan, draw_next);
            } else {
                draw_next();
            }
        });
        *seed_entry = rng_state;
    }
    team.settle();
}

}  // namespace velbrik::bpr
