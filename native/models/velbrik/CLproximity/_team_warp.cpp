// The WARP trainers over an OpenMP thread team: fit_warp and fit_warp_kos of
// the sequential modules, with the examples (users) shared among the threads
// of a team that update one model without locks, as the BPR trainer does
// (every shared element read and written whole, the scales folded under
// reg_lock), one candidate generator per thread, and the interpreter lock
// released.  With one thread an epoch is the sequential trainer's, bit for
// bit, when its generator is seeded alike (_native_warp._seed_generator).
// With more, each thread multiplies its updates' growth of the scales into
// the model every kPendingUpdates visits (and at its end) instead of at every
// visit, which would make the threads pass the scales' cache line back and
// forth at every update.
#include <omp.h>

#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/kos.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/random.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer_args.hpp"
#include "models/velbrik/CLproximity/updates.hpp"
#include "models/velbrik/CLproximity/warp.hpp"

namespace velbrik {
namespace {

using Shared = RelaxedAccess;

// Visits handed out this many at a time: enough to keep the threads off
// each other's counter, few enough to share out the last of an epoch.
constexpr std::int64_t kChunk = 32;

constexpr frame::Signature kWarpSig{"fit_warp", kTeamExampleEpochParams};

#define VELBRIK_STR2(x) #x
#define VELBRIK_STR(x) VELBRIK_STR2(x)

constexpr char kWarpProse[] =
    "\n"
    "One epoch of WARP-loss training over a team of threads.\n"
    "\n"
    "The examples of _native_warp.fit_warp, visited by num_threads threads (0:\n"
    "the OpenMP default) that take them from the visiting order a chunk at a\n"
    "time and update the model concurrently without locks (each thread applies\n"
    "its growth of the regularization scales every " VELBRIK_STR(
        VELBRIK_PENDING_UPDATES) " visits).  Thread t draws\n"
                                 "its candidates from a generator of its own, seeded from seed and t; thread\n"
                                 "0's is the one _native_warp._seed_generator(seed) gives.  With one thread\n"
                                 "the epoch is fit_warp's after that call; with more, the result depends on\n"
                                 "timing.  The steps use the model's own learning_rate.\n";

constexpr frame::Signature kKosSig{"fit_warp_kos", kTeamKosEpochParams};

constexpr char kKosProse[] =
    "\n"
    "One epoch of WARP-kOS training over a team of threads.\n"
    "\n"
    "The visited users of _native_kos.fit_warp_kos, shared among num_threads\n"
    "threads (0: the OpenMP default) a chunk at a time, which update the model\n"
    "concurrently without locks (each thread applies its growth of the\n"
    "regularization scales every " VELBRIK_STR(
        VELBRIK_PENDING_UPDATES) " visits).  Thread t draws from a generator\n"
                                 "of its own, seeded from seed and t; thread 0's is the one\n"
                                 "_native_kos._seed_generator(seed) gives.  With one thread the epoch is\n"
                                 "fit_warp_kos's after that call; with more, the result depends on timing.\n";

PyObject *fit_warp(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kWarpSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const warp::Epoch e = warp_epoch(a);
    const int num_threads = a.get<"num_threads">();
    const std::uint64_t seed = a.get<"seed">();
    const bool verbose = a.get<"verbose">();

    ORVANE_DEBUG(verbose, "fit_warp", "no_examples=%d num_threads=%d\n", e.no_examples, num_threads);
    if (!frame::limits::threads("fit_warp", num_threads)) Py_RETURN_NONE;
    const int team_size = frame::limits::team_size(num_threads);
    if (e.Y.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_warp", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    if (!warp::inputs_fit(e, "fit_warp")) Py_RETURN_NONE;

    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    Py_BEGIN_ALLOW_THREADS
    const bool users_diagonal = unit_diagonal(e.user_features), items_diagonal = unit_diagonal(e.item_features);
    frame::Team team("fit_warp", "malloc failed for thread buffer");
    frame::Team::Counter next{0};
#pragma omp parallel num_threads(team_size)
    {
        // Room for a batch of candidate representations (negatives.hpp).
        TripleScratch scratch(e.model->n_components, kBatch);
        CandidateGenerator generator = CandidateGenerator::of_thread(seed, omp_get_thread_num());
        warp::Visitor<Shared> visitor{e, scratch, generator, &reg_lock};
        ScaleGrowth growth;
        if (omp_get_num_threads() > 1) visitor.growth = &growth;
        team.joined(scratch.ok());
        team.share_ahead(scratch.ok(), next, e.no_examples, kChunk, [&](std::int64_t i, std::int64_t j) {
            if (j < e.no_examples) prefetch_visit(e, j, users_diagonal, items_diagonal);
            visitor.visit(i);
        });
        apply_growth<Shared>(e.model, growth);
    }
    team.settle();
    Py_END_ALLOW_THREADS
    omp_destroy_lock(&reg_lock);

    fold_scales(e.model);
    ORVANE_DEBUG(verbose, "fit_warp", "epoch complete\n");
    Py_RETURN_NONE;
}

PyObject *fit_warp_kos(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kKosSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const kos::Epoch e = kos_epoch(a);
    const auto user_ids = a.get<"user_ids">();
    const auto shuffle_indices = a.get<"shuffle_indices">();
    auto *model = a.get<"model", FastVelbrik>();
    const int num_threads = a.get<"num_threads">();
    const std::uint64_t seed = a.get<"seed">();
    const bool verbose = a.get<"verbose">();

    ORVANE_DEBUG(verbose, "fit_warp_kos", "no_examples=%d k=%d n=%d num_threads=%d\n", e.no_examples, e.k, e.n,
                 num_threads);
    if (!frame::limits::threads("fit_warp_kos", num_threads)) Py_RETURN_NONE;
    const int team_size = frame::limits::team_size(num_threads);
    if (user_ids.size == 0) {  // not the 32-bit count, which reads 2^32 examples as 0
        ORVANE_WARN("fit_warp_kos", "no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    if (!kos::limits_fit(e, "fit_warp_kos") || !kos::inputs_fit(e, user_ids, shuffle_indices, model, "fit_warp_kos"))
        Py_RETURN_NONE;

    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    Py_BEGIN_ALLOW_THREADS
    const bool users_diagonal = unit_diagonal(e.user_features);
    frame::Team team("fit_warp_kos", "malloc failed for thread buffer");
    frame::Team::Counter next{0};
#pragma omp parallel num_threads(team_size)
    {
        kos::Scratch scratch(model->n_components, e.n);
        CandidateGenerator generator = CandidateGenerator::of_thread(seed, omp_get_thread_num());
        kos::Visitor<Shared> visitor{e, model, scratch, generator, &reg_lock};
        ScaleGrowth growth;
        if (omp_get_num_threads() > 1) visitor.growth = &growth;
        team.joined(scratch.ok());
        team.share_ahead(scratch.ok(), next, e.no_examples, kChunk, [&](std::int64_t i, std::int64_t j) {
            if (j < e.no_examples)
                prefetch_feature_rows(model, e.user_features, Side::User, e.user_ids[e.shuffle_indices[j]],
                                      users_diagonal);
            visitor.visit(i);
        });
        apply_growth<Shared>(model, growth);
    }
    team.settle();
    Py_END_ALLOW_THREADS
    omp_destroy_lock(&reg_lock);

    fold_scales(model);
    ORVANE_DEBUG(verbose, "fit_warp_kos", "epoch complete\n");
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_team_warp, velbrik::setup_consumer, ORVANE_FUNCTION(fit_warp, kWarpSig, kWarpProse),
               ORVANE_FUNCTION(fit_warp_kos, kKosSig, kKosProse), ORVANE_THREAD_LIMIT_FUNCTION)
