// One epoch of BPR training of the hybrid model over an OpenMP thread team.
//
// The examples are shared out one at a time (dynamic schedule, chunk 1) among
// the threads of the team, which update one model concurrently without locks
// (asynchronous SGD).  Every shared element is read and written whole through
// relaxed atomic loads and stores, so concurrent updates may overwrite each
// other but never tear.  Only the folding of the regularization scales is
// serialised, by reg_lock.
//
// Each thread draws its negatives with a generator of its own, seeded from the
// caller's random_state, so the loop shares no random state.  With one thread
// the epoch is deterministic.
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/trainer.hpp"
#include "models/velbrik/CLproximity/updates.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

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

// ---------------------------------------------------------------------------
// Per-thread generator: a 32-bit linear congruential step, its output
// tempered like the Mersenne Twister's, the top 31 bits returned.

inline std::uint32_t tempered_lcg_next(std::uint32_t *state) {
    const std::uint32_t s = *state * 1103515245u + 12345u;
    *state = s;
    std::uint32_t y = s;
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y >> 1;
}

// ---------------------------------------------------------------------------
// Seeds

// ---------------------------------------------------------------------------
// The epoch

struct Epoch {
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *interactions;
    const std::int32_t *user_ids;
    const std::int32_t *item_ids;
    const float *Y;
    const float *sample_weight;
    const std::int32_t *shuffle_indices;
    FastVelbrik *model;
    double item_alpha;
    double user_alpha;
    std::int32_t no_examples;
    omp_lock_t *reg_lock;
};

// Scratch of one thread: three representations of n_components + 1 floats.
struct Scratch {
    float *user_repr = nullptr;
    float *pos_it_repr = nullptr;
    float *neg_it_repr = nullptr;

    explicit Scratch(std::int32_t n_components) {
        const std::size_t bytes = sizeof(float) * (static_cast<std::size_t>(n_components) + 1);
        user_repr = static_cast<float *>(std::malloc(bytes));
        pos_it_repr = static_cast<float *>(std::malloc(bytes));
        neg_it_repr = static_cast<float *>(std::malloc(bytes));
    }
    ~Scratch() {
        std::free(user_repr);
        std::free(pos_it_repr);
        std::free(neg_it_repr);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool ok() const { return user_repr != nullptr && pos_it_repr != nullptr && neg_it_repr != nullptr; }
};

using Shared = RelaxedAccess;

// score_representations of the user against two items, the two chains of
// dependent additions interleaved.
inline void score_two(const float *user, const float *a, const float *b, std::int32_t n, float *out) {
    float acc_a = user[n] + a[n];
    float acc_b = user[n] + b[n];
    for (std::int32_t i = 0; i < n; ++i) {
        acc_a = acc_a + user[i] * a[i];
        acc_b = acc_b + user[i] * b[i];
    }
    out[0] = acc_a;
    out[1] = acc_b;
}

// Asks for what a coming visit reads, in two stages a visit apart: the
// example's entries (visit `ahead2`), then the rows of the user's and the
// positive item's features in the model (visit `ahead1`, whose entries the
// previous visit asked for).  Only hints: with several threads another
// thread may take those visits.
inline void prefetch_feature_rows(const CSRMatrix *features, const float *embeddings, const float *grad_acc,
                                  std::int32_t n, std::int32_t row) {
    const std::int32_t start = row_start(features, row);
    const std::int32_t end = row_end(features, row);
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    for (std::int32_t p = start; p < end && p < start + 4; ++p) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(features->indices[p]) * n;
        for (std::size_t b = 0; b < bytes; b += 64) {
            __builtin_prefetch(reinterpret_cast<const char *>(embeddings + at) + b);
            __builtin_prefetch(reinterpret_cast<const char *>(grad_acc + at) + b);
        }
    }
}

inline void prefetch_visits(const Epoch &e, std::int64_t ahead1, std::int64_t ahead2) {
    if (ahead2 < e.no_examples) {
        const std::int32_t row = e.shuffle_indices[ahead2];
        __builtin_prefetch(e.Y + row);
        __builtin_prefetch(e.user_ids + row);
        __builtin_prefetch(e.item_ids + row);
        __builtin_prefetch(e.sample_weight + row);
    }
    if (ahead1 < e.no_examples) {
        const std::int32_t row = e.shuffle_indices[ahead1];
        const FastVelbrik *m = e.model;
        prefetch_feature_rows(e.user_features, m->user_feature_embeddings, m->user_feature_grad_acc, m->n_components,
                              e.user_ids[row]);
        prefetch_feature_rows(e.item_features, m->item_feature_embeddings, m->item_feature_grad_acc, m->n_components,
                              e.item_ids[row]);
    }
}

// Visit i of the epoch on the calling thread.
void train_example(const Epoch &e, std::int32_t i, std::uint32_t *rng_state, Scratch &s) {
    const std::int32_t row = e.shuffle_indices[i];
    if (!(e.Y[row] > 0.0f)) return;
    const float weight = e.sample_weight[row];
    const std::int32_t user_id = e.user_ids[row];
    const std::int32_t positive_item_id = e.item_ids[row];

    // One negative from the epoch's item_ids: the first draw that is not a
    // known positive of the user, or the last of no_examples draws.
    std::int32_t negative_item_id = 0;
    for (std::int32_t sampled = 0; sampled < e.no_examples; ++sampled) {
        const std::uint32_t r = tempered_lcg_next(rng_state);
        negative_item_id = e.item_ids[r % static_cast<std::uint32_t>(e.no_examples)];
        if (!row_contains(e.interactions, user_id, negative_item_id)) break;
    }

    FastVelbrik *m = e.model;
    build_representation<Shared>(e.user_features, m->user_feature_embeddings, m->user_feature_biases, m, user_id,
                                 Shared::load(&m->user_scale), s.user_repr);
    build_representation<Shared>(e.item_features, m->item_feature_embeddings, m->item_feature_biases, m,
                                 positive_item_id, Shared::load(&m->item_scale), s.pos_it_repr);
    build_representation<Shared>(e.item_features, m->item_feature_embeddings, m->item_feature_biases, m,
                                 negative_item_id, Shared::load(&m->item_scale), s.neg_it_repr);
    const std::int32_t n = m->n_components;
    float scores[2];
    score_two(s.user_repr, s.pos_it_repr, s.neg_it_repr, n, scores);
    const double positive_prediction = scores[0];
    const double negative_prediction = scores[1];

    // Sigmoid loss of the margin; exp overflowing to infinity gives s = 0.
    const float x = static_cast<float>(positive_prediction - negative_prediction);
    const float sig = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
    const double loss = (1.0 - static_cast<double>(sig)) * static_cast<double>(weight);

    const Triple triple{e.item_features,  e.user_features, user_id,       positive_item_id,
                        negative_item_id, s.user_repr,     s.pos_it_repr, s.neg_it_repr};
    update_triple<Shared>(m, triple, loss, e.item_alpha, e.user_alpha);
    fold_if_needed<Shared>(m, e.reg_lock);
}

// The parallel region.  Threads whose scratch allocation fails take no part in
// the loop; the others then share all examples among themselves.
void run_epoch(const Epoch &e, std::uint32_t *seeds, int team) {
    frame::failure::TeamFailures failures("fit_bpr", "malloc failed for thread buffer");
    std::atomic<std::int64_t> next{0};
#pragma omp parallel num_threads(team)
    {
        Scratch scratch(e.model->n_components);
        if (!scratch.ok()) failures.failed();
        // The thread's generator state lives in a local for the region and
        // goes back to its entry at the end: the entries of neighbouring
        // threads share a cache line, which a store per draw would make the
        // threads pass back and forth.
        std::uint32_t *seed_entry = seeds + omp_get_thread_num();
        std::uint32_t local_state = *seed_entry;
        std::uint32_t *rng_state = &local_state;
#pragma omp barrier
        // Every thread sees the same count after the barrier, so either all
        // of them enter the worksharing loop or none does.
        if (failures.count() == 0) {
#pragma omp for schedule(dynamic, 1)
            for (std::int32_t i = 0; i < e.no_examples; ++i) {
                prefetch_visits(e, static_cast<std::int64_t>(i) + team, static_cast<std::int64_t>(i) + 2 * team);
                train_example(e, i, rng_state, scratch);
            }
        } else if (scratch.ok()) {
            // The same hand-out (one index at a time, in increasing order, to
            // whichever thread asks next) among the threads with scratch.
            // When no thread has scratch, no example is trained on.
            for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < e.no_examples;
                 i = next.fetch_add(1, std::memory_order_relaxed))
                train_example(e, static_cast<std::int32_t>(i), rng_state, scratch);
        } else if (failures.count() == omp_get_num_threads()) {
            failures.lost_work();
        }
        *seed_entry = local_state;
    }
    failures.settle();
}

// Checks the inputs that the loop indexes with, so that arguments which do
// not fit together are reported instead of reading or writing out of bounds.
// Prints the "[ERROR]" line and returns false on the first misfit.
bool inputs_fit(const Epoch &e, frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> item_ids,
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
    const vl::RowBound users =
        vl::tighter(e.user_features, "rows of user_features", e.interactions, "rows of interactions");
    if (!ids_below(fn, "user_ids", e.user_ids, n, users.rows, users.what) ||
        !ids_below(fn, "item_ids", e.item_ids, n, e.item_features->rows, "rows of item_features") ||
        !vl::features_fit(fn, e.item_features, e.user_features, e.model) ||
        !vl::csr_sound(fn, "interactions", e.interactions))
        return false;
    Spans indexing{{"user_ids", user_ids.data, user_ids.size * 4},
                   {"item_ids", item_ids.data, item_ids.size * 4},
                   {"shuffle_indices", shuffle_indices.data, shuffle_indices.size * 4}};
    vl::add_csr(indexing, e.item_features, "item_features.indices", "item_features.indptr");
    vl::add_csr(indexing, e.user_features, "user_features.indices", "user_features.indptr");
    vl::add_csr(indexing, e.interactions, "interactions.indices", "interactions.indptr");
    Spans written{{"the seeds drawn from random_state", seeds.data(), seeds.size() * 4}};
    return disjoint(fn, indexing, vl::add_model(written, e.model));
}

// fit_bpr and _fit_bpr_quiet: the same call, which prints the lock line
// whatever verbose says, or (quiet) only when verbose is true.
PyObject *run_fit(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, bool quiet) {
    frame::Bound a;
    if (!a.bind(kFitSig, args, nargs, kwnames)) return nullptr;
    const auto user_ids = a.ints(3);
    const auto item_ids = a.ints(4);
    const auto Y = a.floats(5);
    const auto sample_weight = a.floats(6);
    const auto shuffle_indices = a.ints(7);
    int num_threads = a.integer(12);
    PyObject *random_state = a.object(13);
    const bool verbose = a.flag(14);

    ORVANE_DEBUG(verbose, "fit_bpr", "no_examples=%d num_threads=%d\n", static_cast<int>(Y.size), num_threads);

    // One seed per thread of the team; with num_threads 0 the team takes the
    // OpenMP default size, and so does the draw.  A team too large to create
    // is refused before its seeds are drawn.
    if (!frame::limits::team_fits("fit_bpr", num_threads)) Py_RETURN_NONE;
    num_threads = frame::limits::team_size(num_threads);
    SeedArray seeds;
    if (!seeds.draw(module, random_state, num_threads, "uint32")) return nullptr;

    Epoch e{};
    e.item_features = a.typed<CSRMatrix>(0);
    e.user_features = a.typed<CSRMatrix>(1);
    e.interactions = a.typed<CSRMatrix>(2);
    e.user_ids = user_ids.data;
    e.item_ids = item_ids.data;
    e.Y = Y.data;
    e.sample_weight = sample_weight.data;
    e.shuffle_indices = shuffle_indices.data;
    e.model = a.typed<FastVelbrik>(8);
    e.item_alpha = a.real(10);
    e.user_alpha = a.real(11);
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
    run_epoch(e, seed_data, num_threads);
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

PyMethodDef kMethods[] = {
    ORVANE_FUNCTION(fit_bpr, kFitSig, kFitProse),
    ORVANE_FUNCTION(fit_bpr_quiet, kQuietSig, kQuietProse),
    ORVANE_THREAD_LIMIT_FUNCTION,
    ORVANE_TAKE_FAILURE_FUNCTION,
    {nullptr, nullptr, 0, nullptr},
};

int setup(PyObject *module) { return setup_trainer(module, kMethods); }

}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_bpr, "orvane.models.velbrik.CLproximity._native_bpr", velbrik::setup)
