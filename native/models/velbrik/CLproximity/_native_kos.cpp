// fit_warp_kos: one epoch of k-order-statistic WARP training of the hybrid
// model (kos.hpp), on the calling thread, keeping the interpreter lock.
#include <omp.h>

#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kos.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik {
namespace {

// ---------------------------------------------------------------------------
// fit_warp_kos

constexpr frame::Signature kKosSig{"fit_warp_kos", kKosEpochParams};

// The Python-visible documentation of fit_warp_kos, registered with it in the module table at the
// end of the file; it describes the epoch that kos::run_epoch performs and which arguments the
// epoch leaves unused.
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

// Binds the arguments, draws seeds from random_state, refuses empty or misfitting input with a
// printed line and None, then runs one sequential epoch under an OpenMP lock and calls fold_scales
// on the model. Only a failed bind or a failed seed draw returns nullptr to Python; every refused
// input returns None.
PyObject *fit_warp_kos(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kKosSig> a;
    // Returning nullptr hands the binder's failure back to Python as an exception; nothing has
    // been read or drawn yet.
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    // learning_rate is bound and converted but not used.
    const kos::Epoch e = kos_epoch(a);
    const auto user_ids = a.get<"user_ids">();
    const auto shuffle_indices = a.get<"shuffle_indices">();
    auto *model = a.get<"model", FastVelbrik>();
    const int num_threads = a.get<"num_threads">();
    PyObject *random_state = a.get<"random_state">();
    const bool verbose = a.get<"verbose">();

    // Printed before any check, so the logged values may be ones the checks below go on to refuse.
    ORVANE_DEBUG(verbose, "fit_warp_kos", "no_examples=%d k=%d n=%d num_threads=%d\n", e.no_examples, e.k, e.n,
                 num_threads);

    // The seeds only advance random_state: the draws come from the candidate
    // generator.
    SeedArray seeds;
    // The draw comes before the empty and limit checks, so random_state advances by one call
    // whether or not the epoch runs.
    if (!seeds.draw(module, random_state, num_threads, "uintc")) return nullptr;

    if (user_ids.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_warp_kos", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // Limits that would otherwise index before pos_pairs or divide by zero,
    // each reported; then everything else the epoch indexes with (num_threads
    // only sizes the seed draw: no team is created).
    if (!kos::limits_fit(e, "fit_warp_kos") ||
        !frame::limits::at_least("fit_warp_kos", "num_threads", num_threads, 0) ||
        !kos::inputs_fit(e, user_ids, shuffle_indices, model, "fit_warp_kos"))
        Py_RETURN_NONE;

    // Initialised only once every check has passed, and destroyed on both later paths, the scratch
    // failure and the normal end, so no return between here and its use leaves it initialised.
    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    ORVANE_DEBUG(verbose, "fit_warp_kos", "OMP lock initialised\n");

    {
        // The buffers are sized by the model's n_components and by n, the most positives drawn per
        // user; the enclosing block ends their lifetime before the lock is destroyed and before
        // fold_scales runs.
        kos::Scratch scratch(model->n_components, e.n);
        if (!scratch.ok()) {
            ORVANE_MEMORY_ERROR("fit_warp_kos", "malloc failed\n");
            omp_destroy_lock(&reg_lock);
            Py_RETURN_NONE;
        }
        // The epoch runs on the calling thread with the interpreter lock held; the lock is passed
        // in even though no team is created.
        kos::run_epoch(e, model, scratch, &reg_lock);
    }
    omp_destroy_lock(&reg_lock);
    // Reached only after a completed epoch; an early return skips it and leaves the model as it
    // was on entry.
    fold_scales(model);

    ORVANE_DEBUG(verbose, "fit_warp_kos", "epoch complete\n");
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

// Unlike the BPR module, this one registers seed_generator and no thread-limit function, since the
// epoch creates no thread team.
VELBRIK_MODULE(_native_kos, setup_trainer, ORVANE_FUNCTION(fit_warp_kos, kKosSig, kKosProse),
               ORVANE_FUNCTION(seed_generator, kSeedGeneratorSig, kSeedGeneratorProse))
