// predict_velbrik (scoring.hpp) and predict_ranks (ranks.hpp): their
// signatures, the checks of their inputs, and the calls of the algorithms,
// with the interpreter lock released.
#include <algorithm>
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/ranks.hpp"
#include "models/velbrik/CLproximity/scoring.hpp"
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
// The name under which predict_velbrik binds its arguments and reports errors.
constexpr frame::Signature kPredictSig{"predict_velbrik", kPredictParams};

// The Python-visible documentation of predict_velbrik, registered with it in the module table at
// the end of the file.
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

// The team size, the model, and every row the scoring reads (for the
// no_examples pairs, or the whole grid): the rows must exist and hold
// entries whose columns are rows of the model's arrays, and no index array
// may share memory with predictions; otherwise the "[ERROR]" line of the
// first misfit, and false (nothing is scored).  The lengths of the lists
// and of predictions are checked before, in predict_velbrik.
bool check_predict_inputs(const CSRMatrix *item_features, const CSRMatrix *user_features,
                          frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> item_ids,
                          frame::Vec<float> predictions, const FastVelbrik *model, int num_threads, bool cross_join,
                          std::int32_t no_examples) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "predict_velbrik";
    // Every check is chained with &&, so only the first misfit is printed and the later checks do
    // not run.
    bool fit = threads(fn, num_threads) && vl::model_fits(fn, model);
    if (fit && !cross_join) {
        // Only the first no_examples entries of each list are read, so they need to be at least
        // that long; item_ids needs no length check of its own because predict_velbrik has already
        // refused unequal list lengths in pairwise mode.
        fit = length_fits(fn, "predictions", predictions.size) &&
              length_at_least(fn, "user_ids", user_ids.size, no_examples, "length of predictions") &&
              ids_below(fn, "user_ids", user_ids.data, no_examples, user_features->rows, "rows of user_features") &&
              ids_below(fn, "item_ids", item_ids.data, no_examples, item_features->rows, "rows of item_features");
        // The ids were checked against the feature matrices above; this loop then checks each
        // addressed row's entries against the model's embedding rows. For example, with user_ids
        // [0, 5, 2] and a user_features matrix of 4 rows, ids_below reports 5 and the loop never
        // starts.
        for (std::int32_t i = 0; fit && i < no_examples; ++i) {
            fit = vl::csr_row_fits(fn, "user_features", user_features, user_ids[i], vl::user_rows(model),
                                   "rows of model.user_feature_embeddings") &&
                  vl::csr_row_fits(fn, "item_features", item_features, item_ids[i], vl::item_rows(model),
                                   "rows of model.item_feature_embeddings");
        }
    } else if (fit) {
        // The k-th position of a list stands for row k of its matrix.
        fit = count_at_most(fn, "user_ids", user_ids.size, "elements", user_features->rows, "rows of user_features") &&
              count_at_most(fn, "item_ids", item_ids.size, "elements", item_features->rows, "rows of item_features");
        // In a cross join the id values are not read; positions 0 to n_u - 1 stand for user rows,
        // and positions 0 to n_i - 1 for item rows in the next loop.
        for (std::int32_t r = 0; fit && r < user_ids.size; ++r)
            fit = vl::csr_row_fits(fn, "user_features", user_features, r, vl::user_rows(model),
                                   "rows of model.user_feature_embeddings");
        for (std::int32_t r = 0; fit && r < item_ids.size; ++r)
            fit = vl::csr_row_fits(fn, "item_features", item_features, r, vl::item_rows(model),
                                   "rows of model.item_feature_embeddings");
    }
    // The spans are built even when a check has failed; the && below then skips disjoint, so the
    // overlap test runs only on inputs that passed.
    Spans indexing{vl::span_of("user_ids", user_ids), vl::span_of("item_ids", item_ids)};
    vl::add_features(indexing, item_features, user_features);
    return fit && disjoint(fn, indexing, {vl::span_of("predictions", predictions)});
}

// Binds the arguments, works out the number of scores for the chosen mode, refuses empty or
// inconsistent sizes, runs check_predict_inputs, then scores with the interpreter lock released.
// Only a failed bind returns nullptr; refused inputs print a line and return None, and predictions
// is left unwritten.
PyObject *predict_velbrik(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kPredictSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto *item_features = a.get<"item_features", CSRMatrix>();
    const auto *user_features = a.get<"user_features", CSRMatrix>();
    const auto user_ids = a.get<"user_ids">();
    const auto item_ids = a.get<"item_ids">();
    const auto predictions = a.get<"predictions">();
    const auto *model = a.get<"model", FastVelbrik>();
    int num_threads = a.get<"num_threads">();
    const bool cross_join = a.get<"cross_join">();
    const bool verbose = a.get<"verbose">();

    ORVANE_DEBUG(verbose, "predict_velbrik", "n_examples=%d num_threads=%d cross_join=%d\n",
                 static_cast<int>(predictions.size), num_threads, cross_join ? 1 : 0);
    // Set on both branches below: the number of pairs in pairwise mode, or the size of the grid in
    // a cross join.
    std::int32_t no_examples;
    std::int32_t n_i = 0;
    // The tests for empty work look at the lengths themselves: a length of
    // 2^32 would read as 0 in 32 bits (and is refused below).
    if (!cross_join) {
        // The narrowing here can be lossy; length_fits in check_predict_inputs refuses any length
        // that does not fit in 32 bits.
        no_examples = static_cast<std::int32_t>(predictions.size);
        if (predictions.size == 0) {
            ORVANE_WARN("predict_velbrik", "no_examples=0, nothing to score\n");
            Py_RETURN_NONE;
        }
        // Pairwise scoring reads user_ids[i] and item_ids[i] together, so the lists must be the
        // same length.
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
        // Multiplying as unsigned keeps the product defined when it wraps, and product_fits below
        // refuses any grid that wraps. For example, n_u = 3 and n_i = 4 give 12, while 70000 by
        // 70000 exceeds 32 bits and is refused.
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
        // The buffer must match the grid exactly, not just cover it: with n_u = 3 and n_i = 4, a
        // length of 12 passes and a length of 13 is refused.
        if (predictions.size != no_examples) {
            ORVANE_ERROR("predict_velbrik",
                         "cross_join predictions buffer has length %d but n_u * n_i = %d * %d = %d\n",
                         static_cast<int>(predictions.size), n_u, n_i, no_examples);
            Py_RETURN_NONE;
        }
    }
    if (!check_predict_inputs(item_features, user_features, user_ids, item_ids, predictions, model, num_threads,
                              cross_join, no_examples))
        Py_RETURN_NONE;

    // No Python object is touched past this point; team_size turns a num_threads of 0 into the
    // OpenMP default team size only after the checks have accepted it.
    Py_BEGIN_ALLOW_THREADS
    num_threads = frame::limits::team_size(num_threads);
    if (!cross_join) {
        scoring::score_pairs(item_features, user_features, model, user_ids.data, item_ids.data, predictions.data,
                             no_examples, num_threads);
    } else {
        // The grid is scored by list positions, so neither id array is passed, only the two list
        // lengths.
        scoring::score_grid(item_features, user_features, model, predictions.data,
                            static_cast<std::int32_t>(user_ids.size), n_i, num_threads);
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
// The name under which predict_ranks binds its arguments and reports errors.
constexpr frame::Signature kRanksSig{"predict_ranks", kRanksParams};

// The Python-visible documentation of predict_ranks, registered with it in the module table at the
// end of the file.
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

// The team must be one the runtime can create, and the rows and items the
// region will read must exist: every test user has a
// row in user_features and train_interactions, every catalogue item and every
// stored test item a row in item_features, every test entry a slot in ranks,
// and every row read spans stored entries whose columns are in range.  A
// violation is reported and nothing is ranked.
bool check_rank_inputs(const ranks::RankInputs &in, int num_threads, std::int32_t entries_end, Py_ssize_t ranks_size) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "predict_ranks";
    // The team size is checked first; the chained checks that follow stop at the first misfit,
    // which is the only one printed.
    if (!threads(fn, num_threads)) return false;
    const CSRMatrix *test = in.test_interactions;
    const CSRMatrix *train = in.train_interactions;
    // csr_sound comes before the ranks length check because entries_end was computed from raw row
    // pointers; only rows that follow one another make it the true end of the stored entries.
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
    // The overlap test includes the feature matrices and both interaction matrices, so nothing the
    // region reads can share memory with the ranks buffer it writes.
    Spans indexing;
    vl::add_features(indexing, in.item_features, in.user_features);
    vl::add_csr(indexing, test, "test_interactions");
    vl::add_csr(indexing, train, "train_interactions");
    // ranks holds float32 values, so its byte span is ranks_size * 4.
    return disjoint(fn, indexing, {{"ranks", in.ranks, ranks_size * 4}});
}

// Binds the arguments, finds the widest test row and the end of the stored entries, returns early
// when there is nothing to rank, checks the inputs, then ranks every user with the interpreter
// lock released. Only a failed bind returns nullptr.
PyObject *predict_ranks(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kRanksSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto ranks = a.get<"ranks">();
    // The struct carries ranks.data as the output; the other members are only read during ranking.
    const ranks::RankInputs in{a.get<"item_features", CSRMatrix>(),     a.get<"user_features", CSRMatrix>(),
                               a.get<"test_interactions", CSRMatrix>(), a.get<"train_interactions", CSRMatrix>(),
                               a.get<"model", FastVelbrik>(),           ranks.data};
    int num_threads = a.get<"num_threads">();
    const bool verbose = a.get<"verbose">();
    // Users are taken from the rows of test_interactions; check_rank_inputs makes sure
    // user_features and train_interactions have at least that many rows.
    const std::int32_t n_users = in.test_interactions->rows;

    ORVANE_DEBUG(verbose, "predict_ranks", "n_users = %d num_threads = %d\n", n_users, num_threads);
    // The widest test row sizes the per-thread buffers of the positives.
    std::int32_t predictions_size = 0;
    std::int32_t entries_end = 0;  // one past the last entry any row owns
    // The loop runs before any soundness check, so it must cope with row pointers in any order; it
    // never reads entries, only the bounds.
    for (std::int32_t r = 0; r < n_users; ++r) {
        const std::int32_t start = row_start(in.test_interactions, r);
        const std::int32_t stop = row_end(in.test_interactions, r);
        // Wide arithmetic: row pointers changed after construction may be
        // anything here (they are refused below, before any use).
        const std::int64_t width = static_cast<std::int64_t>(stop) - start;
        // A row whose end is before its start gives a negative width, which never exceeds the
        // running maximum. For example, start 10 and stop 4 give -6, and such rows are refused
        // later by csr_sound.
        if (width > predictions_size)
            predictions_size = static_cast<std::int32_t>(std::min<std::int64_t>(width, INT32_MAX));
        // This is the largest row end, not the last one; after csr_sound both are the same value.
        if (stop > entries_end) entries_end = stop;
    }
    ORVANE_DEBUG(verbose, "predict_ranks", "max_row_width=%d\n", predictions_size);
    // A width of 0 on every row can also come from row pointers that go backwards, so the
    // soundness check decides between a warning and a refusal.
    if (predictions_size == 0) {
        // Only sound rows without entries mean there is nothing to rank;
        // row pointers changed to go backwards are refused.
        if (!velbrik::limits::csr_sound("predict_ranks", "test_interactions", in.test_interactions)) Py_RETURN_NONE;
        ORVANE_WARN("predict_ranks", "no test interactions found\n");
        Py_RETURN_NONE;
    }
    // entries_end and ranks.size are passed so the ranks buffer can be checked against the stored
    // entries the rows own.
    if (!check_rank_inputs(in, num_threads, entries_end, ranks.size)) Py_RETURN_NONE;

    Py_BEGIN_ALLOW_THREADS
    ranks::rank_users(in, predictions_size, frame::limits::team_size(num_threads));
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "predict_ranks", "ranking complete\n");
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

// The module registers both scoring entries and the thread-limit function, with setup_consumer as
// its setup hook.
VELBRIK_MODULE(_native_scoring, setup_consumer, ORVANE_FUNCTION(predict_velbrik, kPredictSig, kPredictProse),
               ORVANE_FUNCTION(predict_ranks, kRanksSig, kRanksProse), ORVANE_THREAD_LIMIT_FUNCTION)
