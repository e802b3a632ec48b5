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
    frame::Args<kWarpSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    // learning_rate: accepted, but steps use the model's own rate.
    const warp::Epoch e = warp_epoch(a);
    const int num_threads = a.get<"num_threads">();
    PyObject *random_state = a.get<"random_state">();
    const bool verbose = a.get<"verbose">();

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
