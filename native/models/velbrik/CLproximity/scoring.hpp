// Scoring of the hybrid model in a parallel region: user/item pairs, and the
// user-by-item grid.  Every score has the bits of score_representations.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/dispatch.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/panels.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik::scoring {

// predictions[i] = the score of user row user_ids[i] against item row
// item_ids[i], for i < count, with one pair of scratch vectors per thread.
// A thread without scratch scores none of its block.
inline void score_pairs(const CSRMatrix *item_features, const CSRMatrix *user_features, const FastVelbrik *model,
                        const std::int32_t *user_ids, const std::int32_t *item_ids, float *predictions,
                        std::int32_t count, int num_threads) {
    const std::int32_t n = model->n_components;
    frame::Team team("predict_velbrik", "malloc failed");
#pragma omp parallel num_threads(num_threads)
    {
        frame::Scratch<float> user_repr(static_cast<std::size_t>(n) + 1), it_repr(static_cast<std::size_t>(n) + 1);
        const bool ok = frame::all_ok(user_repr, it_repr);
        team.joined(ok);
        team.own_blocks(ok, count, [&](std::int64_t i) {
            build_representation(user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                                 user_ids[i], model->user_scale, user_repr.get());
            build_representation(item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                                 item_ids[i], model->item_scale, it_repr.get());
            predictions[i] = score_representations(user_repr.get(), it_repr.get(), n);
        });
    }
    team.settle();
}

// predictions[u * n_i + t] = the score of user row u against item row t, for
// u < n_u and t < n_i.  Every item representation is built once into vector
// panels, then groups of users are scored against all of them; each position
// is assigned once.  A thread without scratch scores none of its block of
// groups.
inline void score_grid(const CSRMatrix *item_features, const CSRMatrix *user_features, const FastVelbrik *model,
                       float *predictions, std::int32_t n_u, std::int32_t n_i, int num_threads) {
    constexpr int G = panels::kGroupUsers;
    const std::int32_t n = model->n_components;
    const Kernels &kernel = kernels();
    panels::ItemPanels items(model, n_i, kernel.width);
    if (!items.ok()) {
        ORVANE_MEMORY_ERROR("predict_velbrik", "malloc failed\n");
        return;
    }
    const std::size_t padded = items.count() * kernel.width;
    const std::int32_t n_groups = static_cast<std::int32_t>((static_cast<std::int64_t>(n_u) + G - 1) / G);
    frame::Team team("predict_velbrik", "malloc failed");
    frame::Team::Counter next_panel{0};
#pragma omp parallel num_threads(num_threads)
    {
        frame::Scratch<float> reprs((static_cast<std::size_t>(n) + 1) * G), spill(padded * G);
        const bool ok = frame::all_ok(reprs, spill);
        team.joined(ok);
        team.share<false>(ok, next_panel, static_cast<std::int64_t>(items.count()), [&](std::int64_t p) {
            items.pack_panel(static_cast<std::size_t>(p), item_features, model, reprs.get());
        });
        team.own_blocks(ok, n_groups, [&](std::int64_t group) {
            const std::int32_t u0 = static_cast<std::int32_t>(group) * G;
            const int g_real = static_cast<int>(std::min<std::int64_t>(G, static_cast<std::int64_t>(n_u) - u0));
            const float *users[G];
            for (int g = 0; g < g_real; ++g) {
                float *repr = reprs.get() + static_cast<std::size_t>(g) * (n + 1);
                build_representation(user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                                     u0 + g, model->user_scale, repr);
                users[g] = repr;
            }
            panels::score_group(kernel, users, g_real, n, items, spill.get(), padded);
            float *rows = predictions + static_cast<std::size_t>(u0) * n_i;
            for (int g = 0; g < g_real; ++g)
                std::memcpy(rows + static_cast<std::size_t>(g) * n_i,
                            spill.get() + static_cast<std::size_t>(g) * padded,
                            static_cast<std::size_t>(n_i) * sizeof(float));
        });
    }
    team.settle();
}

}  // namespace velbrik::scoring
