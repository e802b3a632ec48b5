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

// Everything the epoch indexes with must be in range (trainer.hpp).
bool inputs_fit(const warp::Epoch &e, int num_threads) {
    using namespace frame::limits;
    constexpr const char *fn = "fit_warp";
    const Py_ssize_t n = e.Y.size;
    // num_threads only sizes the seed draw (no team is created).
    if (!at_least(fn, "num_threads", num_threads, 0) || !length_fits(fn, "Y", e.Y.size) ||
        !velbrik::limits::model_fits(fn, e.model) || !velbrik::limits::has_catalogue(fn, e.item_features) ||
        !length_at_least(fn, "shuffle_indices", e.shuffle_indices.size, n, "no_examples"))
        return false;
    // The visiting order selects positions of all four example arrays.
    Py_ssize_t positions = e.Y.size;
    const char *shortest = "length of Y";
    if (e.user_ids.size < positions) positions = e.user_ids.size, shortest = "length of user_ids";
    if (e.item_ids.size < positions) positions = e.item_ids.size, shortest = "length of item_ids";
    if (e.sample_weight.size < positions) positions = e.sample_weight.size, shortest = "length of sample_weight";
    if (!ids_below(fn, "shuffle_indices", e.shuffle_indices.data, n, static_cast<std::int32_t>(positions), shortest))
        return false;
    const EpochIndex index = example_index(fn, e.item_features, e.user_features, e.interactions, e.user_ids, e.item_ids,
                                           e.shuffle_indices, e.model);
    return epoch_rows_fit(index, n, e.shuffle_indices.data, "rows of interactions") && epoch_memory_fits(index, {});
}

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
    if (!inputs_fit(e, num_threads)) Py_RETURN_NONE;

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

VELBRIK_MODULE(_native_warp, setup_trainer, ORVANE_FUNCTION(fit_warp, kWarpSig, kWarpProse))
