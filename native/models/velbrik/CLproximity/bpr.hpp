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
// With one thread the epoch is deterministic.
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

// Asks for what a coming visit reads, in two stages a visit apart: the
// example's entries (visit `ahead2`), then the rows of the user's and the
// positive item's features in the model (visit `ahead1`, whose entries the
// previous visit asked for).  Only hints: with several threads another
// thread may take those visits.
inline void prefetch_feature_rows(const CSRMatrix *features, const float *embeddings, const float *grad_acc,
                                  std::int32_t n, std::int32_t row) {
    const std::int32_t start = row_start(features, row);
    const std::int32_t end = row_end(features, row);
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    for (std::int32_t p = start; p < end && p < start + 4; ++p) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(features->indices[p]) * n;
        for (std::size_t b = 0; b < bytes; b += 64) {
            __builtin_prefetch(reinterpret_cast<const char *>(embeddings + at) + b);
            __builtin_prefetch(reinterpret_cast<const char *>(grad_acc + at) + b);
        }
    }
}

inline void prefetch_visits(const Epoch &e, std::int64_t ahead1, std::int64_t ahead2) {
    if (ahead2 < e.no_examples) {
        const std::int32_t row = e.shuffle_indices[ahead2];
        __builtin_prefetch(e.Y + row);
        __builtin_prefetch(e.user_ids + row);
        __builtin_prefetch(e.item_ids + row);
        __builtin_prefetch(e.sample_weight + row);
    }
    if (ahead1 < e.no_examples) {
        const std::int32_t row = e.shuffle_indices[ahead1];
        const FastVelbrik *m = e.model;
        prefetch_feature_rows(e.user_features, m->user_feature_embeddings, m->user_feature_grad_acc, m->n_components,
                              e.user_ids[row]);
        prefetch_feature_rows(e.item_features, m->item_feature_embeddings, m->item_feature_grad_acc, m->n_components,
                              e.item_ids[row]);
    }
}

// Visit i of the epoch on the calling thread.
inline void train_example(const Epoch &e, std::int32_t i, std::uint32_t *rng_state, TripleScratch &s) {
    const std::int32_t row = e.shuffle_indices[i];
    if (!(e.Y[row] > 0.0f)) return;
    const float weight = e.sample_weight[row];
    const std::int32_t user_id = e.user_ids[row];
    const std::int32_t positive_item_id = e.item_ids[row];

    // One negative from the epoch's item_ids: the first draw that is not a
    // known positive of the user, or the last of no_examples draws.
    std::int32_t negative_item_id = 0;
    for (std::int32_t sampled = 0; sampled < e.no_examples; ++sampled) {
        const std::uint32_t r = tempered_lcg_next(rng_state);
        negative_item_id = e.item_ids[r % static_cast<std::uint32_t>(e.no_examples)];
        if (!row_contains(e.interactions, user_id, negative_item_id)) break;
    }

    FastVelbrik *m = e.model;
    build_representation<Shared>(e.user_features, m->user_feature_embeddings, m->user_feature_biases, m, user_id,
                                 Shared::load(&m->user_scale), s.user_repr.get());
    build_representation<Shared>(e.item_features, m->item_feature_embeddings, m->item_feature_biases, m,
                                 positive_item_id, Shared::load(&m->item_scale), s.pos_it_repr.get());
    build_representation<Shared>(e.item_features, m->item_feature_embeddings, m->item_feature_biases, m,
                                 negative_item_id, Shared::load(&m->item_scale), s.neg_it_repr.get());
    const std::int32_t n = m->n_components;
    float scores[2];
    score_two(s.user_repr.get(), s.pos_it_repr.get(), s.neg_it_repr.get(), n, scores);
    const double positive_prediction = scores[0];
    const double negative_prediction = scores[1];

    // Sigmoid loss of the margin; exp overflowing to infinity gives s = 0.
    const float x = static_cast<float>(positive_prediction - negative_prediction);
    const float sig = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
    const double loss = (1.0 - static_cast<double>(sig)) * static_cast<double>(weight);

    const Triple triple{e.item_features,     e.user_features,    user_id,
                        positive_item_id,    negative_item_id,   s.user_repr.get(),
                        s.pos_it_repr.get(), s.neg_it_repr.get()};
    update_triple<Shared>(m, triple, loss, e.item_alpha, e.user_alpha);
    fold_if_needed<Shared>(m, e.reg_lock);
}

// The parallel region.  Threads whose scratch allocation fails take no part in
// the loop; the others then share all examples among themselves, one index
// at a time to whichever thread asks next.
inline void run_epoch(const Epoch &e, std::uint32_t *seeds, int team_size) {
    frame::Team team("fit_bpr", "malloc failed for thread buffer");
    frame::Team::Counter next{0};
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
        team.share<true>(scratch.ok(), next, e.no_examples, [&](std::int64_t i) {
            prefetch_visits(e, i + team_size, i + 2 * static_cast<std::int64_t>(team_size));
            train_example(e, static_cast<std::int32_t>(i), &rng_state, scratch);
        });
        *seed_entry = rng_state;
    }
    team.settle();
}

}  // namespace velbrik::bpr
