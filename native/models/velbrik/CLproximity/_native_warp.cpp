// fit_warp: one epoch of WARP training of the hybrid model (warp.hpp), on the
// calling thread, keeping the interpreter lock throughout.
#include <omp.h>

#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer.hpp"
#include "models/velbrik/CLproximity/updates.hpp"
#include "models/velbrik/CLproximity/warp.hpp"

namespace velbrik {
namespace {

constexpr frame::Signature kWarpSig{"fit_warp", kExampleEpochParams};

constexpr char kWarpProse[] = "\n"
                              "One epoch of WARP-loss collaborative filtering.\n"
                              "\n"
                              "The outer loop stays sequential, which avoids reduction-variable errors\n"
                              "on sampled and sampled_local.\n";

PyObject *fit_warp(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Bound a;
    if (!a.bind(kWarpSig, args, nargs, kwnames)) return nullptr;
    // a.real(9), learning_rate: accepted, but steps use the model's own rate.
    const warp::Epoch e{.item_features = a.typed<CSRMatrix>(0),
                        .user_features = a.typed<CSRMatrix>(1),
                        .interactions = a.typed<CSRMatrix>(2),
                        .user_ids = a.ints(3),
                        .item_ids = a.ints(4),
                        .Y = a.floats(5),
                        .sample_weight = a.floats(6),
                        .shuffle_indices = a.ints(7),
                        .no_examples = static_cast<std::int32_t>(a.floats(5).size),
                        .model = a.typed<FastVelbrik>(8),
                        .item_alpha = a.real(10),
                        .user_alpha = a.real(11)};
    const int num_threads = a.integer(12);
    PyObject *random_state = a.object(13);
    const bool verbose = a.flag(14);

    ORVANE_DEBUG(verbose, "fit_warp", "no_examples=%d num_threads=%d\n", e.no_examples, num_threads);

    // Advances random_state by num_threads draws; the values themselves play
    // no part in the epoch (candidates come from our own generator).
    SeedArray seeds;
    if (!seeds.draw(module, random_state, num_threads, "uintc")) return nullptr;

    if (e.Y.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_warp", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // num_threads only sizes the seed draw (no team is created).
    if (!frame::limits::at_least("fit_warp", "num_threads", num_threads, 0) || !warp::inputs_fit(e, "fit_warp"))
        Py_RETURN_NONE;

    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    ORVANE_DEBUG(verbose, "fit_warp", "OMP lock initialised\n");
    {
        // Room for a batch of candidate representations (negatives.hpp).
        TripleScratch scratch(e.model->n_components, kBatch);
        if (!scratch.ok()) {
            ORVANE_MEMORY_ERROR("fit_warp", "malloc failed for thread buffer\n");
            omp_destroy_lock(&reg_lock);
            Py_RETURN_NONE;
        }
        warp::run_epoch(e, scratch, &reg_lock);
    }
    omp_destroy_lock(&reg_lock);

    fold_scales(e.model);
    ORVANE_DEBUG(verbose, "fit_warp", "epoch complete\n");
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_native_warp, setup_trainer, ORVANE_FUNCTION(fit_warp, kWarpSig, kWarpProse),
               ORVANE_FUNCTION(seed_generator, kSeedGeneratorSig, kSeedGeneratorProse))
