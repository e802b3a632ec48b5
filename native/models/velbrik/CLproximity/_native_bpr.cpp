// fit_bpr: one epoch of BPR training of the hybrid model over an OpenMP thread
// team (bpr.hpp), with the interpreter lock released.
#include <omp.h>

#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/bpr.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik {
namespace {

constexpr frame::Signature kFitSig{"fit_bpr", kExampleEpochParams};
// The quiet entry's name; its calls bind (and report) as fit_bpr's.
constexpr frame::Signature kQuietSig{"_fit_bpr_quiet", kExampleEpochParams};

constexpr char kFitProse[] =
    "\n"
    "One epoch of BPR-loss collaborative filtering.\n"
    "\n"
    "For each positive, one hard negative is sampled and a pairwise\n"
    "gradient update (same kernel as WARP) is applied with a sigmoid loss.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features, user_features : CSRMatrix\n    Feature matrices, one row per item / user.\n"
    "interactions : CSRMatrix\n    Users x items, the known positives (ascending item ids per row).\n"
    "user_ids, item_ids : int32 arrays\n    User and item row of each example; item_ids is also the pool of\n"
    "    negatives.\n"
    "Y : float32 array\n    Label of each example; only examples with Y > 0 are trained on.\n"
    "sample_weight : float32 array\n    Weight of each example.\n"
    "shuffle_indices : int32 array\n    Visiting order of the examples.\n"
    "model : FastVelbrik\n    Updated in place; steps use its own learning_rate.\n"
    "learning_rate : float\n    Accepted for compatibility, not used.\n"
    "item_alpha, user_alpha : float\n    L2 regularization strengths.\n"
    "num_threads : int >= 1\n    Threads of the parallel epoch (0: the OpenMP default).\n"
    "random_state : numpy.random.RandomState\n    Source of one generator seed per thread.\n"
    "verbose : bool\n    Print [DEBUG] lines on standard error.\n";

constexpr char kQuietProse[] = "\n"
                               "fit_bpr, except that the \"OMP lock initialised\" line is printed only when\n"
                               "verbose is true.  Arguments, checks, diagnostics and the epoch are fit_bpr's.\n";

// Everything the epoch indexes with must be in range (trainer.hpp).  Prints
// the "[ERROR]" line and returns false on the first misfit.
bool inputs_fit(const bpr::Epoch &e, frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> item_ids,
                frame::Vec<float> Y, frame::Vec<float> sample_weight, frame::Vec<std::int32_t> shuffle_indices,
                int num_threads, const SeedArray &seeds) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "fit_bpr";
    const std::int32_t n = e.no_examples;
    if (!threads(fn, num_threads)) return false;
    if (seeds.size() < num_threads) {
        ORVANE_ERROR("fit_bpr", "random_state gave %d seeds for %d threads\n", static_cast<int>(seeds.size()),
                     num_threads);
        return false;
    }
    if (!length_fits(fn, "Y", Y.size) || !vl::model_fits(fn, e.model) ||
        !length_at_least(fn, "user_ids", user_ids.size, n, "no_examples") ||
        !length_at_least(fn, "item_ids", item_ids.size, n, "no_examples") ||
        !length_at_least(fn, "sample_weight", sample_weight.size, n, "no_examples") ||
        !length_at_least(fn, "shuffle_indices", shuffle_indices.size, n, "no_examples") ||
        !ids_below(fn, "shuffle_indices", e.shuffle_indices, n, n, "no_examples"))
        return false;
    // Every position of user_ids and item_ids: item_ids is also the pool of
    // negatives, drawn at any position.
    const EpochIndex index = example_index(fn, e.item_features, e.user_features, e.interactions, user_ids, item_ids,
                                           shuffle_indices, e.model);
    return epoch_rows_fit(index, n, nullptr, "rows of interactions") &&
           epoch_memory_fits(index, {{"the seeds drawn from random_state", seeds.data(), seeds.size() * 4}});
}

// fit_bpr and _fit_bpr_quiet: the same call, which prints the lock line
// whatever verbose says, or (quiet) only when verbose is true.
PyObject *run_fit(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, bool quiet) {
    frame::Args<kFitSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto user_ids = a.get<"user_ids">();
    const auto item_ids = a.get<"item_ids">();
    const auto Y = a.get<"Y">();
    const auto sample_weight = a.get<"sample_weight">();
    const auto shuffle_indices = a.get<"shuffle_indices">();
    int num_threads = a.get<"num_threads">();
    PyObject *random_state = a.get<"random_state">();
    const bool verbose = a.get<"verbose">();

    ORVANE_DEBUG(verbose, "fit_bpr", "no_examples=%d num_threads=%d\n", static_cast<int>(Y.size), num_threads);

    // One seed per thread of the team; with num_threads 0 the team takes the
    // OpenMP default size, and so does the draw.  A team too large to create
    // is refused before its seeds are drawn.
    if (!frame::limits::team_fits("fit_bpr", num_threads)) Py_RETURN_NONE;
    num_threads = frame::limits::team_size(num_threads);
    SeedArray seeds;
    if (!seeds.draw(module, random_state, num_threads, "uint32")) return nullptr;

    bpr::Epoch e{};
    e.item_features = a.get<"item_features", CSRMatrix>();
    e.user_features = a.get<"user_features", CSRMatrix>();
    e.interactions = a.get<"interactions", CSRMatrix>();
    e.user_ids = user_ids.data;
    e.item_ids = item_ids.data;
    e.Y = Y.data;
    e.sample_weight = sample_weight.data;
    e.shuffle_indices = shuffle_indices.data;
    e.model = a.get<"model", FastVelbrik>();
    e.item_alpha = a.get<"item_alpha">();
    e.user_alpha = a.get<"user_alpha">();
    e.no_examples = static_cast<std::int32_t>(Y.size);

    if (Y.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_bpr", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    if (!inputs_fit(e, user_ids, item_ids, Y, sample_weight, shuffle_indices, num_threads, seeds)) Py_RETURN_NONE;

    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    e.reg_lock = &reg_lock;
    // Printed whatever verbose says, unless the call is the quiet one.
    ORVANE_DEBUG(verbose || !quiet, "fit_bpr", "OMP lock initialised\n");

    std::uint32_t *seed_data = seeds.data();
    Py_BEGIN_ALLOW_THREADS
    bpr::run_epoch(e, seed_data, num_threads);
    Py_END_ALLOW_THREADS

    omp_destroy_lock(&reg_lock);
    fold_scales(e.model);

    ORVANE_DEBUG(verbose, "fit_bpr", "epoch complete\n");
    Py_RETURN_NONE;
}

PyObject *fit_bpr(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return run_fit(module, args, nargs, kwnames, false);
}

PyObject *fit_bpr_quiet(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return run_fit(module, args, nargs, kwnames, true);
}

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_native_bpr, setup_trainer, ORVANE_FUNCTION(fit_bpr, kFitSig, kFitProse),
               ORVANE_FUNCTION(fit_bpr_quiet, kQuietSig, kQuietProse), ORVANE_THREAD_LIMIT_FUNCTION)
