// The negative search of the WARP trainers (fit_warp, fit_warp_kos), with
// candidates scored in batches, and their rank-based loss.
//
// A WARP step draws candidate negatives one at a time until one violates the
// margin.  Scoring one candidate is a chain of n_components dependent float32
// additions, so scoring them one after another leaves the processor waiting
// on that chain.  Here up to kBatch candidates are drawn ahead, their
// representations built and their scores accumulated side by side (each
// score still in exactly the order of score_representations); then they are
// examined in draw order, and the generator is rewound to its state after
// the draw that was used.  Draws past the accepted one are thus never
// consumed: the sequence of draws, the scores and the accepted candidate are
// those of the one-at-a-time search.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "models/velbrik/CLproximity/access.hpp"
#include "models/velbrik/CLproximity/candidates.hpp"
#include "models/velbrik/CLproximity/dispatch.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/random.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {

// The cap of the rank-based loss.
inline constexpr double MAX_LOSS = 10.0;

// The loss of a positive whose violating negative took `sampled` draws among
// `item_rows` items: log(max(floor((item_rows - 1) / sampled), 1)) * weight,
// capped above at MAX_LOSS.
inline double warp_loss(std::int32_t item_rows, std::int32_t sampled, float weight) {
    const double q = static_cast<double>(item_rows - 1) / static_cast<double>(sampled);
    const double fl = std::floor(q);
    double loss = std::log(fl > 1.0 ? fl : 1.0) * static_cast<double>(weight);
    if (loss > MAX_LOSS) loss = MAX_LOSS;
    return loss;
}

// Scratch of the batched search: kBatch representations (allocated by the
// trainer once per call, kBatch * (n_components + 1) floats).  The model is
// read under policy A.
template <class A = PlainAccess>
struct NegativeSearch {
    const CSRMatrix *item_features;
    const CSRMatrix *positives;  // users x items, the known positives
    FastVelbrik *model;
    float *reprs;
    RepresentFn represent = kernels().represent<A>();
    BatchFn score_batch = kernels().batch;
    BatchSingleFn score_batch_single = kernels().batch_single;
    bool diagonal = unit_diagonal(item_features);  // candidate r's row: entry r, feature r, weight 1

    // The representation of the candidate whose feature row is `row`.
    void build(RowRange row, float *out) const {
        represent(item_features, row, model->item_feature_embeddings, model->item_feature_biases, model->n_components,
                  A::load(&model->item_scale), out);
    }

    // n floats of the model at `from`, read with shared-memory moves.
    static void copy_shared(const float *from, std::int32_t n, float *to) {
        std::int32_t j = 0;
        for (; j + 4 <= n; j += 4)
            simd::store<float, 4>(to + j, simd::shared_load<4, simd::Encoding::Legacy>(from + j));
        for (; j < n; ++j) to[j] = A::load(from + j);
    }

    // Asks for the embedding rows of the item's features ahead of their use,
    // so that the rows of a whole batch are fetched from memory side by side.
    void prefetch_rows(RowRange row) const {
        for (std::int32_t p = row.start; p < row.stop; ++p) prefetch_model_rows(item_features->indices[p]);
    }

    // The embedding row and bias of item feature f.
    void prefetch_model_rows(std::int32_t f) const {
        const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(model->n_components);
        const char *row = reinterpret_cast<const char *>(model->item_feature_embeddings +
                                                         static_cast<std::ptrdiff_t>(f) * model->n_components);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
        __builtin_prefetch(model->item_feature_biases + f);
    }

    // Draws candidates until one scores strictly above `threshold` and is not
    // in row `user_id` of `positives`, at most `max_sampled` draws.  Returns
    // the candidate (its representation in *repr, its feature row in *range)
    // or -1; *sampled is the number of draws used.  `rows` >= 1 is the number of item rows.  Given
    // the representation of the positive instead of a threshold, its score
    // is computed alongside the first batch's and the threshold is that
    // score minus 1.0.
    std::int32_t run(CandidateGenerator &gen, const float *user_repr, const float *positive, double threshold,
                     std::int32_t user_id, std::int32_t rows, std::int32_t max_sampled, std::int32_t *sampled,
                     const float **repr, RowRange *range) const {
        const std::int32_t n = model->n_components;
        const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n) + 1;
        std::int32_t ids[kBatch];
        RowRange ranges[kBatch];
        std::uint64_t after[kBatch];
        float scores[kBatch + 1];
        const float *rows_of[kBatch];
        float biases[kBatch], weights[kBatch];
        std::int32_t done = 0;
        while (done < max_sampled) {
            const std::int32_t left = max_sampled - done;
            const std::int32_t count = left < kBatch ? left : kBatch;
            CandidateGenerator ahead = gen;
            // Rows of one entry each are scored from the model's rows in the
            // score's loop (copies of them where other threads write the
            // model, so that every element is read once and whole).
            bool single = true;
            for (std::int32_t k = 0; k < count; ++k) {
                ids[k] = ahead.below(rows);
                after[k] = ahead.state;
                if (diagonal) {
                    // What the lines below read from such a matrix, known without reading it.
                    const std::int32_t f = ids[k];
                    constexpr float kUnit = 1.0f;
                    ranges[k] = {f, f + 1};
                    prefetch_model_rows(f);
                    rows_of[k] = model->item_feature_embeddings + static_cast<std::ptrdiff_t>(f) * n;
                    biases[k] = A::load(model->item_feature_biases + f);
                    weights[k] = static_cast<float>(static_cast<double>(kUnit) * A::load(&model->item_scale));
                    continue;
                }
                ranges[k] = row_range(item_features, ids[k]);
                single = single && ranges[k].size() == 1;
                if (single) {
                    const std::int32_t f = item_features->indices[ranges[k].start];
                    rows_of[k] = model->item_feature_embeddings + static_cast<std::ptrdiff_t>(f) * n;
                    biases[k] = A::load(model->item_feature_biases + f);
                    weights[k] = static_cast<float>(static_cast<double>(item_features->values[ranges[k].start]) *
                                                    A::load(&model->item_scale));
                }
                prefetch_rows(ranges[k]);
            }
            if (single) {
                if constexpr (!std::is_same_v<A, PlainAccess>) {
                    for (std::int32_t k = 0; k < count; ++k) {
                        copy_shared(rows_of[k], n, reprs + k * stride);
                        rows_of[k] = reprs + k * stride;
                    }
                }
                score_batch_single(user_repr, rows_of, biases, weights, count, n, positive, scores);
            } else {
                for (std::int32_t k = 0; k < count; ++k) build(ranges[k], reprs + k * stride);
                score_batch(user_repr, reprs, count, n, positive, scores);
            }
            if (positive != nullptr) {
                threshold = static_cast<double>(scores[kBatch]) - 1.0;
                positive = nullptr;
            }
            for (std::int32_t k = 0; k < count; ++k) {
                if (static_cast<double>(scores[k]) > threshold && !row_contains(positives, user_id, ids[k])) {
                    gen.state = after[k];
                    *sampled = done + k + 1;
                    *range = ranges[k];
                    if (single) {
                        build(ranges[k], reprs);
                        *repr = reprs;
                    } else {
                        *repr = reprs + k * stride;
                    }
                    return ids[k];
                }
            }
            gen.state = after[count - 1];
            done += count;
        }
        *sampled = done;
        return -1;
    }
};

}  // namespace velbrik
