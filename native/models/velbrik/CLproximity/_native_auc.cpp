// Per-user ROC-AUC from the ranks of the held-out positives.
#include <cstdint>
#include <cstdlib>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

constexpr frame::Param kAucParams[] = {
    {"ranks", Kind::Typed, &kCSRMatrix}, {"num_train_positives", Kind::IntVec},
    {"rank_data", Kind::FltVec},         {"auc", Kind::FltVec},
    {"num_threads", Kind::Int},          {"verbose", Kind::Bool, nullptr, Default::False},
};
constexpr frame::Signature kAucSig{"calculate_auc_from_rank", kAucParams};

constexpr char kAucProse[] =
    "\n"
    "Convert per-user item ranks (from predict_ranks) to ROC-AUC scores.\n"
    "For each user the AUC is the probability that a randomly chosen\n"
    "positive example is ranked above a randomly chosen negative.\n"
    "A perfect model scores 1.0; random scoring gives 0.5.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ranks : CSRMatrix\n    Users x items with the structure of the test matrix; row u holds the test\n"
    "    positives of user u.\n"
    "num_train_positives : int32 array\n    Number of train positives per user (excluded from the negative count).\n"
    "rank_data : float32 array\n    The rank of each stored entry of ranks, its value array\n"
    "    (modified in-place: sorted per-user row).\n"
    "auc : float32 array\n    Output AUC per user.\n"
    "num_threads : int >= 1\n    Threads of the parallel region (0: the OpenMP default).\n"
    "verbose : bool, default False\n    Print [DEBUG] lines on standard error.\n";

// Ascending order of float32 values with every NaN after the numbers (+0 and
// -0 compare equal).  qsort needs a consistent order: one in which a NaN
// compares equal to everything is not transitive, and a C library may then
// read or write outside the row.
int compare_ranks(const void *a, const void *b) {
    const float x = *static_cast<const float *>(a);
    const float y = *static_cast<const float *>(b);
    const bool x_nan = x != x, y_nan = y != y;
    if (x_nan || y_nan) return static_cast<int>(x_nan) - static_cast<int>(y_nan);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

// Sorts a user's row ascending.  Short rows without NaN (the usual case) are
// sorted in place by insertion, which is stable and so orders equal values
// (+0 and -0) exactly as the library's merge sort does; anything else goes
// to qsort with the comparator above.
void sort_row(float *row, std::int32_t n) {
    constexpr std::int32_t kInsertionLimit = 64;
    bool has_nan = false;
    for (std::int32_t i = 0; i < n; ++i) has_nan |= (row[i] != row[i]);
    if (has_nan || n > kInsertionLimit) {
        std::qsort(row, static_cast<std::size_t>(n), sizeof(float), compare_ranks);
        return;
    }
    for (std::int32_t i = 1; i < n; ++i) {
        const float x = row[i];
        std::int32_t j = i;
        for (; j > 0 && row[j - 1] > x; --j) row[j] = row[j - 1];
        row[j] = x;
    }
}

// Users without positives or without negatives get the value of a random
// ranking.  Otherwise the row is sorted and each rank loses the positives
// placed before it together with the others of its run of equal ranks (the
// positives whose scores tie count one another): a rank at position i of the
// row loses the position of the last entry of its run, i itself when its
// neighbours differ (a NaN equals nothing), never going below zero.  What
// remains is the number of negatives scored at least as high as that
// positive, so ties count as losses.
void user_auc(const CSRMatrix *ranks, const std::int32_t *num_train_positives, float *rank_data, float *auc,
              std::int32_t user_id) {
    const float one = 1.0f, zero = 0.0f, half = 0.5f;
    const std::int32_t row_start = velbrik::row_start(ranks, user_id);
    const std::int32_t row_stop = velbrik::row_end(ranks, user_id);
    const std::int32_t num_positives = row_stop - row_start;
    // 32-bit arithmetic, wrapping instead of overflowing on absurd counts.
    const std::int32_t num_negatives = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(ranks->cols) - static_cast<std::uint32_t>(num_train_positives[user_id]) -
        static_cast<std::uint32_t>(num_positives));
    if (num_positives == 0 || num_negatives <= 0) {
        auc[user_id] = half;
        return;
    }
    float *row = rank_data + row_start;
    sort_row(row, num_positives);
    const float negatives = static_cast<float>(num_negatives);
    float s = zero;
    std::int32_t run_last = -1;  // last position of the run of position i
    for (std::int32_t i = 0; i < num_positives; ++i) {
        if (i > run_last) {
            run_last = i;
            while (run_last + 1 < num_positives && row[run_last + 1] == row[i]) ++run_last;
        }
        float rank = row[i] - static_cast<float>(run_last);
        if (zero > rank) rank = zero;
        s = (one - rank / negatives) + s;
    }
    auc[user_id] = s / static_cast<float>(num_positives);
}

// The region reads the row bounds of ranks and writes auc and the rows of
// rank_data: the buffers must cover every user and every entry a row owns,
// the rows must lie inside the stored entries, and neither output may share
// memory with the row pointers.  A violation is reported and nothing is
// written.
bool check_auc_inputs(const CSRMatrix *ranks, frame::Vec<std::int32_t> num_train_positives, frame::Vec<float> rank_data,
                      frame::Vec<float> auc, int num_threads) {
    using namespace frame::limits;
    constexpr const char *fn = "calculate_auc_from_rank";
    const std::int32_t n_users = ranks->rows;
    if (!threads(fn, num_threads)) return false;
    if (!length_at_least(fn, "num_train_positives", num_train_positives.size, n_users, "rows of ranks")) return false;
    if (!length_at_least(fn, "auc", auc.size, n_users, "rows of ranks")) return false;
    if (!velbrik::limits::csr_sound(fn, "ranks", ranks)) return false;
    // Sound rows follow one another, so the last one ends furthest.
    const std::int32_t entries_end = n_users > 0 ? row_end(ranks, n_users - 1) : 0;
    if (!length_at_least(fn, "rank_data", rank_data.size, entries_end, "entries of ranks")) return false;
    return disjoint(fn, {{"ranks.indptr", ranks->indptr_view.buf, ranks->indptr_view.len}},
                    {{"rank_data", rank_data.data, rank_data.size * 4}, {"auc", auc.data, auc.size * 4}});
}

PyObject *calculate_auc_from_rank(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Bound a;
    if (!a.bind(kAucSig, args, nargs, kwnames)) return nullptr;
    const auto *ranks = a.typed<CSRMatrix>(0);
    const auto num_train_positives = a.ints(1);
    const auto rank_data = a.floats(2);
    const auto auc = a.floats(3);
    int num_threads = a.integer(4);
    const bool verbose = a.flag(5);
    const std::int32_t n_users = ranks->rows;

    ORVANE_DEBUG(verbose, "calculate_auc_from_rank", "n_users = %d | num_threads = %d\n", n_users, num_threads);
    if (!check_auc_inputs(ranks, num_train_positives, rank_data, auc, num_threads)) Py_RETURN_NONE;

    Py_BEGIN_ALLOW_THREADS
    num_threads = frame::limits::team_size(num_threads);
    if (n_users >= 1) {
        const std::int32_t *ntp = num_train_positives.data;
        float *data = rank_data.data;
        float *out = auc.data;
#pragma omp parallel for schedule(static) num_threads(num_threads)
        for (std::int32_t user_id = 0; user_id < n_users; ++user_id) user_auc(ranks, ntp, data, out, user_id);
    }
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "calculate_auc_from_rank", "done\n");
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    ORVANE_FUNCTION(calculate_auc_from_rank, kAucSig, kAucProse),
    ORVANE_THREAD_LIMIT_FUNCTION,
    ORVANE_TAKE_FAILURE_FUNCTION,
    {nullptr, nullptr, 0, nullptr},
};

int setup(PyObject *module) { return setup_consumer(module, kMethods); }

}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_auc, "orvane.models.velbrik.CLproximity._native_auc", velbrik::setup)
