// The rank of held-out positives against the catalogue (predict_ranks).
//
// For each user with test entries: the user's scores of the whole catalogue
// (panels.hpp, a group of users at a time), then for each test entry the
// number of catalogue items outside the user's train row that score at least
// as high as the entry's item, added to the entry's slot of ranks.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/dispatch.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/panels.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik::ranks {

// Scratch of one thread of the rank region: the representations of a tile
// of users, their scores of the whole catalogue (padded to whole panels), a
// mark per catalogue item for the user's train positives, and the user's
// test positives: their scores in entry order, the thresholds to count
// against, and the counts.
struct RankScratch {
    frame::Scratch<float> user_reprs;  // one tile of user representations
    frame::Scratch<float> scores;
    frame::Scratch<std::uint8_t> in_train;
    frame::Scratch<float> preds;
    frame::Scratch<float> thresholds;
    frame::Scratch<std::int32_t> counts;

    RankScratch(std::int32_t n_components, std::int32_t predictions_size, std::size_t catalogue_padded)
        : user_reprs((static_cast<std::size_t>(n_components) + 1) * panels::kGroupUsers),
          scores(catalogue_padded * panels::kGroupUsers + 1),
          in_train(frame::Scratch<std::uint8_t>::zeroed(catalogue_padded + 1)),
          preds(static_cast<std::size_t>(predictions_size)),
          thresholds(static_cast<std::size_t>(predictions_size)),
          counts(static_cast<std::size_t>(predictions_size) + 1) {}
    bool ok() const { return frame::all_ok(user_reprs, scores, in_train, preds, thresholds, counts); }
};

// Up to this many positives per user, each is counted against the catalogue
// in a vectorised pass of its own; beyond it, the catalogue is placed once
// among the sorted positive scores.
inline constexpr std::int32_t kDirectCountLimit = 48;

// What every user row of one predict_ranks call reads.
struct RankInputs {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *test_interactions;
    const CSRMatrix *train_interactions;
    const FastVelbrik *model;
    float *ranks;
};

// Adds `count` increments of one to a float32 count, each a double addition
// rounded back to float32.  While the value is a whole number within 2^24
// every step is exact, so the sum is taken at once.
inline void add_count(float *rank, std::int32_t count) {
    if (count == 0) return;
    constexpr double kExact = 16777216.0;  // 2^24
    const double start = static_cast<double>(*rank);
    const double end = start + static_cast<double>(count);
    if (start == static_cast<double>(static_cast<std::int64_t>(start)) && start >= -kExact && end <= kExact) {
        *rank = static_cast<float>(end);
        return;
    }
    for (std::int32_t k = 0; k < count; ++k) *rank = static_cast<float>(static_cast<double>(*rank) + 1.0);
}

// Number of values in sorted[0, m) that are below x (x not NaN).
inline std::int32_t count_below(const float *sorted, std::int32_t m, float x) {
    std::int32_t lo = 0, len = m;
    while (len > 0) {
        const std::int32_t half = len / 2;
        if (sorted[lo + half] < x) {
            lo += half + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return lo;
}

// Number of values in sorted[0, m) that are <= x (x not NaN).
inline std::int32_t count_not_above(const float *sorted, std::int32_t m, float x) {
    std::int32_t lo = 0, len = m;
    while (len > 0) {
        const std::int32_t half = len / 2;
        if (!(x < sorted[lo + half])) {
            lo += half + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return lo;
}

// Adds to each test entry of `user_id` the number of catalogue items outside
// the user's train row, other than the entry's own item, that score at least
// as high as the entry's item.  A NaN on either side of a comparison counts
// nothing.  `scores` holds the user's scores of the whole catalogue (padded
// to whole panels) and is consumed.  Touches only the row's own slots of
// `ranks`, so rows can be taken in any order by any thread with the same
// result.
inline void count_user(const RankInputs &in, const Kernels &kernel, const panels::ItemPanels &items,
                       RankScratch &scratch, std::int32_t user_id, float *scores) {
    const CSRMatrix *test = in.test_interactions;
    const CSRMatrix *train = in.train_interactions;
    const std::int32_t row_start = velbrik::row_start(test, user_id);
    const std::int32_t row_stop = velbrik::row_end(test, user_id);
    const std::int32_t n_items = test->cols;
    std::uint8_t *in_train = scratch.in_train.get();
    float *ranks = in.ranks + row_start;
    const std::int32_t *test_items = test->indices + row_start;
    const std::int32_t n = row_stop - row_start;

    // The positives' scores (NaN scores take no part and receive nothing).
    float *preds = scratch.preds.get();
    float *thresholds = scratch.thresholds.get();
    std::int32_t m = 0;
    for (std::int32_t l = 0; l < n; ++l) {
        preds[l] = scores[test_items[l]];
        if (preds[l] == preds[l]) thresholds[m++] = preds[l];
    }

    // Train positives leave the catalogue: marked, and their scores (like
    // the padding past the last item) turned into NaN, which counts nothing.
    const std::int32_t train_start = velbrik::row_start(train, user_id);
    const std::int32_t train_stop = velbrik::row_end(train, user_id);
    for (std::int32_t e = train_start; e < train_stop; ++e) {
        const std::int32_t t = train->indices[e];
        if (t >= 0 && t < n_items) {
            in_train[t] = 1;
            scores[t] = NAN;
        }
    }
    const std::size_t padded = items.count() * kernel.width;
    for (std::size_t i = static_cast<std::size_t>(n_items); i < padded; ++i) scores[i] = NAN;

    // counts[j]: catalogue items scoring at least thresholds[j].  For a few
    // positives, one vectorised pass per positive; for many, each item is
    // placed once among the sorted positive scores (a histogram).
    std::int32_t *counts = scratch.counts.get();
    if (m <= kDirectCountLimit) {
        kernel.count(scores, items.count(), thresholds, m, counts);
    } else {
        std::sort(thresholds, thresholds + m);
        for (std::int32_t b = 0; b <= m; ++b) counts[b] = 0;
        for (std::int32_t item_id = 0; item_id < n_items; ++item_id) {
            const float prediction = scores[item_id];
            if (prediction == prediction) ++counts[count_not_above(thresholds, m, prediction)];
        }
        // counts[b]: items at or above the b-th lowest positive (from 1).
        for (std::int32_t b = m - 1; b >= 0; --b) counts[b] += counts[b + 1];
    }

    std::int32_t j = 0;
    for (std::int32_t l = 0; l < n; ++l) {
        const std::int32_t item_id = test_items[l];
        const float own = preds[l];
        if (own != own) continue;  // a NaN positive receives nothing
        std::int32_t count = m <= kDirectCountLimit ? counts[j++] : counts[count_below(thresholds, m, own) + 1];
        // The entry's own item scores exactly its own score, so it is among
        // the items counted unless it is a train positive; it never counts
        // against its own entry.
        if (!in_train[item_id]) --count;
        add_count(&ranks[l], count);
    }
    for (std::int32_t e = train_start; e < train_stop; ++e) {
        const std::int32_t t = train->indices[e];
        if (t >= 0 && t < n_items) in_train[t] = 0;
    }
}

// Ranks the users of group `group` (user ids group * kGroupUsers onwards):
// those with test entries are scored together, then counted one by one.
inline void rank_group(const RankInputs &in, const Kernels &kernel, const panels::ItemPanels &items,
                       RankScratch &scratch, std::int32_t group) {
    const CSRMatrix *test = in.test_interactions;
    const FastVelbrik *model = in.model;
    const std::int32_t n = model->n_components;
    const std::size_t padded = items.count() * kernel.width;
    std::int32_t users[panels::kGroupUsers];
    const float *reprs[panels::kGroupUsers];
    int g = 0;
    const std::int64_t first = static_cast<std::int64_t>(group) * panels::kGroupUsers;
    const std::int64_t last = std::min<std::int64_t>(first + panels::kGroupUsers, test->rows);
    for (std::int64_t u = first; u < last; ++u) {
        const std::int32_t user_id = static_cast<std::int32_t>(u);
        if (row_start(test, user_id) == row_end(test, user_id)) continue;
        float *repr = scratch.user_reprs.get() + static_cast<std::size_t>(g) * (n + 1);
        build_representation(in.user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                             user_id, model->user_scale, repr);
        users[g] = user_id;
        reprs[g++] = repr;
    }
    if (g == 0) return;
    panels::score_group(kernel, reprs, g, n, items, scratch.scores.get(), padded);
    for (int k = 0; k < g; ++k) count_user(in, kernel, items, scratch, users[k], scratch.scores.get() + k * padded);
}

// Adds to every test entry of every user the count of predict_ranks, in a
// parallel region of `num_threads` threads: the catalogue packed into
// panels once, then groups of users, one at a time to whichever thread asks
// next.  `predictions_size` is the widest test row.  A thread without
// scratch takes no part; when no thread has scratch nothing is ranked.
inline void rank_users(const RankInputs &in, std::int32_t predictions_size, int num_threads) {
    const std::int32_t n_components = in.model->n_components;
    const std::int32_t n_users = in.test_interactions->rows;
    const Kernels &kernel = kernels();
    // Every catalogue item's representation, built once for all users.
    panels::ItemPanels items(in.model, in.test_interactions->cols, kernel.width);
    if (!items.ok()) {
        ORVANE_MEMORY_ERROR("predict_ranks", "malloc failed\n");
        return;
    }
    const std::size_t catalogue_padded = items.count() * kernel.width;
    const std::int32_t n_groups =
        static_cast<std::int32_t>((static_cast<std::int64_t>(n_users) + panels::kGroupUsers - 1) / panels::kGroupUsers);
    frame::Team team("predict_ranks", "malloc failed");
    frame::Team::Counter next_panel{0}, next_group{0};
#pragma omp parallel num_threads(num_threads)
    {
        RankScratch scratch(n_components, predictions_size, catalogue_padded);
        const bool ok = scratch.ok();
        team.joined(ok);
        team.share<false>(ok, next_panel, static_cast<std::int64_t>(items.count()), [&](std::int64_t p) {
            items.pack_panel(static_cast<std::size_t>(p), in.item_features, in.model, scratch.user_reprs.get());
        });
        team.share<true>(ok, next_group, n_groups, [&](std::int64_t group) {
            rank_group(in, kernel, items, scratch, static_cast<std::int32_t>(group));
        });
    }
    team.settle();
}

}  // namespace velbrik::ranks
