// fold_in_users: latent vectors of new users against a frozen item side.
//
// Each new user takes the steps the trainer of its loss would take for the
// user's positives, with the item vectors held fixed: per positive and
// epoch, WARP draws negatives until one comes within the margin of the
// positive (at most max_sampled draws) and steps by the rank-based loss of
// the number of draws; BPR draws one negative and steps by the sigmoid of
// the margin.  Steps are adagrad's, on the user's vector only.
//
// Numerical contract: a user's result depends only on its own inputs, the
// item side and the seed (its draws come from a generator seeded by the seed
// and the user's row), never on the team: the result is identical, bit for
// bit, for every num_threads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <emmintrin.h>  // SSE2, the x86-64 baseline

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/state.hpp"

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
                              "User u's positives are positive_indices[positive_indptr[u]:positive_indptr[u + 1]];\n"
                              "its known items (never drawn as negatives) are known_indices[known_indptr[u]:...],\n"
                              "ascending.  vectors[u] holds its starting vector and receives the result.\n"
                              "loss: 0 for WARP (and k-OS), 1 for BPR.  The result is the same for every\n"
                              "num_threads.\n";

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

// Dot products add in eight fixed lanes (lane l takes the terms k = l mod 8
// of whole blocks of eight, then the tail in order) and sum the lanes in a
// fixed tree: the SSE2 code below is that order, two registers of four lanes.
inline float reduce(__m128 low, __m128 high, const float *tail_lanes) {
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, low);
    _mm_store_ps(lanes + 4, high);
    for (int l = 0; l < 8; ++l) lanes[l] += tail_lanes[l];
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

inline float dot(const float *a, const float *b, std::int32_t d) {
    __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
    std::int32_t k = 0;
    for (; k + 8 <= d; k += 8) {
        low = _mm_add_ps(low, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
        high = _mm_add_ps(high, _mm_mul_ps(_mm_loadu_ps(a + k + 4), _mm_loadu_ps(b + k + 4)));
    }
    float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int l = 0; k < d; ++k, ++l) tail[l] = a[k] * b[k];
    return reduce(low, high, tail);
}

// The scores of `count` items (rows of `items`) for vector v, four items at a
// time so that their sums advance together; each is exactly dot()'s.
inline void scores_of(const float *items, const float *biases, const std::int32_t *rows, int count, const float *v,
                      std::int32_t d, float *out) {
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        const float *r[4];
        __m128 low[4], high[4];
        for (int q = 0; q < 4; ++q) {
            r[q] = items + static_cast<std::ptrdiff_t>(rows[c + q]) * d;
            low[q] = high[q] = _mm_setzero_ps();
        }
        std::int32_t k = 0;
        for (; k + 8 <= d; k += 8) {
            const __m128 v_low = _mm_loadu_ps(v + k), v_high = _mm_loadu_ps(v + k + 4);
            for (int q = 0; q < 4; ++q) {
                low[q] = _mm_add_ps(low[q], _mm_mul_ps(v_low, _mm_loadu_ps(r[q] + k)));
                high[q] = _mm_add_ps(high[q], _mm_mul_ps(v_high, _mm_loadu_ps(r[q] + k + 4)));
            }
        }
        for (int q = 0; q < 4; ++q) {
            float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (std::int32_t kk = k, l = 0; kk < d; ++kk, ++l) tail[l] = v[kk] * r[q][kk];
            out[c + q] = reduce(low[q], high[q], tail) + biases[rows[c + q]];
        }
    }
    for (; c < count; ++c) out[c] = dot(v, items + static_cast<std::ptrdiff_t>(rows[c]) * d, d) + biases[rows[c]];
}

inline bool known(const std::int32_t *begin, const std::int32_t *end, std::int32_t item) {
    return std::binary_search(begin, end, item);
}

// The mean and mean square of WARP's loss for a positive whose share of
// violating items is q: a draw finds a violator with chance q, finding one at
// draw s costs losses[s - 1] = log(floor((n_items - 1) / s)) (capped), and no
// step follows max_sampled failed draws.
void warp_moments(float q, const double *losses, int max_sampled, float *mean, float *mean_square) {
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

// One user's epochs.  Per positive, the expected step of one visit of the
// trainer, estimated on `candidates` items drawn uniformly (the user's known
// items are never negatives): WARP steps towards the positive and away from
// the drawn items within the margin of it, by the mean loss of the share of
// such items; BPR away from every drawn item by the sigmoid of its margin.
// Adagrad's accumulator grows by the estimated mean square of the trainer's
// gradient, so that the steps shrink as fast as in training.  `scratch`
// holds 4 d + candidates floats, `drawn_rows` 2 candidates ints.  With its draws in hand the step is the exact expected
// step of the drawn catalogue, so a user's result is the same with any team.
// The items of one step: `candidates` draws, the user's known items left out;
// their rows are asked of the memory ahead of use.
int draw(const FoldInputs &in, Stream &rng, const std::int32_t *kb, const std::int32_t *ke, std::int32_t *rows) {
    int drawn = 0;
    for (int c = 0; c < in.candidates; ++c) {
        const std::int32_t j = rng.below(in.n_items);
        if (known(kb, ke, j)) continue;
        rows[drawn++] = j;
        const char *row = reinterpret_cast<const char *>(in.items + static_cast<std::ptrdiff_t>(j) * in.d);
        for (std::int32_t line = 0; line < in.d * 4; line += 64) __builtin_prefetch(row + line);
    }
    return drawn;
}

void fold_user(const FoldInputs &in, std::int32_t u, float *scratch, std::int32_t *drawn_rows) {
    const std::int32_t d = in.d;
    // sum: of w_j i_j; sum_w2: of w_j^2 i_j; sum_sq: of w_j^2 i_j^2 (WARP: w_j = 1).
    float *grad_acc = scratch, *sum = scratch + d, *sum_w2 = scratch + 2 * d, *sum_sq = scratch + 3 * d;
    float *drawn_scores = scratch + 4 * d;
    const bool bpr = in.loss == 1;
    float *v = in.vectors + static_cast<std::ptrdiff_t>(u) * d;
    const std::int32_t *pos = in.pos_indices + in.pos_indptr[u];
    const std::int32_t count = in.pos_indptr[u + 1] - in.pos_indptr[u];
    const std::int32_t *kb = in.known_indices + in.known_indptr[u];
    const std::int32_t *ke = in.known_indices + in.known_indptr[u + 1];
    if (count == 0) return;
    std::fill(grad_acc, grad_acc + d, 1.0f);
    Stream rng{in.seed ^ (0xD1B54A32D192ED03ull * (static_cast<std::uint64_t>(u) + 1))};
    const float scale =
        static_cast<float>(in.n_items) / static_cast<float>(in.candidates) / static_cast<float>(in.n_items - 1);
    // The draws do not depend on the vector: each step draws the next step's
    // items and fetches their rows while it works on its own.
    std::int32_t *rows = drawn_rows, *next_rows = drawn_rows + in.candidates;
    int drawn = 0, next_drawn = draw(in, rng, kb, ke, next_rows);
    const long steps = static_cast<long>(in.epochs) * count;
    for (int epoch = 0; epoch < in.epochs; ++epoch) {
        for (std::int32_t t = 0; t < count; ++t) {
            const std::int32_t p = pos[(t + epoch) % count];
            const float *ip = in.items + static_cast<std::ptrdiff_t>(p) * d;
            std::swap(rows, next_rows);
            drawn = next_drawn;
            if (static_cast<long>(epoch) * count + t + 1 < steps) next_drawn = draw(in, rng, kb, ke, next_rows);
            const float positive = dot(v, ip, d) + in.item_biases[p];
            std::fill(sum, sum + 3 * d, 0.0f);
            float total = 0.0f, square_total = 0.0f;
            int found = 0;
            scores_of(in.items, in.item_biases, rows, drawn, v, d, drawn_scores);
            for (int c = 0; c < drawn; ++c) {
                const float score = drawn_scores[c];
                const float *ij = in.items + static_cast<std::ptrdiff_t>(rows[c]) * d;
                float w, w2;
                if (bpr) {
                    w = 1.0f / (1.0f + std::exp(positive - score));
                    w2 = w * w;
                } else {
                    if (!(score > positive - 1.0f)) continue;
                    ++found;
                    w = w2 = 1.0f;
                }
                total += w;
                square_total += w2;
                if (bpr) {
                    for (std::int32_t k = 0; k < d; ++k) {
                        sum[k] += w * ij[k];
                        sum_w2[k] += w2 * ij[k];
                        sum_sq[k] += w2 * ij[k] * ij[k];
                    }
                } else {
                    for (std::int32_t k = 0; k < d; ++k) {
                        sum[k] += ij[k];
                        sum_sq[k] += ij[k] * ij[k];
                    }
                }
            }
            // Per-item weights of the step: BPR averages over the items drawn,
            // WARP over the violators found, times the loss moments.
            float norm, norm_sq;
            if (bpr) {
                if (drawn == 0) continue;
                norm = norm_sq = 1.0f / static_cast<float>(drawn);
            } else {
                if (found == 0) continue;
                float mean, mean_square;
                warp_moments(std::min(1.0f, static_cast<float>(found) * scale), in.losses, in.max_sampled, &mean,
                             &mean_square);
                norm = mean / static_cast<float>(found);
                norm_sq = mean_square / static_cast<float>(found);
            }
            total *= norm;
            square_total *= norm_sq;
            const float *weighted = bpr ? sum_w2 : sum;
            for (std::int32_t k = 0; k < d; ++k) {
                // The gradient of a visit with negative j is w_j (i_j - i_p).
                const float g = norm * sum[k] - total * ip[k];
                const float g2 =
                    norm_sq * sum_sq[k] - 2.0f * (norm_sq * weighted[k]) * ip[k] + square_total * ip[k] * ip[k];
                v[k] -= in.learning_rate / std::sqrt(grad_acc[k]) * g;
                grad_acc[k] += std::max(g2, 0.0f);
            }
        }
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
        bool ascending;
    } lists[] = {{"positive", pos_indptr, pos_indices, false}, {"known", known_indptr, known_indices, true}};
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
                if (item < 0 || item >= in.n_items ||
                    (list.ascending && at > list.indptr[u] && list.indices[at - 1] >= item)) {
                    ORVANE_LIMIT_ERROR(fn, "%s_indices of row %d are not ascending items below %d\n", list.name, u,
                                       in.n_items);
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
        items.cols < 1) {
        ORVANE_LIMIT_ERROR(fn, "item_vectors (%zd x %zd) and vectors (%zd x %zd) do not fit\n", items.rows, items.cols,
                           vectors.rows, vectors.cols);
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
#pragma omp parallel num_threads(team)
    {
        const std::size_t floats = 4 * static_cast<std::size_t>(d) + static_cast<std::size_t>(in.candidates);
        float *scratch = static_cast<float *>(
            std::malloc(sizeof(float) * floats + sizeof(std::int32_t) * 2 * static_cast<std::size_t>(in.candidates)));
        if (scratch == nullptr) failures.failed();
#pragma omp for schedule(dynamic, 8)
        for (std::int32_t u = 0; u < in.n_users; ++u) {
            if (scratch != nullptr)
                fold_user(run, u, scratch, reinterpret_cast<std::int32_t *>(scratch + floats));
            else
                failures.lost_work();
        }
        std::free(scratch);
    }
    Py_END_ALLOW_THREADS
    std::free(losses);
    failures.settle();
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_fold_in, setup_consumer, ORVANE_FUNCTION(fold_in_users, kFoldSig, kFoldProse),
               ORVANE_THREAD_LIMIT_FUNCTION)
