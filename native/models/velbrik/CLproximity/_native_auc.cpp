// calculate_auc_from_rank: per-user ROC-AUC from the ranks of the held-out
// positives (auc.hpp), with the interpreter lock released.
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/auc.hpp"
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
    return disjoint(fn, {{"ranks", ranks->indptr_view.buf, ranks->indptr_view.len, ".indptr"}},
                    {velbrik::limits::span_of("rank_data", rank_data), velbrik::limits::span_of("auc", auc)});
}

PyObject *calculate_auc_from_rank(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kAucSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto *ranks = a.get<"ranks", CSRMatrix>();
    const auto num_train_positives = a.get<"num_train_positives">();
    const auto rank_data = a.get<"rank_data">();
    const auto auc = a.get<"auc">();
    int num_threads = a.get<"num_threads">();
    const bool verbose = a.get<"verbose">();
    const std::int32_t n_users = ranks->rows;

    ORVANE_DEBUG(verbose, "calculate_auc_from_rank", "n_users = %d | num_threads = %d\n", n_users, num_threads);
    if (!check_auc_inputs(ranks, num_train_positives, rank_data, auc, num_threads)) Py_RETURN_NONE;

    Py_BEGIN_ALLOW_THREADS
    auc::all_users(ranks, num_train_positives.data, rank_data.data, auc.data, frame::limits::team_size(num_threads));
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "calculate_auc_from_rank", "done\n");
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_native_auc, setup_consumer, ORVANE_FUNCTION(calculate_auc_from_rank, kAucSig, kAucProse),
               ORVANE_THREAD_LIMIT_FUNCTION)
