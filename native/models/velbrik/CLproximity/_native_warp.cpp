// One epoch of WARP training of the hybrid model.
//
// For every positive example, candidate negatives are drawn until one scores
// above the positive minus a margin of 1 and is not a known positive of the
// user, or until the model's max_sampled budget is spent.  The number of
// draws estimates the positive's rank; the loss is the log of
// (item rows - 1) / draws, capped at MAX_LOSS.  The epoch runs on the calling
// thread and keeps the interpreter lock throughout.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/batch.hpp"
#include "models/velbrik/CLproximity/candidates.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

constexpr double MAX_LOSS = 10.0;

constexpr frame::Signature kWarpSig{"fit_warp", kExampleEpochParams};

constexpr char kWarpProse[] = "\n"
                              "One epoch of WARP-loss collaborative filtering.\n"
                              "\n"
                              "The outer loop stays sequential, which avoids reduction-variable errors\n"
                              "on sampled and sampled_local.\n";

// Room for `copies` representations of n + 1 floats.  A component count that
// gives no room for the bias slot is a request that cannot be met.
float *alloc_repr(std::int32_t n, std::int32_t copies = 1) {
    const std::int64_t count = static_cast<std::int64_t>(n) + 1;
    if (count < 1) return nullptr;
    return static_cast<float *>(std::malloc(sizeof(float) * static_cast<std::size_t>(count * copies)));
}

// log(max(floor((rows - 1) / sampled), 1)) * weight, capped above at MAX_LOSS.
double warp_loss(std::int32_t item_rows, std::int32_t sampled, float weight) {
    const double q = static_cast<double>(item_rows - 1) / static_cast<double>(sampled);
    const double fl = std::floor(q);
    double loss = std::log(fl > 1.0 ? fl : 1.0) * static_cast<double>(weight);
    if (loss > MAX_LOSS) loss = MAX_LOSS;
    return loss;
}

// Everything the epoch indexes with must be in range, so that a call whose
// arguments do not fit together is reported (one "[ERROR]" line, model
// untouched) instead of reading or writing out of bounds.
bool inputs_fit(const CSRMatrix *item_features, const CSRMatrix *user_features, const CSRMatrix *interactions,
                frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> item_ids, frame::Vec<float> Y,
                frame::Vec<float> sample_weight, frame::Vec<std::int32_t> shuffle_indices, const FastVelbrik *model,
                int num_threads) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "fit_warp";
    const Py_ssize_t n = Y.size;
    // num_threads only sizes the seed draw (no team is created).
    if (!at_least(fn, "num_threads", num_threads, 0) || !length_fits(fn, "Y", Y.size) || !vl::model_fits(fn, model) ||
        !vl::has_catalogue(fn, item_features) ||
        !length_at_least(fn, "shuffle_indices", shuffle_indices.size, n, "no_examples"))
        return false;
    // The visiting order selects positions of all four example arrays.
    Py_ssize_t positions = Y.size;
    const char *shortest = "length of Y";
    if (user_ids.size < positions) positions = user_ids.size, shortest = "length of user_ids";
    if (item_ids.size < positions) positions = item_ids.size, shortest = "length of item_ids";
    if (sample_weight.size < positions) positions = sample_weight.size, shortest = "length of sample_weight";
    if (!ids_below(fn, "shuffle_indices", shuffle_indices.data, n, static_cast<std::int32_t>(positions), shortest))
        return false;
    const vl::RowBound users =
        vl::tighter(user_features, "rows of user_features", interactions, "rows of interactions");
    if (!ids_below(fn, "user_ids", user_ids.data, n, users.rows, users.what, shuffle_indices.data) ||
        !ids_below(fn, "item_ids", item_ids.data, n, item_features->rows, "rows of item_features",
                   shuffle_indices.data) ||
        !vl::features_fit(fn, item_features, user_features, model) || !vl::csr_sound(fn, "interactions", interactions))
        return false;
    Spans indexing{{"user_ids", user_ids.data, user_ids.size * 4},
                   {"item_ids", item_ids.data, item_ids.size * 4},
                   {"shuffle_indices", shuffle_indices.data, shuffle_indices.size * 4}};
    vl::add_csr(indexing, item_features, "item_features.indices", "item_features.indptr");
    vl::add_csr(indexing, user_features, "user_features.indices", "user_features.indptr");
    vl::add_csr(indexing, interactions, "interactions.indices", "interactions.indptr");
    Spans written;
    return disjoint(fn, indexing, vl::add_model(written, model));
}

PyObject *fit_warp(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Bound a;
    if (!a.bind(kWarpSig, args, nargs, kwnames)) return nullptr;
    const auto *item_features = a.typed<CSRMatrix>(0);
    const auto *user_features = a.typed<CSRMatrix>(1);
    const auto *interactions = a.typed<CSRMatrix>(2);
    const auto user_ids = a.ints(3);
    const auto item_ids = a.ints(4);
    const auto Y = a.floats(5);
    const auto sample_weight = a.floats(6);
    const auto shuffle_indices = a.ints(7);
    auto *model = a.typed<FastVelbrik>(8);
    // a.real(9), learning_rate: accepted, but steps use the model's own rate.
    const double item_alpha = a.real(10);
    const double user_alpha = a.real(11);
    const int num_threads = a.integer(12);
    PyObject *random_state = a.object(13);
    const bool verbose = a.flag(14);

    ORVANE_DEBUG(verbose, "fit_warp", "no_examples=%d num_threads=%d\n", static_cast<std::int32_t>(Y.size),
                 num_threads);

    // Advances random_state by num_threads draws; the values themselves play
    // no part in the epoch (candidates come from our own generator).
    SeedArray seeds;
    if (!seeds.draw(module, random_state, num_threads, "uintc")) return nullptr;

    const std::int32_t no_examples = static_cast<std::int32_t>(Y.size);
    if (Y.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_warp", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    if (!inputs_fit(item_features, user_features, interactions, user_ids, item_ids, Y, sample_weight, shuffle_indices,
                    model, num_threads)) {
        Py_RETURN_NONE;
    }

    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    ORVANE_DEBUG(verbose, "fit_warp", "OMP lock initialised\n");

    const std::int32_t n = model->n_components;
    float *user_repr = alloc_repr(n);
    float *pos_it_repr = alloc_repr(n);
    // Room for a batch of candidate representations (batch.hpp).
    float *neg_it_repr = alloc_repr(n, kBatch);
    if (user_repr == nullptr || pos_it_repr == nullptr || neg_it_repr == nullptr) {
        ORVANE_MEMORY_ERROR("fit_warp", "malloc failed for thread buffer\n");
        std::free(user_repr);
        std::free(pos_it_repr);
        std::free(neg_it_repr);
        omp_destroy_lock(&reg_lock);
        Py_RETURN_NONE;
    }

    CandidateGenerator &generator = thread_generator();
    const std::int32_t item_rows = item_features->rows;
    const NegativeSearch search{item_features, interactions, model, neg_it_repr};

    for (std::int32_t i = 0; i < no_examples; ++i) {
        const std::int32_t row = shuffle_indices[i];
        if (!(Y[row] > 0.0f)) continue;

        const std::int32_t user_id = user_ids[row];
        const std::int32_t positive_item_id = item_ids[row];
        const float weight = sample_weight[row];

        build_representation(user_features, model->user_feature_embeddings, model->user_feature_biases, model, user_id,
                             model->user_scale, user_repr);
        build_representation(item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                             positive_item_id, model->item_scale, pos_it_repr);

        // Candidates until one scores above the positive's score minus 1 and
        // is not a known positive (drawn and scored in batches, used one draw
        // at a time; the positive is scored with the first batch).  Without
        // item rows there is nothing to draw (and no remainder to take).
        std::int32_t sampled = 0;
        const float *accepted_repr = neg_it_repr;
        const std::int32_t negative_item_id = item_rows > 0
                                                  ? search.run(generator, user_repr, pos_it_repr, 0.0, user_id,
                                                               item_rows, model->max_sampled, &sampled, &accepted_repr)
                                                  : -1;
        const bool accepted = negative_item_id >= 0;

        if (accepted) {
            const double loss = warp_loss(item_rows, sampled, weight);
            const Triple triple{item_features,    user_features, user_id,     positive_item_id,
                                negative_item_id, user_repr,     pos_it_repr, accepted_repr};
            update_triple(model, triple, loss, item_alpha, user_alpha);
        }
        fold_if_needed(model, &reg_lock);
    }

    std::free(user_repr);
    std::free(pos_it_repr);
    std::free(neg_it_repr);
    omp_destroy_lock(&reg_lock);

    fold_scales(model);
    ORVANE_DEBUG(verbose, "fit_warp", "epoch complete\n");
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    ORVANE_FUNCTION(fit_warp, kWarpSig, kWarpProse),
    ORVANE_TAKE_FAILURE_FUNCTION,
    {nullptr, nullptr, 0, nullptr},
};

int setup(PyObject *module) { return setup_trainer(module, kMethods); }

}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_warp, "orvane.models.velbrik.CLproximity._native_warp", velbrik::setup)
