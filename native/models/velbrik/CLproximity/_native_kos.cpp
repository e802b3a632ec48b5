// k-order-statistic WARP training of the hybrid model, one epoch per call.
//
// The epoch visits users.  For each visited user it draws up to n of the
// user's known positives (with replacement), sorts them by score, trains on
// the k-th best against the first sampled negative that violates the margin,
// with the WARP rank-based loss.  Everything runs on the calling thread with
// the interpreter lock held.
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
int by_score_descending(const void *lhs, const void *rhs) {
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

// ---------------------------------------------------------------------------
// fit_warp_kos

constexpr frame::Param kKosParams[] = {
    {"item_features", Kind::Typed, &kCSRMatrix},
    {"user_features", Kind::Typed, &kCSRMatrix},
    {"data", Kind::Typed, &kCSRMatrix},
    {"user_ids", Kind::IntVec},
    {"shuffle_indices", Kind::IntVec},
    {"model", Kind::Typed, &kFastVelbrik},
    {"learning_rate", Kind::Double},
    {"item_alpha", Kind::Double},
    {"user_alpha", Kind::Double},
    {"k", Kind::Int},
    {"n", Kind::Int},
    {"num_threads", Kind::Int},
    {"random_state", Kind::Object},
    {"verbose", Kind::Bool, nullptr, Default::False},
};
constexpr frame::Signature kKosSig{"fit_warp_kos", kKosParams};

constexpr char kKosProse[] =
    "\n"
    "One epoch of WARP-kOS.\n"
    "\n"
    "The outer loop over the visited users is sequential rather than parallel:\n"
    "each user's step sees the parameters that the previous users' steps wrote.\n"
    "\n"
    "For each visited user user_ids[shuffle_indices[i]], up to n of the user's\n"
    "positives in data are drawn at random (with replacement) and sorted by score;\n"
    "the k-th best is trained against the first sampled negative that scores\n"
    "above it minus 1, with a loss of log(floor((n_items - 1) / draws)) capped\n"
    "at 10.  Users without positives are skipped.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item-feature matrix, one row per item.\n"
    "user_features : CSRMatrix\n    User-feature matrix, one row per user.\n"
    "data : CSRMatrix\n    Users x items, the known positives (column indices ascending per row).\n"
    "user_ids : int32 array\n    User row of each epoch entry.\n"
    "shuffle_indices : int32 array\n    Visiting order, positions in user_ids.\n"
    "model : FastVelbrik\n    The model, updated in place.\n"
    "learning_rate : float\n    Not used; steps use the model's own learning_rate.\n"
    "item_alpha, user_alpha : float\n    L2 regularization strengths of the item and user features.\n"
    "k : int >= 1\n    Rank (1-based, highest score first) of the positive trained on.\n"
    "n : int >= 1\n    Most positives drawn per visited user.\n"
    "num_threads : int >= 0\n    Size of the seed draw from random_state; the epoch is single-threaded.\n"
    "random_state : numpy.random.RandomState\n    Advanced by one randint call; draws do not use it.\n"
    "verbose : bool\n    Print [DEBUG] lines on standard error.\n";

// The four scratch buffers of one call.
struct Scratch {
    float *user_repr = nullptr;
    float *pos_it_repr = nullptr;
    float *neg_it_repr = nullptr;
    PosPair *pos_pairs = nullptr;

    // All four are attempted; true when every one was obtained.
    bool allocate(std::int32_t n_components, std::int32_t n) {
        const std::size_t repr = sizeof(float) * (static_cast<std::size_t>(n_components) + 1);
        user_repr = static_cast<float *>(std::malloc(repr));
        pos_it_repr = static_cast<float *>(std::malloc(repr));
        // Room for a batch of candidate representations (batch.hpp).
        neg_it_repr = static_cast<float *>(std::malloc(repr * kBatch));
        pos_pairs = static_cast<PosPair *>(std::malloc(sizeof(PosPair) * static_cast<std::size_t>(n)));
        return user_repr != nullptr && pos_it_repr != nullptr && neg_it_repr != nullptr && pos_pairs != nullptr;
    }
    void release() {
        std::free(user_repr);
        std::free(pos_it_repr);
        std::free(neg_it_repr);
        std::free(pos_pairs);
        user_repr = pos_it_repr = neg_it_repr = nullptr;
        pos_pairs = nullptr;
    }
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

// One visited user: positive draws, choice of the k-th best, negative search,
// update, fold test.  Users without positives are skipped without a draw.
void visit_user(const Epoch &e, FastVelbrik *model, Scratch &s, CandidateGenerator &gen, omp_lock_t *reg_lock,
                std::int32_t i) {
    const std::int32_t user_id = e.user_ids[e.shuffle_indices[i]];
    build_representation(e.user_features, model->user_feature_embeddings, model->user_feature_biases, model, user_id,
                         model->user_scale, s.user_repr);

    const std::int32_t user_pids_start = row_start(e.data, user_id);
    const std::int32_t user_pids_stop = row_end(e.data, user_id);
    if (user_pids_start == user_pids_stop) return;

    // Positive draws, with replacement.
    const std::int32_t no_positives = user_pids_stop - user_pids_start;
    const std::int32_t m = e.n < no_positives ? e.n : no_positives;
    const std::int32_t n_components = model->n_components;
    // Drawn, built and scored kBatch at a time (the batch buffer is free
    // until the negative search).
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n_components) + 1;
    for (std::int32_t j0 = 0; j0 < m; j0 += kBatch) {
        const std::int32_t count = m - j0 < kBatch ? m - j0 : kBatch;
        float scores[kBatch + 1];
        for (std::int32_t k = 0; k < count; ++k) {
            const std::int32_t item = e.data->indices[user_pids_start + gen.below(no_positives)];
            s.pos_pairs[j0 + k].item_id = item;
            build_representation(e.item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                                 item, model->item_scale, s.neg_it_repr + k * stride);
        }
        score_batch(s.user_repr, s.neg_it_repr, count, n_components, nullptr, scores);
        for (std::int32_t k = 0; k < count; ++k) s.pos_pairs[j0 + k].score = scores[k];
    }
    std::qsort(s.pos_pairs, static_cast<std::size_t>(m), sizeof(PosPair), by_score_descending);

    const PosPair chosen = s.pos_pairs[(e.k < m ? e.k : m) - 1];
    const std::int32_t sampled_positive_item_id = chosen.item_id;
    const float sampled_positive_prediction = chosen.score;
    build_representation(e.item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                         sampled_positive_item_id, model->item_scale, s.pos_it_repr);

    // Negative search: the first draw that scores above the positive minus
    // the margin and is not a positive of the user.
    const std::int32_t max_sampled = model->max_sampled;
    const std::int32_t rows = e.item_features->rows;
    const double threshold = static_cast<double>(sampled_positive_prediction) - 1.0;
    std::int32_t sampled = 0;
    const float *neg_repr = s.neg_it_repr;
    const NegativeSearch search{e.item_features, e.data, model, s.neg_it_repr};
    const std::int32_t negative_item_id =
        search.run(gen, s.user_repr, nullptr, threshold, user_id, rows, max_sampled, &sampled, &neg_repr);

    if (negative_item_id >= 0) {
        // Rank-based loss, unweighted, capped above only.
        const double estimate = std::floor(static_cast<double>(rows - 1) / static_cast<double>(sampled));
        double loss = std::log(estimate > 1.0 ? estimate : 1.0);
        if (loss > MAX_LOSS) loss = MAX_LOSS;
        const Triple triple{.item_features = e.item_features,
                            .user_features = e.user_features,
                            .user_id = user_id,
                            .positive_item_id = sampled_positive_item_id,
                            .negative_item_id = negative_item_id,
                            .user_repr = s.user_repr,
                            .pos_it_repr = s.pos_it_repr,
                            .neg_it_repr = neg_repr};
        update_triple(model, triple, loss, e.item_alpha, e.user_alpha);
    }
    fold_if_needed(model, reg_lock);
}

// Everything the epoch indexes with must be in range, so that a call whose
// arguments do not fit together is reported (one "[ERROR]" line, model
// untouched) instead of reading or writing out of bounds.
bool inputs_fit(const Epoch &e, frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> shuffle_indices,
                const FastVelbrik *model, int num_threads) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "fit_warp_kos";
    const Py_ssize_t n = user_ids.size;
    // num_threads only sizes the seed draw (no team is created).
    if (!at_least(fn, "num_threads", num_threads, 0) || !length_fits(fn, "user_ids", n) || !vl::model_fits(fn, model) ||
        !length_at_least(fn, "shuffle_indices", shuffle_indices.size, n, "no_examples") ||
        !ids_below(fn, "shuffle_indices", e.shuffle_indices, n, e.no_examples, "no_examples"))
        return false;
    const vl::RowBound users = vl::tighter(e.user_features, "rows of user_features", e.data, "rows of data");
    if (!ids_below(fn, "user_ids", e.user_ids, n, users.rows, users.what, e.shuffle_indices) ||
        !vl::features_fit(fn, e.item_features, e.user_features, model) || !vl::csr_sound(fn, "data", e.data) ||
        !vl::csr_columns_below(fn, "data", e.data, e.item_features->rows, "rows of item_features"))
        return false;
    Spans indexing{{"user_ids", user_ids.data, user_ids.size * 4},
                   {"shuffle_indices", shuffle_indices.data, shuffle_indices.size * 4}};
    vl::add_csr(indexing, e.item_features, "item_features.indices", "item_features.indptr");
    vl::add_csr(indexing, e.user_features, "user_features.indices", "user_features.indptr");
    vl::add_csr(indexing, e.data, "data.indices", "data.indptr");
    Spans written;
    return disjoint(fn, indexing, vl::add_model(written, model));
}

PyObject *fit_warp_kos(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Bound a;
    if (!a.bind(kKosSig, args, nargs, kwnames)) return nullptr;
    Epoch e{};
    e.item_features = a.typed<CSRMatrix>(0);
    e.user_features = a.typed<CSRMatrix>(1);
    e.data = a.typed<CSRMatrix>(2);
    const auto user_ids = a.ints(3);
    const auto shuffle_indices = a.ints(4);
    auto *model = a.typed<FastVelbrik>(5);
    // learning_rate (6) is bound and converted but not used.
    e.item_alpha = a.real(7);
    e.user_alpha = a.real(8);
    e.k = a.integer(9);
    e.n = a.integer(10);
    const int num_threads = a.integer(11);
    PyObject *random_state = a.object(12);
    const bool verbose = a.flag(13);
    e.user_ids = user_ids.data;
    e.shuffle_indices = shuffle_indices.data;
    e.no_examples = static_cast<std::int32_t>(user_ids.size);

    ORVANE_DEBUG(verbose, "fit_warp_kos", "no_examples=%d k=%d n=%d num_threads=%d\n", e.no_examples, e.k, e.n,
                 num_threads);

    // The seeds only advance random_state: the draws come from the candidate
    // generator.
    SeedArray seeds;
    if (!seeds.draw(module, random_state, num_threads, "uintc")) return nullptr;

    if (user_ids.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_warp_kos", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // Limits that would otherwise index before pos_pairs or divide by zero,
    // each reported; then everything else the epoch indexes with.
    bool refused = !frame::limits::at_least("fit_warp_kos", "k", e.k, 1);
    refused = !frame::limits::at_least("fit_warp_kos", "n", e.n, 1) || refused;
    refused = !limits::has_catalogue("fit_warp_kos", e.item_features) || refused;
    if (refused || !inputs_fit(e, user_ids, shuffle_indices, model, num_threads)) Py_RETURN_NONE;

    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    ORVANE_DEBUG(verbose, "fit_warp_kos", "OMP lock initialised\n");

    Scratch scratch;
    if (!scratch.allocate(model->n_components, e.n)) {
        ORVANE_MEMORY_ERROR("fit_warp_kos", "malloc failed\n");
        scratch.release();
        omp_destroy_lock(&reg_lock);
        Py_RETURN_NONE;
    }

    CandidateGenerator &gen = thread_generator();
    for (std::int32_t i = 0; i < e.no_examples; ++i) visit_user(e, model, scratch, gen, &reg_lock, i);

    scratch.release();
    omp_destroy_lock(&reg_lock);
    fold_scales(model);

    ORVANE_DEBUG(verbose, "fit_warp_kos", "epoch complete\n");
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    ORVANE_FUNCTION(fit_warp_kos, kKosSig, kKosProse),
    ORVANE_TAKE_FAILURE_FUNCTION,
    {nullptr, nullptr, 0, nullptr},
};

int setup(PyObject *module) { return setup_trainer(module, kMethods); }

}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_kos, "orvane.models.velbrik.CLproximity._native_kos", velbrik::setup)
