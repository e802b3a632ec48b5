// Scoring of the hybrid model: user/item pairs and user-by-item grids, and
// the rank of held-out positives against the catalogue.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/panels.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

// ---------------------------------------------------------------------------
// predict_velbrik

constexpr frame::Param kPredictParams[] = {
    {"item_features", Kind::Typed, &kCSRMatrix},
    {"user_features", Kind::Typed, &kCSRMatrix},
    {"user_ids", Kind::IntVec},
    {"item_ids", Kind::IntVec},
    {"predictions", Kind::FltVec},
    {"model", Kind::Typed, &kFastVelbrik},
    {"num_threads", Kind::Int},
    {"cross_join", Kind::Bool, nullptr, Default::False},
    {"verbose", Kind::Bool, nullptr, Default::False},
};
constexpr frame::Signature kPredictSig{"predict_velbrik", kPredictParams};

constexpr char kPredictProse[] =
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

// Scores pairs [0, count) with one pair of scratch vectors per thread.
void score_pairs(const CSRMatrix *item_features, const CSRMatrix *user_features, const FastVelbrik *model,
                 const std::int32_t *user_ids, const std::int32_t *item_ids, float *predictions, std::int32_t count,
                 int num_threads) {
    const std::int32_t n = model->n_components;
    frame::failure::TeamFailures failures("predict_velbrik", "malloc failed");
#pragma omp parallel num_threads(num_threads)
    {
        float *user_repr = static_cast<float *>(std::malloc(sizeof(float) * (n + 1)));
        float *it_repr = static_cast<float *>(std::malloc(sizeof(float) * (n + 1)));
        const bool ok = user_repr != nullptr && it_repr != nullptr;
        if (!ok) failures.failed();
        // A thread without scratch scores none of its block.
#pragma omp for schedule(static)
        for (std::int32_t i = 0; i < count; ++i) {
            if (!ok) {
                failures.lost_work();
                continue;
            }
            build_representation(user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                                 user_ids[i], model->user_scale, user_repr);
            build_representation(item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                                 item_ids[i], model->item_scale, it_repr);
            predictions[i] = score_representations(user_repr, it_repr, n);
        }
        std::free(user_repr);
        std::free(it_repr);
    }
    failures.settle();
}

// The user-by-item grid: every item representation is built once into
// vector panels, then groups of users are scored against all of them.  Each
// position is assigned once, with the scalar kernel's bits.
void score_grid(const CSRMatrix *item_features, const CSRMatrix *user_features, const FastVelbrik *model,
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
    frame::failure::TeamFailures failures("predict_velbrik", "malloc failed");
    std::size_t next_panel = 0;
#pragma omp parallel num_threads(num_threads)
    {
        float *reprs = static_cast<float *>(std::malloc(sizeof(float) * (n + 1) * G));
        float *spill = static_cast<float *>(std::malloc(sizeof(float) * padded * G));
        const bool ok = reprs != nullptr && spill != nullptr;
        if (!ok) failures.failed();
#pragma omp barrier
        if (failures.count() == 0) {
            items.pack(item_features, model, reprs);
        } else {
            while (ok) {
                std::size_t p;
#pragma omp atomic capture
                p = next_panel++;
                if (p >= items.count()) break;
                items.pack_panel(p, item_features, model, reprs);
            }
#pragma omp barrier
        }
        // A thread without scratch scores none of its block.
#pragma omp for schedule(static)
        for (std::int32_t group = 0; group < n_groups; ++group) {
            if (!ok) {
                failures.lost_work();
                continue;
            }
            const std::int32_t u0 = group * G;
            const int g_real = static_cast<int>(std::min<std::int64_t>(G, static_cast<std::int64_t>(n_u) - u0));
            const float *users[G];
            for (int g = 0; g < g_real; ++g) {
                float *repr = reprs + static_cast<std::size_t>(g) * (n + 1);
                build_representation(user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                                     u0 + g, model->user_scale, repr);
                users[g] = repr;
            }
            panels::score_group(kernel, users, g_real, n, items, spill, padded);
            float *rows = predictions + static_cast<std::size_t>(u0) * n_i;
            for (int g = 0; g < g_real; ++g)
                std::memcpy(rows + static_cast<std::size_t>(g) * n_i, spill + static_cast<std::size_t>(g) * padded,
                            static_cast<std::size_t>(n_i) * sizeof(float));
        }
        std::free(reprs);
        std::free(spill);
    }
    failures.settle();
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
    // The tests for empty work look at the lengths themselves: a length of
    // 2^32 would read as 0 in 32 bits (and is refused below).
    if (!cross_join) {
        no_examples = static_cast<std::int32_t>(predictions.size);
        if (predictions.size == 0) {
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
        if (user_ids.size == 0 || item_ids.size == 0) {
            ORVANE_WARN("predict_velbrik", "cross_join with 0 pairs (n_u=%d, n_i=%d), nothing to score\n", n_u, n_i);
            Py_RETURN_NONE;
        }
        // The 32-bit product is the grid's size only when it does not wrap.
        using namespace frame::limits;
        constexpr const char *fn = "predict_velbrik";
        if (!length_fits(fn, "user_ids", user_ids.size) || !length_fits(fn, "item_ids", item_ids.size) ||
            !product_fits(fn, "n_u * n_i", user_ids.size, item_ids.size))
            Py_RETURN_NONE;
        if (predictions.size != no_examples) {
            ORVANE_ERROR("predict_velbrik",
                         "cross_join predictions buffer has length %d but n_u * n_i = %d * %d = %d\n",
                         static_cast<int>(predictions.size), n_u, n_i, no_examples);
            Py_RETURN_NONE;
        }
    }
    {
        // Every row the scoring reads must exist and hold entries whose
        // columns are rows of the model's arrays; nothing is scored otherwise.
        using namespace frame::limits;
        namespace vl = velbrik::limits;
        constexpr const char *fn = "predict_velbrik";
        bool fit = threads(fn, num_threads) && vl::model_fits(fn, model);
        if (fit && !cross_join) {
            fit = length_fits(fn, "predictions", predictions.size) &&
                  length_at_least(fn, "user_ids", user_ids.size, no_examples, "length of predictions") &&
                  ids_below(fn, "user_ids", user_ids.data, no_examples, user_features->rows, "rows of user_features") &&
                  ids_below(fn, "item_ids", item_ids.data, no_examples, item_features->rows, "rows of item_features");
            for (std::int32_t i = 0; fit && i < no_examples; ++i) {
                fit = vl::csr_row_fits(fn, "user_features", user_features, user_ids[i], vl::user_rows(model),
                                       "rows of model.user_feature_embeddings") &&
                      vl::csr_row_fits(fn, "item_features", item_features, item_ids[i], vl::item_rows(model),
                                       "rows of model.item_feature_embeddings");
            }
        } else if (fit) {
            // The k-th position of a list stands for row k of its matrix.
            fit =
                count_at_most(fn, "user_ids", user_ids.size, "elements", user_features->rows,
                              "rows of user_features") &&
                count_at_most(fn, "item_ids", item_ids.size, "elements", item_features->rows, "rows of item_features");
            for (std::int32_t r = 0; fit && r < user_ids.size; ++r)
                fit = vl::csr_row_fits(fn, "user_features", user_features, r, vl::user_rows(model),
                                       "rows of model.user_feature_embeddings");
            for (std::int32_t r = 0; fit && r < item_ids.size; ++r)
                fit = vl::csr_row_fits(fn, "item_features", item_features, r, vl::item_rows(model),
                                       "rows of model.item_feature_embeddings");
        }
        Spans indexing{{"user_ids", user_ids.data, user_ids.size * 4}, {"item_ids", item_ids.data, item_ids.size * 4}};
        vl::add_csr(indexing, item_features, "item_features.indices", "item_features.indptr");
        vl::add_csr(indexing, user_features, "user_features.indices", "user_features.indptr");
        if (!fit || !disjoint(fn, indexing, {{"predictions", predictions.data, predictions.size * 4}})) Py_RETURN_NONE;
    }

    Py_BEGIN_ALLOW_THREADS
    num_threads = frame::limits::team_size(num_threads);
    if (!cross_join) {
        score_pairs(item_features, user_features, model, user_ids.data, item_ids.data, predictions.data, no_examples,
                    num_threads);
    } else {
        score_grid(item_features, user_features, model, predictions.data, static_cast<std::int32_t>(user_ids.size), n_i,
                   num_threads);
    }
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "predict_velbrik", "scoring complete\n");
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// predict_ranks

constexpr frame::Param kRanksParams[] = {
    {"item_features", Kind::Typed, &kCSRMatrix},
    {"user_features", Kind::Typed, &kCSRMatrix},
    {"test_interactions", Kind::Typed, &kCSRMatrix},
    {"train_interactions", Kind::Typed, &kCSRMatrix},
    {"ranks", Kind::FltVec},
    {"model", Kind::Typed, &kFastVelbrik},
    {"num_threads", Kind::Int},
    {"verbose", Kind::Bool, nullptr, Default::False},
};
constexpr frame::Signature kRanksSig{"predict_ranks", kRanksParams};

constexpr char kRanksProse[] =
    "\n"
    "Compute the rank of every test-positive item for each user.\n"
    "For each user the routine:\n"
    "  1. Scores the user's test-positive items.\n"
    "  2. Scores ALL catalogue items (excluding train positives).\n"
    "  3. Counts how many catalogue items outscore each test positive.\n"
    "     That count is the item's rank (lower = better recommendation).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item-feature matrix, one row per item.\n"
    "user_features : CSRMatrix\n    User-feature matrix, one row per user.\n"
    "test_interactions : CSRMatrix\n    Users x items; row u lists the test positives of user u.\n"
    "train_interactions : CSRMatrix\n    Users x items; row u lists the items left out of user u's catalogue\n"
    "    (column indices ascending within each row).\n"
    "ranks : float32 array\n    One rank per stored entry of test_interactions, matching its data (output).\n"
    "    Counts are added to the values on entry; pass zeros for plain ranks.\n"
    "model : FastVelbrik\n    The model, read only.\n"
    "num_threads : int >= 1\n    Threads of the parallel region (0: the OpenMP default).\n"
    "verbose : bool\n    Print [DEBUG] lines on standard error.\n";

// Scratch of one thread of the rank region: the representations of a tile
// of users, their scores of the whole catalogue (padded to whole panels), a
// mark per catalogue item for the user's train positives, and the user's
// test positives: their scores in entry order, the thresholds to count
// against, and the counts.
struct RankScratch {
    float *user_reprs = nullptr;  // one tile of user representations
    float *scores = nullptr;
    std::uint8_t *in_train = nullptr;
    float *preds = nullptr;
    float *thresholds = nullptr;
    std::int32_t *counts = nullptr;

    RankScratch(std::int32_t n_components, std::int32_t predictions_size, std::size_t catalogue_padded) {
        const std::size_t repr = static_cast<std::size_t>(n_components) + 1;
        const std::size_t width = static_cast<std::size_t>(predictions_size);
        user_reprs = static_cast<float *>(std::malloc(sizeof(float) * repr * panels::kGroupUsers));
        scores = static_cast<float *>(std::malloc(sizeof(float) * catalogue_padded * panels::kGroupUsers + 1));
        in_train = static_cast<std::uint8_t *>(std::calloc(catalogue_padded + 1, 1));
        preds = static_cast<float *>(std::malloc(sizeof(float) * width));
        thresholds = static_cast<float *>(std::malloc(sizeof(float) * width));
        counts = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t) * (width + 1)));
    }
    RankScratch(const RankScratch &) = delete;
    RankScratch &operator=(const RankScratch &) = delete;
    ~RankScratch() {
        std::free(user_reprs);
        std::free(scores);
        std::free(in_train);
        std::free(preds);
        std::free(thresholds);
        std::free(counts);
    }
    bool ok() const {
        return user_reprs != nullptr && scores != nullptr && in_train != nullptr && preds != nullptr &&
               thresholds != nullptr && counts != nullptr;
    }
};

// Up to this many positives per user, each is counted against the catalogue
// in a vectorised pass of its own; beyond it, the catalogue is placed once
// among the sorted positive scores.
constexpr std::int32_t kDirectCountLimit = 48;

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
void count_user(const RankInputs &in, const Kernels &kernel, const panels::ItemPanels &items, RankScratch &scratch,
                std::int32_t user_id, float *scores) {
    const CSRMatrix *test = in.test_interactions;
    const CSRMatrix *train = in.train_interactions;
    const std::int32_t row_start = velbrik::row_start(test, user_id);
    const std::int32_t row_stop = velbrik::row_end(test, user_id);
    const std::int32_t n_items = test->cols;
    std::uint8_t *in_train = scratch.in_train;
    float *ranks = in.ranks + row_start;
    const std::int32_t *test_items = test->indices + row_start;
    const std::int32_t n = row_stop - row_start;

    // The positives' scores (NaN scores take no part and receive nothing).
    float *preds = scratch.preds;
    float *thresholds = scratch.thresholds;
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
    std::int32_t *counts = scratch.counts;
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
void rank_group(const RankInputs &in, const Kernels &kernel, const panels::ItemPanels &items, RankScratch &scratch,
                std::int32_t group) {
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
        float *repr = scratch.user_reprs + static_cast<std::size_t>(g) * (n + 1);
        build_representation(in.user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                             user_id, model->user_scale, repr);
        users[g] = user_id;
        reprs[g++] = repr;
    }
    if (g == 0) return;
    panels::score_group(kernel, reprs, g, n, items, scratch.scores, padded);
    for (int k = 0; k < g; ++k) count_user(in, kernel, items, scratch, users[k], scratch.scores + k * padded);
}

// The rows and items the region will read must exist: every test user has a
// row in user_features and train_interactions, every catalogue item and every
// stored test item a row in item_features, every test entry a slot in ranks,
// and every row read spans stored entries whose columns are in range.  A
// violation is reported and nothing is ranked.
bool check_rank_inputs(const RankInputs &in, std::int32_t entries_end, Py_ssize_t ranks_size) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "predict_ranks";
    const CSRMatrix *test = in.test_interactions;
    const CSRMatrix *train = in.train_interactions;
    if (!vl::csr_sound(fn, "test_interactions", test) ||
        !length_at_least(fn, "ranks", ranks_size, entries_end, "entries of test_interactions") ||
        !count_at_most(fn, "test_interactions", test->rows, "rows", in.user_features->rows, "rows of user_features") ||
        !count_at_most(fn, "test_interactions", test->rows, "rows", train->rows, "rows of train_interactions") ||
        !count_at_most(fn, "test_interactions", test->cols, "columns", in.item_features->rows,
                       "rows of item_features") ||
        !vl::csr_columns_below(fn, "test_interactions", test, test->cols, "columns of test_interactions") ||
        !vl::model_fits(fn, in.model) || !vl::features_fit(fn, in.item_features, in.user_features, in.model) ||
        !vl::csr_sound(fn, "train_interactions", train))
        return false;
    Spans indexing;
    vl::add_csr(indexing, in.item_features, "item_features.indices", "item_features.indptr");
    vl::add_csr(indexing, in.user_features, "user_features.indices", "user_features.indptr");
    vl::add_csr(indexing, test, "test_interactions.indices", "test_interactions.indptr");
    vl::add_csr(indexing, train, "train_interactions.indices", "train_interactions.indptr");
    return disjoint(fn, indexing, {{"ranks", in.ranks, ranks_size * 4}});
}

PyObject *predict_ranks(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Bound a;
    if (!a.bind(kRanksSig, args, nargs, kwnames)) return nullptr;
    const RankInputs in{a.typed<CSRMatrix>(0), a.typed<CSRMatrix>(1),   a.typed<CSRMatrix>(2),
                        a.typed<CSRMatrix>(3), a.typed<FastVelbrik>(5), a.floats(4).data};
    int num_threads = a.integer(6);
    const bool verbose = a.flag(7);
    const std::int32_t n_users = in.test_interactions->rows;

    ORVANE_DEBUG(verbose, "predict_ranks", "n_users = %d num_threads = %d\n", n_users, num_threads);
    // The widest test row sizes the per-thread buffers of the positives.
    std::int32_t predictions_size = 0;
    std::int32_t entries_end = 0;  // one past the last entry any row owns
    for (std::int32_t r = 0; r < n_users; ++r) {
        const std::int32_t start = row_start(in.test_interactions, r);
        const std::int32_t stop = row_end(in.test_interactions, r);
        // Wide arithmetic: row pointers changed after construction may be
        // anything here (they are refused below, before any use).
        const std::int64_t width = static_cast<std::int64_t>(stop) - start;
        if (width > predictions_size)
            predictions_size = static_cast<std::int32_t>(std::min<std::int64_t>(width, INT32_MAX));
        if (stop > entries_end) entries_end = stop;
    }
    ORVANE_DEBUG(verbose, "predict_ranks", "max_row_width=%d\n", predictions_size);
    if (predictions_size == 0) {
        // Only sound rows without entries mean there is nothing to rank;
        // row pointers changed to go backwards are refused.
        if (!velbrik::limits::csr_sound("predict_ranks", "test_interactions", in.test_interactions)) Py_RETURN_NONE;
        ORVANE_WARN("predict_ranks", "no test interactions found\n");
        Py_RETURN_NONE;
    }
    if (!frame::limits::threads("predict_ranks", num_threads) || !check_rank_inputs(in, entries_end, a.floats(4).size))
        Py_RETURN_NONE;

    Py_BEGIN_ALLOW_THREADS
    num_threads = frame::limits::team_size(num_threads);
    const std::int32_t n_components = in.model->n_components;
    const Kernels &kernel = kernels();
    // Every catalogue item's representation, built once for all users.
    panels::ItemPanels items(in.model, in.test_interactions->cols, kernel.width);
    if (!items.ok()) {
        ORVANE_MEMORY_ERROR("predict_ranks", "malloc failed\n");
    } else {
        const std::size_t catalogue_padded = items.count() * kernel.width;
        // Threads whose buffers could not be allocated.
        frame::failure::TeamFailures failures("predict_ranks", "malloc failed");
        std::size_t next_panel = 0;  // hand-out when some thread has no buffers
        std::int32_t next_group = 0;
        const std::int32_t n_groups = static_cast<std::int32_t>(
            (static_cast<std::int64_t>(n_users) + panels::kGroupUsers - 1) / panels::kGroupUsers);
#pragma omp parallel num_threads(num_threads)
        {
            RankScratch scratch(n_components, predictions_size, catalogue_padded);
            const bool ok = scratch.ok();
            if (!ok) failures.failed();
#pragma omp barrier
            if (failures.count() == 0) {
                items.pack(in.item_features, in.model, scratch.user_reprs);
                // One tile of users at a time, to whichever thread asks next.
#pragma omp for schedule(dynamic, 1)
                for (std::int32_t group = 0; group < n_groups; ++group) rank_group(in, kernel, items, scratch, group);
            } else {
                // A thread without buffers takes no part; the others share
                // the packing and then the user rows, one at a time.  When
                // no thread has buffers, nothing is ranked.
                if (failures.count() == omp_get_num_threads()) failures.lost_work();
                while (ok) {
                    std::size_t p;
#pragma omp atomic capture
                    p = next_panel++;
                    if (p >= items.count()) break;
                    items.pack_panel(p, in.item_features, in.model, scratch.user_reprs);
                }
#pragma omp barrier
                while (ok) {
                    std::int32_t group;
#pragma omp atomic capture
                    group = next_group++;
                    if (group >= n_groups) break;
                    rank_group(in, kernel, items, scratch, group);
                }
            }
        }
        failures.settle();
    }
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "predict_ranks", "ranking complete\n");
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    ORVANE_FUNCTION(predict_velbrik, kPredictSig, kPredictProse),
    ORVANE_FUNCTION(predict_ranks, kRanksSig, kRanksProse),
    ORVANE_THREAD_LIMIT_FUNCTION,
    ORVANE_TAKE_FAILURE_FUNCTION,
    {nullptr, nullptr, 0, nullptr},
};

int setup(PyObject *module) { return setup_consumer(module, kMethods); }

}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_scoring, "orvane.models.velbrik.CLproximity._native_scoring", velbrik::setup)
