// fold_in_users: latent vectors of new users against a frozen item side;
// represent_rows: the representations of feature rows.
//
// Each new user takes the expected steps the trainer of its loss would take
// for the user's positives, with the item vectors held fixed: per positive
// and epoch, WARP steps towards the positive and away from the items within
// the margin of it, by the rank-based loss of their share; BPR away from
// every item by the sigmoid of its margin.  The expectation is estimated on
// a window of consecutive rows of the item table (the caller lays the items
// out in a random order, so that a window is a uniform sample read in one
// sweep).  Steps are adagrad's, on the user's vector only.
//
// Numerical contract: a user's result depends only on its own inputs, the
// item table and the seed (its windows come from a generator seeded by the
// seed and the user's row), never on the team or the instruction set: the
// result is identical, bit for bit, for every num_threads and on every
// processor (the kernels of each instruction set compute the same lanes in
// the same order).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "simd/simd.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

constexpr float kMaxLoss = 10.0f;  // the cap of WARP's rank-based loss, as in the trainers

constexpr frame::Param kFoldParams[] = {
    {"item_vectors", Kind::FltMat},
    {"item_biases", Kind::FltVec},
    {"positive_indptr", Kind::IntVec},
    {"positive_indices", Kind::IntVec},
    {"known_indptr", Kind::IntVec},
    {"known_indices", Kind::IntVec},
    {"vectors", Kind::FltMat},
    {"loss", Kind::Int},
    {"learning_rate", Kind::Double},
    {"epochs", Kind::Int},
    {"max_sampled", Kind::Int},
    {"candidates", Kind::Int},
    {"seed", Kind::U64},
    {"num_threads", Kind::Int},
};
constexpr frame::Signature kFoldSig{"fold_in_users", kFoldParams};

constexpr char kFoldProse[] = "\n"
                              "Learn the vectors of new users against frozen item vectors, in place.\n"
                              "\n"
                              "Items are rows of item_vectors (columns: a multiple of 16, as those of\n"
                              "vectors).  User u's positives are\n"
                              "positive_indices[positive_indptr[u]:positive_indptr[u + 1]]; its known items\n"
                              "(never taken as negatives) are known_indices[known_indptr[u]:...].  vectors[u]\n"
                              "holds its starting vector and receives the result.  Each step estimates the\n"
                              "expected step on min(candidates, n_items) consecutive rows from a uniform\n"
                              "start (wrapping at the end).  loss: 0 for WARP (and k-OS), 1 for BPR.  The\n"
                              "result is the same for every num_threads and instruction set.\n";

struct FoldInputs {
    const float *items;
    const float *item_biases;
    std::int32_t n_items;
    std::int32_t d;
    const std::int32_t *pos_indptr;
    const std::int32_t *pos_indices;
    const std::int32_t *known_indptr;
    const std::int32_t *known_indices;
    float *vectors;
    std::int32_t n_users;
    int loss;
    float learning_rate;
    int epochs;
    int max_sampled;
    int candidates;
    std::uint64_t seed;
    const double *losses;  // WARP's loss of a violator found at draw s + 1
};

// splitmix64: a user's own stream, from the seed and its row.
struct Stream {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n) by a multiply and shift (n < 2^31; bias below 2^-32).
    std::int32_t below(std::int32_t n) {
        return static_cast<std::int32_t>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32);
    }
};

// Dot products add in sixteen lanes (lane l takes the terms k = l mod 16 in
// increasing k, a product then a sum) and sum the lanes by halves: lanes
// 0-7 plus 8-15, then 0-3 plus 4-7, 0-1 plus 2-3, 0 plus 1.  The vector type
// is sixteen floats whatever the instruction set (four SSE2 registers, two
// AVX2 or one AVX-512 register), and every other loop is elementwise, so a
// result has the same bits on every instruction set.
using V16 = simd::vec<float, 16>;
using V8 = simd::vec<float, 8>;
using V4 = simd::vec<float, 4>;
constexpr int kLanes = 16;

[[gnu::always_inline]] inline float reduce(V16 x) {
    V8 lo8, hi8;
    __builtin_memcpy(&lo8, &x, sizeof lo8);
    __builtin_memcpy(&hi8, reinterpret_cast<const char *>(&x) + sizeof lo8, sizeof hi8);
    const V8 s8 = lo8 + hi8;
    V4 lo4, hi4;
    __builtin_memcpy(&lo4, &s8, sizeof lo4);
    __builtin_memcpy(&hi4, reinterpret_cast<const char *>(&s8) + sizeof lo4, sizeof hi4);
    const V4 s4 = lo4 + hi4;
    return (s4[0] + s4[2]) + (s4[1] + s4[3]);
}

[[gnu::always_inline]] inline float dot(const float *a, const float *b, std::int32_t d) {
    V16 acc = {};
    for (std::int32_t k = 0; k < d; k += kLanes) acc += simd::load<float, 16>(a + k) * simd::load<float, 16>(b + k);
    return reduce(acc);
}

// The dot products of v with `count` consecutive rows, four at a time so that
// their sums advance together; each is exactly dot()'s.
[[gnu::always_inline]] inline void dots(const float *rows, int count, const float *v, std::int32_t d, float *out) {
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        const float *r = rows + static_cast<std::ptrdiff_t>(c) * d;
        V16 acc[4] = {};
        for (std::int32_t k = 0; k < d; k += kLanes) {
            const V16 x = simd::load<float, 16>(v + k);
            for (int q = 0; q < 4; ++q) acc[q] += x * simd::load<float, 16>(r + static_cast<std::ptrdiff_t>(q) * d + k);
        }
        for (int q = 0; q < 4; ++q) out[c + q] = reduce(acc[q]);
    }
    for (; c < count; ++c) out[c] = dot(v, rows + static_cast<std::ptrdiff_t>(c) * d, d);
}

// The mean and mean square of WARP's loss for a positive whose share of
// violating items is q: a draw finds a violator with chance q, finding one at
// draw s costs losses[s - 1] = log(floor((n_items - 1) / s)) (capped), and no
// step follows max_sampled failed draws.
[[gnu::always_inline]] inline void warp_moments(float q, const double *losses, int max_sampled, float *mean,
                                                float *mean_square) {
    double m = 0.0, m2 = 0.0, miss = 1.0;
    for (int s = 0; s < max_sampled; ++s) {
        const double chance = q * miss;  // the first violator at draw s + 1
        m += chance * losses[s];
        m2 += chance * losses[s] * losses[s];
        miss *= 1.0 - q;
    }
    *mean = static_cast<float>(m);
    *mean_square = static_cast<float>(m2);
}

// A thread's scratch for one user at a time.
struct Scratch {
    float *v;              // the user's vector while it learns
    float *grad_acc;       // adagrad's accumulator
    float *scores;         // of the window's rows
    float *weights;        // of the items picked for the step
    const float **picked;  // their rows
    std::uint64_t *known;  // a bit per row: the user's known rows
};

// Rows drawn by one step: the `window` rows from `start` on, wrapping at
// the end of the table.  Their lines are asked of the memory ahead of use.
[[gnu::always_inline]] inline void prefetch_window(const FoldInputs &in, std::int32_t start, int window) {
    const std::int32_t first = std::min(window, in.n_items - start);
    const char *a = reinterpret_cast<const char *>(in.items + static_cast<std::ptrdiff_t>(start) * in.d);
    for (std::ptrdiff_t line = 0; line < static_cast<std::ptrdiff_t>(first) * in.d * 4; line += 64)
        __builtin_prefetch(a + line);
    const char *b = reinterpret_cast<const char *>(in.items);
    for (std::ptrdiff_t line = 0; line < static_cast<std::ptrdiff_t>(window - first) * in.d * 4; line += 64)
        __builtin_prefetch(b + line);
}

// One user's epochs.  Per positive, the expected step of one visit of the
// trainer, estimated on the rows of a window of `window` consecutive rows
// of the table at a uniform start (the caller laid the items out in a
// random order, so a window is a uniform sample of the catalogue; the
// user's known items are never negatives): WARP steps towards the positive
// and away from the window's items within the margin of it, by the mean
// loss of the share of such items; BPR away from every item of the window
// by the sigmoid of its margin.  Adagrad's accumulator grows by the
// estimated mean square of the trainer's gradient, so that the steps shrink
// as fast as in training.  With its draws in hand the step is the exact
// expected step of the drawn catalogue, so a user's result is the same with
// any team.
[[gnu::always_inline]] inline void fold_user(const FoldInputs &in, std::int32_t u, const Scratch &s) {
    const std::int32_t d = in.d;
    const bool bpr = in.loss == 1;
    const std::int32_t *pos = in.pos_indices + in.pos_indptr[u];
    const std::int32_t count = in.pos_indptr[u + 1] - in.pos_indptr[u];
    const std::int32_t *kb = in.known_indices + in.known_indptr[u];
    const std::int32_t *ke = in.known_indices + in.known_indptr[u + 1];
    if (count == 0) return;
    float *out = in.vectors + static_cast<std::ptrdiff_t>(u) * d;
    float *v = s.v, *grad_acc = s.grad_acc;
    std::copy(out, out + d, v);
    std::fill(grad_acc, grad_acc + d, 1.0f);
    for (const std::int32_t *k = kb; k < ke; ++k) s.known[*k >> 6] |= std::uint64_t{1} << (*k & 63);
    const int window = std::min(in.candidates, in.n_items);
    Stream rng{in.seed ^ (0xD1B54A32D192ED03ull * (static_cast<std::uint64_t>(u) + 1))};
    const float scale =
        static_cast<float>(in.n_items) / static_cast<float>(window) / static_cast<float>(in.n_items - 1);
    // The draws do not depend on the vector: each step draws the next
    // step's window and fetches its rows while it works on its own.
    std::int32_t next = rng.below(in.n_items);
    prefetch_window(in, next, window);
    const long steps = static_cast<long>(in.epochs) * count;
    for (int epoch = 0; epoch < in.epochs; ++epoch) {
        for (std::int32_t t = 0; t < count; ++t) {
            const std::int32_t p = pos[(t + epoch) % count];
            const float *ip = in.items + static_cast<std::ptrdiff_t>(p) * d;
            const std::int32_t start = next;
            if (static_cast<long>(epoch) * count + t + 1 < steps) {
                next = rng.below(in.n_items);
                prefetch_window(in, next, window);
            }
            const float positive = dot(v, ip, d) + in.item_biases[p];
            // The window's items (its rows in at most two runs of consecutive
            // rows): the known ones left out, WARP keeps those within the
            // margin of the positive, BPR weighs each by the sigmoid of it.
            const int first = std::min(window, in.n_items - start);
            const int runs[2][2] = {{start, first}, {0, window - first}};
            float total = 0.0f, square_total = 0.0f;
            int drawn = 0, picked = 0;
            for (const auto &run : runs) {
                const float *rows = in.items + static_cast<std::ptrdiff_t>(run[0]) * d;
                dots(rows, run[1], v, d, s.scores);
                for (int c = 0; c < run[1]; ++c) {
                    const std::int32_t j = run[0] + c;
                    if ((s.known[j >> 6] >> (j & 63)) & 1) continue;
                    ++drawn;
                    const float score = s.scores[c] + in.item_biases[j];
                    float w = 1.0f;
                    if (bpr) {
                        w = 1.0f / (1.0f + std::exp(positive - score));
                        total += w;
                        square_total += w * w;
                    } else if (!(score > positive - 1.0f)) {
                        continue;
                    }
                    s.picked[picked] = rows + static_cast<std::ptrdiff_t>(c) * d;
                    s.weights[picked++] = w;
                }
            }
            // Per-item weights of the step: BPR averages over the items drawn,
            // WARP over the violators found, times the loss moments.
            float norm, norm_sq;
            if (bpr) {
                if (drawn == 0) continue;
                norm = norm_sq = 1.0f / static_cast<float>(drawn);
            } else {
                if (picked == 0) continue;
                total = square_total = static_cast<float>(picked);
                float mean, mean_square;
                warp_moments(std::min(1.0f, static_cast<float>(picked) * scale), in.losses, in.max_sampled, &mean,
                             &mean_square);
                norm = mean / static_cast<float>(picked);
                norm_sq = mean_square / static_cast<float>(picked);
            }
            total *= norm;
            square_total *= norm_sq;
            const float lr = in.learning_rate;
            // Sixteen components at a time: the sums over the picked items
            // (sum: of w_j i_j; sum_w2: of w_j^2 i_j; sum_sq: of w_j^2 i_j^2;
            // WARP: w_j = 1), each lane in the items' order, then the step.
            for (std::int32_t k0 = 0; k0 < d; k0 += kLanes) {
                V16 a = {}, a_w2 = {}, a_sq = {};
                if (bpr) {
                    for (int c = 0; c < picked; ++c) {
                        const V16 r = simd::load<float, 16>(s.picked[c] + k0);
                        const V16 w = V16{} + s.weights[c], w2 = V16{} + s.weights[c] * s.weights[c];
                        const V16 t = w2 * r;
                        a += w * r;
                        a_w2 += t;
                        a_sq += t * r;
                    }
                } else {
                    for (int c = 0; c < picked; ++c) {
                        const V16 r = simd::load<float, 16>(s.picked[c] + k0);
                        a += r;
                        a_sq += r * r;
                    }
                    a_w2 = a;
                }
                alignas(64) float sum[kLanes], weighted[kLanes], sum_sq[kLanes];
                simd::store<float, 16>(sum, a);
                simd::store<float, 16>(weighted, a_w2);
                simd::store<float, 16>(sum_sq, a_sq);
                const float *ipk = ip + k0;
                float *vk = v + k0, *acc = grad_acc + k0;
                for (int k = 0; k < kLanes; ++k) {
                    // The gradient of a visit with negative j is w_j (i_j - i_p).
                    const float g = norm * sum[k] - total * ipk[k];
                    const float g2 =
                        norm_sq * sum_sq[k] - 2.0f * (norm_sq * weighted[k]) * ipk[k] + square_total * ipk[k] * ipk[k];
                    vk[k] -= lr / std::sqrt(acc[k]) * g;
                    acc[k] += std::max(g2, 0.0f);
                }
            }
        }
    }
    std::copy(v, v + d, out);
    for (const std::int32_t *k = kb; k < ke; ++k) s.known[*k >> 6] = 0;
}

// The users of a thread, compiled once per instruction set; the one chosen
// by simd::isa() runs.  Every set gives the same bits (see dot()).
using FoldFn = void (*)(const FoldInputs &, std::int32_t, const Scratch &);
#define VELBRIK_FOLD_KERNEL(NAME, ...) \
    __VA_ARGS__ void NAME(const FoldInputs &in, std::int32_t u, const Scratch &s) { fold_user(in, u, s); }
VELBRIK_FOLD_KERNEL(fold_user_avx512, [[gnu::target("avx512f")]])
VELBRIK_FOLD_KERNEL(fold_user_avx2, [[gnu::target("avx2")]])
VELBRIK_FOLD_KERNEL(fold_user_sse2)
#undef VELBRIK_FOLD_KERNEL

FoldFn fold_kernel() {
    switch (simd::isa()) {
        case simd::Isa::Avx512: return fold_user_avx512;
        case simd::Isa::Avx2: return fold_user_avx2;
        default: return fold_user_sse2;
    }
}

bool check_fold_inputs(const FoldInputs &in, frame::Vec<std::int32_t> pos_indptr, frame::Vec<std::int32_t> pos_indices,
                       frame::Vec<std::int32_t> known_indptr, frame::Vec<std::int32_t> known_indices,
                       Py_ssize_t item_bias_count) {
    constexpr const char *fn = "fold_in_users";
    if (item_bias_count != in.n_items) {
        ORVANE_LIMIT_ERROR(fn, "item_biases has %zd elements for %d items\n", item_bias_count, in.n_items);
        return false;
    }
    if (pos_indptr.size != in.n_users + 1 || known_indptr.size != in.n_users + 1) {
        ORVANE_LIMIT_ERROR(fn, "positive_indptr and known_indptr need %d elements\n", in.n_users + 1);
        return false;
    }
    const struct {
        const char *name;
        frame::Vec<std::int32_t> indptr, indices;
    } lists[] = {{"positive", pos_indptr, pos_indices}, {"known", known_indptr, known_indices}};
    for (const auto &list : lists) {
        if (list.indptr[0] != 0 || list.indptr[in.n_users] > list.indices.size) {
            ORVANE_LIMIT_ERROR(fn, "%s_indptr does not describe %s_indices\n", list.name, list.name);
            return false;
        }
        for (std::int32_t u = 0; u < in.n_users; ++u) {
            if (list.indptr[u + 1] < list.indptr[u]) {
                ORVANE_LIMIT_ERROR(fn, "%s_indptr decreases at row %d\n", list.name, u);
                return false;
            }
            for (std::int32_t at = list.indptr[u]; at < list.indptr[u + 1]; ++at) {
                const std::int32_t item = list.indices[at];
                if (item < 0 || item >= in.n_items) {
                    ORVANE_LIMIT_ERROR(fn, "%s_indices of row %d are not rows below %d\n", list.name, u, in.n_items);
                    return false;
                }
            }
        }
    }
    return frame::limits::at_least(fn, "epochs", in.epochs, 0) &&
           frame::limits::at_least(fn, "max_sampled", in.max_sampled, 1) &&
           frame::limits::at_least(fn, "candidates", in.candidates, 1);
}

PyObject *fold_in_users(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kFoldSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    constexpr const char *fn = "fold_in_users";
    const auto items = a.get<"item_vectors">();
    const auto item_biases = a.get<"item_biases">();
    const auto pos_indptr = a.get<"positive_indptr">(), pos_indices = a.get<"positive_indices">(),
               known_indptr = a.get<"known_indptr">(), known_indices = a.get<"known_indices">();
    const auto vectors = a.get<"vectors">();
    const int num_threads = a.get<"num_threads">();
    if (!frame::limits::threads(fn, num_threads)) Py_RETURN_NONE;
    if (items.cols != vectors.cols || items.rows < 2 || items.rows > INT32_MAX || vectors.rows >= INT32_MAX ||
        items.cols < 1 || items.cols % kLanes != 0) {
        ORVANE_LIMIT_ERROR(fn,
                           "item_vectors (%zd x %zd) and vectors (%zd x %zd) do not fit (columns: the same multiple "
                           "of %d)\n",
                           items.rows, items.cols, vectors.rows, vectors.cols, kLanes);
        Py_RETURN_NONE;
    }
    const FoldInputs in{items.data,
                        item_biases.data,
                        static_cast<std::int32_t>(items.rows),
                        static_cast<std::int32_t>(items.cols),
                        pos_indptr.data,
                        pos_indices.data,
                        known_indptr.data,
                        known_indices.data,
                        vectors.data,
                        static_cast<std::int32_t>(vectors.rows),
                        a.get<"loss">(),
                        static_cast<float>(a.get<"learning_rate">()),
                        a.get<"epochs">(),
                        a.get<"max_sampled">(),
                        a.get<"candidates">(),
                        a.get<"seed">(),
                        nullptr};
    if (!check_fold_inputs(in, pos_indptr, pos_indices, known_indptr, known_indices, item_biases.size)) Py_RETURN_NONE;
    // The lists the users' runs index with must stay as checked while the
    // results are written.
    const auto span = [](const char *name, frame::Vec<std::int32_t> v) {
        return frame::limits::Span{name, v.data, v.size * 4};
    };
    if (!frame::limits::disjoint(fn,
                                 {span("positive_indptr", pos_indptr), span("positive_indices", pos_indices),
                                  span("known_indptr", known_indptr), span("known_indices", known_indices)},
                                 {frame::limits::Span{"vectors", vectors.data, vectors.rows * vectors.cols * 4}}))
        Py_RETURN_NONE;
    const std::int32_t d = in.d;
    const int team = frame::limits::team_size(num_threads);
    double *losses = static_cast<double *>(std::malloc(sizeof(double) * static_cast<std::size_t>(in.max_sampled)));
    if (losses == nullptr) {
        ORVANE_MEMORY_ERROR("fold_in_users", "could not allocate the table of losses\n");
        Py_RETURN_NONE;
    }
    for (int s = 1; s <= in.max_sampled; ++s) {
        const double ratio = std::floor(static_cast<double>(in.n_items - 1) / s);
        losses[s - 1] = std::min(std::log(std::max(ratio, 1.0)), static_cast<double>(kMaxLoss));
    }
    FoldInputs run = in;
    run.losses = losses;
    frame::failure::TeamFailures failures(fn, "could not allocate the scratch of a thread");
    Py_BEGIN_ALLOW_THREADS
    const FoldFn kernel = fold_kernel();
#pragma omp parallel num_threads(team)
    {
        // The known rows' bits (zero between users), the picked rows, then
        // the floats.
        const std::size_t words = (static_cast<std::size_t>(in.n_items) + 63) / 64;
        const std::size_t window = static_cast<std::size_t>(std::min(in.candidates, in.n_items));
        const std::size_t floats = 2 * static_cast<std::size_t>(d) + 2 * window;
        void *block =
            std::calloc(1, sizeof(std::uint64_t) * words + sizeof(const float *) * window + sizeof(float) * floats);
        if (block == nullptr) failures.failed();
        Scratch scratch{};
        if (block != nullptr) {
            scratch.known = static_cast<std::uint64_t *>(block);
            scratch.picked = reinterpret_cast<const float **>(scratch.known + words);
            float *f = reinterpret_cast<float *>(scratch.picked + window);
            scratch.v = f;
            scratch.grad_acc = f + d;
            scratch.scores = f + 2 * d;
            scratch.weights = f + 2 * d + window;
        }
#pragma omp for schedule(dynamic, 8)
        for (std::int32_t u = 0; u < in.n_users; ++u) {
            if (block != nullptr)
                kernel(run, u, scratch);
            else
                failures.lost_work();
        }
        std::free(block);
    }
    Py_END_ALLOW_THREADS
    std::free(losses);
    failures.settle();
    Py_RETURN_NONE;
}

// represent_rows: the biases and vectors of feature rows, as scoring forms
// them.

constexpr frame::Param kRepresentParams[] = {
    {"indptr", Kind::IntVec},      {"indices", Kind::IntVec},    {"values", Kind::FltVec},
    {"embeddings", Kind::FltMat},  {"biases", Kind::FltVec},     {"scale", Kind::Double},
    {"out_vectors", Kind::FltMat}, {"out_biases", Kind::FltVec}, {"num_threads", Kind::Int},
};
constexpr frame::Signature kRepresentSig{"represent_rows", kRepresentParams};

constexpr char kRepresentProse[] = "\n"
                                   "The biases and vectors of the rows of a CSR feature matrix, written in place.\n"
                                   "\n"
                                   "Row r's entries are indices[indptr[r]:indptr[r + 1]] (features, rows of\n"
                                   "embeddings and biases) with values[...].  Each entry's weight is\n"
                                   "float32(float64(value) * scale); out_vectors[r] and out_biases[r] start at\n"
                                   "zero and add weight * embeddings[feature] (and weight * biases[feature])\n"
                                   "entry by entry in the row's order, a float32 product then a float32 sum:\n"
                                   "the representation scoring forms, bit for bit, on every instruction set\n"
                                   "and for every num_threads (threads take whole rows).\n";

PyObject *represent_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kRepresentSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    constexpr const char *fn = "represent_rows";
    const auto indptr = a.get<"indptr">(), indices = a.get<"indices">();
    const auto values = a.get<"values">(), biases = a.get<"biases">(), out_biases = a.get<"out_biases">();
    const auto emb = a.get<"embeddings">(), out = a.get<"out_vectors">();
    const double scale = a.get<"scale">();
    const int num_threads = a.get<"num_threads">();
    if (!frame::limits::threads(fn, num_threads)) Py_RETURN_NONE;
    const Py_ssize_t rows = out.rows, d = out.cols;
    if (emb.cols != d || biases.size != emb.rows || out_biases.size != rows || indptr.size != rows + 1 ||
        values.size != indices.size || rows >= INT32_MAX) {
        ORVANE_LIMIT_ERROR(fn,
                           "shapes do not fit: embeddings %zd x %zd, biases %zd, out_vectors %zd x %zd, out_biases "
                           "%zd, indptr %zd, indices %zd, values %zd\n",
                           emb.rows, emb.cols, biases.size, rows, d, out_biases.size, indptr.size, indices.size,
                           values.size);
        Py_RETURN_NONE;
    }
    if (indptr[0] != 0 || indptr[rows] > indices.size) {
        ORVANE_LIMIT_ERROR(fn, "indptr does not describe indices\n");
        Py_RETURN_NONE;
    }
    for (Py_ssize_t r = 0; r < rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            ORVANE_LIMIT_ERROR(fn, "indptr decreases at row %zd\n", r);
            Py_RETURN_NONE;
        }
    }
    for (Py_ssize_t e = 0; e < indptr[rows]; ++e) {
        if (indices[e] < 0 || indices[e] >= emb.rows) {
            ORVANE_LIMIT_ERROR(fn, "indices[%zd]=%d is not a row of embeddings (%zd rows)\n", e, indices[e], emb.rows);
            Py_RETURN_NONE;
        }
    }
    const auto span = [](const char *name, const void *p, Py_ssize_t bytes) {
        return frame::limits::Span{name, p, bytes};
    };
    using frame::limits::Spans;
    const Spans read{span("indptr", indptr.data, indptr.size * 4), span("indices", indices.data, indices.size * 4),
                     span("values", values.data, values.size * 4), span("embeddings", emb.data, emb.rows * d * 4),
                     span("biases", biases.data, biases.size * 4)};
    const Spans written{span("out_vectors", out.data, rows * d * 4), span("out_biases", out_biases.data, rows * 4)};
    if (!frame::limits::disjoint(fn, read, written) ||
        !frame::limits::disjoint(fn, {written.items[0]}, {written.items[1]}))
        Py_RETURN_NONE;
    const int team = frame::limits::team_size(num_threads);
    Py_BEGIN_ALLOW_THREADS
#pragma omp parallel for num_threads(team) schedule(static)
    for (Py_ssize_t r = 0; r < rows; ++r) {
        float *o = out.data + r * d;
        float bias = 0.0f;
        std::fill(o, o + d, 0.0f);
        for (std::int32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            const float w = static_cast<float>(static_cast<double>(values[e]) * scale);
            const float *row = emb.data + static_cast<std::ptrdiff_t>(indices[e]) * d;
            for (Py_ssize_t k = 0; k < d; ++k) o[k] = o[k] + w * row[k];
            bias = bias + w * biases[indices[e]];
        }
        out_biases[r] = bias;
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_fold_in, setup_consumer, ORVANE_FUNCTION(fold_in_users, kFoldSig, kFoldProse),
               ORVANE_FUNCTION(represent_rows, kRepresentSig, kRepresentProse), ORVANE_THREAD_LIMIT_FUNCTION)
