// Scoring of the hybrid model: user/item pairs and user-by-item grids.
#include <omp.h>

#include <cstdlib>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

// Team size of a parallel region: 0 selects the OpenMP default.
int team_size(int num_threads) { return num_threads == 0 ? omp_get_max_threads() : num_threads; }

// ---------------------------------------------------------------------------
// predict_velbrik

constexpr frame::Param kPredictParams[] = {
    {"item_features", Kind::Typed, &CSRMatrix_Type},
    {"user_features", Kind::Typed, &CSRMatrix_Type},
    {"user_ids", Kind::IntVec},
    {"item_ids", Kind::IntVec},
    {"predictions", Kind::FltVec},
    {"model", Kind::Typed, &FastVelbrik_Type},
    {"num_threads", Kind::Int},
    {"cross_join", Kind::Bool, nullptr, Default::False},
    {"verbose", Kind::Bool, nullptr, Default::False},
};
constexpr frame::Signature kPredictSig{"predict_velbrik", kPredictParams};

constexpr const char kPredictDoc[] =
    "predict_velbrik(CSRMatrix item_features, CSRMatrix user_features, int[::1] user_ids, int[::1] item_ids, "
    "flt[::1] predictions, FastVelbrik model, int num_threads, bool cross_join=False, bool verbose=False)\n"
    "\n"
    "Score users against items with the hybrid model.\n"
    "\n"
    "Pairwise mode (cross_join=False): one-to-one pairs whose ids address feature\n"
    "rows directly; predictions[i] is the score of user row user_ids[i] against\n"
    "item row item_ids[i], for the first len(predictions) pairs.\n"
    "\n"
    "Cross-join mode (cross_join=True): an all-to-all grid in which only list\n"
    "positions count; predictions[u * n_i + t] is the score of user row u against\n"
    "item row t, filled user by user (n_u = len(user_ids), n_i = len(item_ids)).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item-feature matrix, one row per item.\n"
    "user_features : CSRMatrix\n    User-feature matrix, one row per user.\n"
    "user_ids : int32 array\n    User rows (pairwise) or the user list whose length counts (cross join).\n"
    "item_ids : int32 array\n    Item rows (pairwise) or the item list whose length counts (cross join).\n"
    "predictions : float32 array\n    Output, written in place.\n"
    "model : FastVelbrik\n    The model, read only.\n"
    "num_threads : int >= 1\n    Threads of the parallel region (0: the OpenMP default).\n"
    "cross_join : bool\n    Score the full grid instead of pairs.\n"
    "verbose : bool\n    Print [DEBUG] lines on standard error.\n";

// Scores flat positions [0, count) with one pair of scratch vectors per
// thread; `pair(idx, &user_row, &item_row)` maps a position to its rows.
template <class PairOf>
void score_positions(const CSRMatrix *item_features, const CSRMatrix *user_features, const FastVelbrik *model,
                     float *predictions, std::int32_t count, int num_threads, PairOf pair) {
    const std::int32_t n = model->n_components;
#pragma omp parallel num_threads(num_threads)
    {
        float *user_repr = static_cast<float *>(std::malloc(sizeof(float) * (n + 1)));
        float *it_repr = static_cast<float *>(std::malloc(sizeof(float) * (n + 1)));
        if (user_repr == nullptr || it_repr == nullptr) {
            ORVANE_ERROR("predict_velbrik", "malloc failed\n");
        } else {
#pragma omp for schedule(static)
            for (std::int32_t idx = 0; idx < count; ++idx) {
                std::int32_t user_row, item_row;
                pair(idx, &user_row, &item_row);
                build_representation(user_features, model->user_feature_embeddings, model->user_feature_biases,
                                     model, user_row, model->user_scale, user_repr);
                build_representation(item_features, model->item_feature_embeddings, model->item_feature_biases,
                                     model, item_row, model->item_scale, it_repr);
                predictions[idx] = score_representations(user_repr, it_repr, n);
            }
        }
        std::free(user_repr);
        std::free(it_repr);
    }
}

PyObject *predict_velbrik(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Bound a;
    if (!a.bind(kPredictSig, args, nargs, kwnames)) return nullptr;
    const auto *item_features = a.typed<CSRMatrix>(0);
    const auto *user_features = a.typed<CSRMatrix>(1);
    const auto user_ids = a.ints(2);
    const auto item_ids = a.ints(3);
    const auto predictions = a.floats(4);
    const auto *model = a.typed<FastVelbrik>(5);
    int num_threads = a.integer(6);
    const bool cross_join = a.flag(7);
    const bool verbose = a.flag(8);

    ORVANE_DEBUG(verbose, "predict_velbrik", "n_examples=%d num_threads=%d cross_join=%d\n",
                 static_cast<int>(predictions.size), num_threads, cross_join ? 1 : 0);
    std::int32_t no_examples;
    std::int32_t n_i = 0;
    if (!cross_join) {
        no_examples = static_cast<std::int32_t>(predictions.size);
        if (no_examples == 0) {
            ORVANE_WARN("predict_velbrik", "no_examples=0, nothing to score\n");
            Py_RETURN_NONE;
        }
        if (user_ids.size != item_ids.size) {
            ORVANE_ERROR("predict_velbrik",
                         "pairwise mode requires user_ids and item_ids of equal length (got %d vs %d); pass "
                         "cross_join=True for differing lengths\n",
                         static_cast<int>(user_ids.size), static_cast<int>(item_ids.size));
            Py_RETURN_NONE;
        }
    } else {
        const std::int32_t n_u = static_cast<std::int32_t>(user_ids.size);
        n_i = static_cast<std::int32_t>(item_ids.size);
        no_examples = static_cast<std::int32_t>(static_cast<std::uint32_t>(n_u) * static_cast<std::uint32_t>(n_i));
        if (no_examples == 0) {
            ORVANE_WARN("predict_velbrik", "cross_join with 0 pairs (n_u=%d, n_i=%d), nothing to score\n", n_u, n_i);
            Py_RETURN_NONE;
        }
        if (predictions.size != no_examples) {
            ORVANE_ERROR("predict_velbrik", "cross_join predictions buffer has length %d but n_u * n_i = %d * %d = %d\n",
                         static_cast<int>(predictions.size), n_u, n_i, no_examples);
            Py_RETURN_NONE;
        }
    }
    if (num_threads < 0) {
        ORVANE_ERROR("predict_velbrik", "num_threads must be >= 0 (got %d)\n", num_threads);
        Py_RETURN_NONE;
    }

    Py_BEGIN_ALLOW_THREADS
    num_threads = team_size(num_threads);
    if (!cross_join) {
        const std::int32_t *uids = user_ids.data;
        const std::int32_t *iids = item_ids.data;
        score_positions(item_features, user_features, model, predictions.data, no_examples, num_threads,
                        [uids, iids](std::int32_t i, std::int32_t *u, std::int32_t *t) {
                            *u = uids[i];
                            *t = iids[i];
                        });
    } else {
        score_positions(item_features, user_features, model, predictions.data, no_examples, num_threads,
                        [n_i](std::int32_t idx, std::int32_t *u, std::int32_t *t) {
                            *u = idx / n_i;
                            *t = idx % n_i;
                        });
    }
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "predict_velbrik", "scoring complete\n");
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    ORVANE_FUNCTION("predict_velbrik", predict_velbrik, kPredictDoc),
    {nullptr, nullptr, 0, nullptr},
};

int setup(PyObject *module) {
    if (bind_shared_types() < 0) return -1;
    return frame::add_functions(module, kMethods);
}

}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_scoring, "orvane.models.velbrik.CLproximity._native_scoring", velbrik::setup)
