// solve_side (als.hpp): one half-sweep of the least-squares trainer, its
// signature, the checks of its inputs and the call with the interpreter
// lock released; and fold_in, the exact least-squares vectors of new rows
// given the other side.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/als.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;
using frame::Scratch;
using namespace velbrik::als;

// Exposes three Python-callable functions, solve_side, fold_in and gramian; each binds and checks
// its arguments, then releases the interpreter lock for the numeric work. solve_side builds the
// other side's representations and their Gramian in one parallel region. It then either solves
// each row directly, when the features are identity-like, or runs SideSolver, a preconditioned
// conjugate gradient over the used features' embeddings. fold_in sets up each new row's d x d
// normal equations from a Gramian (given by the caller, or formed by form_gram as gramian forms
// it) and solves them by Cholesky in double. Reductions run over kChunks fixed ranges added in
// order, so results do not depend on num_threads; bad arguments and allocation failures are
// reported through the ORVANE macros and the functions return None.
constexpr frame::Param kSolveParams[] = {
    {"positives_indptr", Kind::IntVec},
    {"positives_indices", Kind::IntVec},
    {"confidences", Kind::FltVec},
    {"features_indptr", Kind::IntVec},
    {"features_indices", Kind::IntVec},
    {"features_values", Kind::FltVec},
    {"other_indptr", Kind::IntVec},
    {"other_indices", Kind::IntVec},
    {"other_values", Kind::FltVec},
    {"other_embeddings", Kind::FltMat},
    {"embeddings", Kind::FltMat},
    {"regularization", Kind::Double},
    {"cg_steps", Kind::Int},
    {"block_budget", Kind::Long},
    {"num_threads", Kind::Int},
    {"verbose", Kind::Bool, nullptr, Default::False},
    {"factors", Kind::FltMat, nullptr, Default::None, true},
    {"refresh", Kind::Bool, nullptr, Default::False},
};
// Ties the name solve_side to its parameter list; frame::Args<kSolveSig> binds positional and
// keyword arguments by these names and kinds, and a.get<"name"> reads them back typed.
constexpr frame::Signature kSolveSig{"solve_side", kSolveParams};

// The docstring registered with solve_side at the module table below; it describes the objective
// that SideSolver and the identity-like path below act on.
constexpr char kSolveProse[] = "\n"
                               "One half-sweep of weighted least squares: the embeddings of one side given\n"
                               "the other side.\n"
                               "\n"
                               "Row r of the side (a row of the positives and of the features matrices,\n"
                               "both compressed-row arrays) has the representation x_r = F_r V, V the\n"
                               "embeddings; the other side's representations are built from its features\n"
                               "(other_*) and other_embeddings.  V is moved towards the minimum of\n"
                               "sum over all pairs of c_rj (p_rj - x_r . y_j)^2 + regularization * ||V||^2\n"
                               "(p = 1 and c = confidences at the positives, p = 0 and c = 1 elsewhere),\n"
                               "restricted to the features some row uses: identity-like features (one\n"
                               "entry per row, no feature shared) by cg_steps conjugate-gradient steps per\n"
                               "row, any other by cg_steps steps of conjugate gradient over the side,\n"
                               "preconditioned per feature by its exact block (while the blocks take at\n"
                               "most block_budget bytes, else by their diagonals).  The objective never\n"
                               "increases (in exact arithmetic).  The result is the same, bit for bit, for\n"
                               "every num_threads (0: the OpenMP default).  embeddings is written in place.\n"
                               "\n"
                               "factors (features x d (d + 1) / 2, or None) keeps the blocks' Cholesky\n"
                               "factors between calls: with refresh they are formed from this call's inputs\n"
                               "and written there, without they are read from there (factors of an earlier\n"
                               "call precondition as well, a little less closely, at no cost; any positive\n"
                               "definite factors keep the objective from increasing).\n";

// Parameters of fold_in; gram may be passed as None (Default::None), in which case its data
// pointer reads as null and fold_in forms the Gramian itself.
constexpr frame::Param kFoldParams[] = {
    {"positives_indptr", Kind::IntVec},
    {"positives_indices", Kind::IntVec},
    {"confidences", Kind::FltVec},
    {"others", Kind::FltMat},
    {"targets", Kind::FltVec},
    {"offsets", Kind::FltMat},
    {"priors", Kind::FltMat},
    {"regularization", Kind::Double},
    {"out", Kind::FltMat},
    {"num_threads", Kind::Int},
    {"verbose", Kind::Bool, nullptr, Default::False},
    {"gram", Kind::DblMat, nullptr, Default::None, true},
};
constexpr frame::Signature kFoldSig{"fold_in", kFoldParams};

// Parameters of gramian: the other side's rows and a caller-owned d x d float64 output written
// only after the whole Gramian has been formed.
constexpr frame::Param kGramParams[] = {
    {"others", Kind::FltMat},
    {"out", Kind::DblMat},
    {"num_threads", Kind::Int},
};
constexpr frame::Signature kGramSig{"gramian", kGramParams};

constexpr char kGramProse[] = "\n"
                              "The Gramian others' others into out (d x d, float64), formed as fold_in\n"
                              "forms it: float partial sums over fixed chunks of rows, added in double in\n"
                              "chunk order; bit for bit the same for every num_threads.  fold_in takes it\n"
                              "as gram to skip forming it again for the same others.\n";

constexpr char kFoldProse[] = "\n"
                              "Exact least-squares vectors of new rows given the other side.\n"
                              "\n"
                              "Row r of out is the minimiser of\n"
                              "sum_j c_rj (t_rj - x . y_j)^2 + regularization * ||x - priors[r]||^2 over\n"
                              "every row y_j of others, where c_rj = confidences at the positives of row r\n"
                              "and 1 elsewhere, and t_rj = targets[e] at positive e, minus a shift that\n"
                              "offsets[r] accounts for: offsets[r] = -sum_j s_rj y_j for the targets\n"
                              "s_rj of the pairs that are not positives (zero when they are 0), while\n"
                              "targets[e] is the target of positive e less that shift.  Solved by Cholesky\n"
                              "in double precision, one row per task; bit for bit the same for every\n"
                              "num_threads.  gram (d x d), when given, is the Gramian of others as\n"
                              "gramian forms it, used instead of forming it again.\n";

// ---------------------------------------------------------------------------
// Checks

// A compressed-row matrix of `rows` rows whose column ids lie below `cols`.
bool csr_fits(const char *fn, const char *name, frame::Vec<std::int32_t> indptr, frame::Vec<std::int32_t> indices,
              frame::Vec<float> values, std::int64_t cols, bool positive_values) {
    // An empty indptr has no rows and cannot be indexed below, so a size of at least 1 and a
    // leading 0 are required before rows = size - 1 is used.
    if (indptr.size < 1 || indptr[0] != 0) {
        ORVANE_LIMIT_ERROR(fn, "%s_indptr must start with 0\n", name);
        return false;
    }
    // Example: indptr [0, 2, 2, 5] gives rows = 3, and indptr[3] = 5 must equal the number of
    // indices and of values.
    const std::int64_t rows = indptr.size - 1;
    if (indices.size != values.size || indptr[rows] != indices.size) {
        ORVANE_LIMIT_ERROR(fn, "%s: indptr ends at %d but there are %zd indices and %zd values\n", name, indptr[rows],
                           indices.size, values.size);
        return false;
    }
    // A decreasing indptr would give a row a negative entry count; every later loop of the form e
    // = indptr[r] .. indptr[r + 1] relies on this order.
    for (std::int64_t r = 0; r < rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            ORVANE_LIMIT_ERROR(fn, "%s_indptr decreases at row %lld\n", name, static_cast<long long>(r));
            return false;
        }
    }
    // Column ids are later used as offsets into embedding or representation rows, so each must lie
    // in [0, cols); positive_values is set for confidences, which must be strictly greater than 0.
    for (Py_ssize_t e = 0; e < indices.size; ++e) {
        if (indices[e] < 0 || indices[e] >= cols) {
            ORVANE_LIMIT_ERROR(fn, "%s_indices holds %d, outside [0, %lld)\n", name, indices[e],
                               static_cast<long long>(cols));
            return false;
        }
        const float v = values[e];
        if (!std::isfinite(v) || (positive_values && !(v > 0.0f))) {
            ORVANE_LIMIT_ERROR(fn, "%s holds %g at entry %zd; values must be finite%s\n", name, static_cast<double>(v),
                               e, positive_values ? " and > 0" : "");
            return false;
        }
    }
    return true;
}

// Byte extent of count elements of T for the overlap checks; for example, 10 int32 indices give 40
// bytes. The product is taken in 64 bits before narrowing to Py_ssize_t.
template <class T>
frame::limits::Span span(const char *name, const T *p, std::int64_t count) {
    return {name, p, static_cast<Py_ssize_t>(count * static_cast<std::int64_t>(sizeof(T)))};
}

// ---------------------------------------------------------------------------
// The half-sweep

// out[i] (n x dp) = sum of the row's entries of weight * emb[feature] (d
// components, zero beyond), in the order of the row.
void represent_rows(const Csr &f, const float *emb, std::int32_t d, std::int32_t dp, float *out, int team) {
#pragma omp parallel for num_threads(team) schedule(static)
    // Rows are independent and each writes only its own dp-wide output row, so the static split
    // gives the same floats for any team; the entries of a row are added in their stored order.
    for (std::int64_t r = 0; r < f.rows; ++r) {
        float *o = out + r * dp;
        std::fill(o, o + dp, 0.0f);
        for (std::int32_t e = f.indptr[r]; e < f.indptr[r + 1]; ++e) {
            const float w = f.values[e];
            const float *v = emb + static_cast<std::int64_t>(f.indices[e]) * dp;
            // Only the first d components are accumulated; the components d..dp-1 stay at the zero
            // written just above.
            for (std::int32_t k = 0; k < d; ++k) o[k] = o[k] + w * v[k];
        }
    }
}

// Sum over kChunks fixed ranges of a[i] * b[i], in double, ranges in order.
double long_dot(const float *a, const float *b, std::int64_t n, int team) {
    // One double per fixed chunk; chunk_range depends only on n and c, so the partial sums and
    // their left-to-right total are identical whatever the team size.
    double parts[kChunks];
#pragma omp parallel for num_threads(team) schedule(static)
    for (std::int64_t c = 0; c < kChunks; ++c) {
        std::int64_t lo, hi;
        chunk_range(n, c, &lo, &hi);
        double s = 0.0;
        for (std::int64_t i = lo; i < hi; ++i) s += static_cast<double>(a[i]) * b[i];
        parts[c] = s;
    }
    double s = 0.0;
    for (double p : parts) s += p;
    return s;
}

// sum over k < n of a[k] * b[k] in double, in eight interleaved partial
// sums (k mod 8) added in a fixed order: the Cholesky factorisations and
// solves are bound by this dot product, and a single running sum would wait
// on every addition.
double dot8(const double *a, const double *b, std::int32_t n) {
    using D = simd::vec<double, 2>;
    // Four two-wide accumulators hold the eight partial sums (lane pairs 0-1, 2-3, 4-5, 6-7); for
    // n = 10 the vector loop covers k = 0..7 and the scalar tail adds k = 8 and 9 to the combined
    // sum.
    D s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        s0 += simd::load<double, 2>(a + k) * simd::load<double, 2>(b + k);
        s1 += simd::load<double, 2>(a + k + 2) * simd::load<double, 2>(b + k + 2);
        s2 += simd::load<double, 2>(a + k + 4) * simd::load<double, 2>(b + k + 4);
        s3 += simd::load<double, 2>(a + k + 6) * simd::load<double, 2>(b + k + 6);
    }
    // The fixed pairing of accumulators keeps the result independent of how the loop is scheduled
    // or which thread calls it.
    const D s = (s0 + s1) + (s2 + s3);
    double sum = s[0] + s[1];
    for (; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

// Feature f's rows, from the transpose of the feature matrix.
struct Transposed {
    // indptr has nf + 1 entries; the rows of feature f are rows[indptr[f] .. indptr[f + 1]) with
    // their weights in values, listed in ascending row order as transpose fills them.
    Scratch<std::int64_t> indptr;
    Scratch<std::int32_t> rows;
    Scratch<float> values;
};

// The whole-side preconditioned conjugate gradient (als.hpp).
class SideSolver {
  public:
    // factors: null, or nf x d (d + 1) / 2 floats that keep the blocks'
    // factors between calls (formed here when refresh, else read).
    SideSolver(const Problem &s, const double *gram, std::int64_t block_budget, int team, float *factors, bool refresh)
        : s_(s), gram_(gram), team_(team), factors_(factors), refresh_(refresh) {
        // tri is the length of a packed lower triangle, for example d = 4 gives 10.
        const std::int64_t tri = static_cast<std::int64_t>(s.d) * (s.d + 1) / 2;
        // Dense blocks are used when a kept-factor buffer is given, or when nf blocks of tri
        // doubles fit in block_budget bytes. For example, d = 64 gives tri = 2080, and a budget of
        // 1e9 bytes allows up to 60096 features; otherwise only per-feature diagonals are kept.
        dense_ = factors != nullptr || block_budget / 8 / std::max<std::int64_t>(tri, 1) >= s.nf;
    }

    bool run() {
        const Problem &s = s_;
        const std::size_t fv = static_cast<std::size_t>(s.nf) * s.dp,
                          rv = static_cast<std::size_t>(s.features.rows) * s.dp;
        const std::int64_t nnz = s.features.indptr[s.features.rows];
        const std::int64_t n_other = s.positives.cols;
        const std::size_t tri = static_cast<std::size_t>(s.d) * (s.d + 1) / 2;
        // t_.indptr must start zeroed because transpose counts into it; nnz is clamped to 1 so an
        // empty feature matrix still gets a valid allocation.
        t_.indptr = Scratch<std::int64_t>::zeroed(s.nf + 1);
        t_.rows = Scratch<std::int32_t>(std::max<std::int64_t>(nnz, 1));
        t_.values = Scratch<float>(std::max<std::int64_t>(nnz, 1));
        v_ = Scratch<float>(fv), r_ = Scratch<float>(fv), z_ = Scratch<float>(fv), p_ = Scratch<float>(fv);
        q_ = Scratch<float>(fv), rows_a_ = Scratch<float>(rv), rows_b_ = Scratch<float>(rv);
        // With kept factors the preconditioner lives in factors_ and pre_ is a one-element
        // placeholder; with dense blocks it holds nf packed triangles, and otherwise one diagonal
        // of dp doubles per feature.
        pre_ = Scratch<double>(factors_ != nullptr ? 1 : dense_ ? s.nf * tri : fv);
        failed_ = Scratch<std::uint8_t>::zeroed(s.nf);
        next_ = Scratch<std::int64_t>(s.nf + 1);
        // Per-thread workspace for preconditioner: weight, listed and ids take n_other slots each,
        // the block takes dp x dp, the gram_rows temporary takes 8 dp, and own (the double factor
        // before conversion to float) takes tri.
        const std::size_t per_thread =
            3 * static_cast<std::size_t>(n_other) + static_cast<std::size_t>(s.dp) * s.dp + 8 * s.dp + tri;
        work_ = Scratch<double>(static_cast<std::size_t>(team_) * per_thread);
        // Each thread's marks must start at zero; preconditioner clears every mark it sets, so
        // they stay zeroed from one feature to the next.
        marks_ = Scratch<std::uint8_t>::zeroed(static_cast<std::size_t>(team_) * std::max<std::int64_t>(n_other, 1));
        if (!frame::all_ok(t_.indptr, t_.rows, t_.values, v_, r_, z_, p_, q_, rows_a_, rows_b_, pre_, failed_, work_,
                           marks_, next_)) {
            ORVANE_MEMORY_ERROR("solve_side", "cannot allocate the conjugate-gradient vectors\n");
            return false;
        }
        // The transpose must exist before anything else in run, because to_features,
        // preconditioner and precondition all test t_.indptr to skip features that no row uses.
        transpose();
        // The solver iterates on padded copies (stride dp, zero beyond d), so embeddings itself is
        // only written at the end and is untouched if run returns early.
        for (std::int64_t f = 0; f < s.nf; ++f) {
            float *v = v_.get() + f * s.dp;
            std::memcpy(v, s.embeddings + f * s.d, sizeof(float) * s.d);
            std::fill(v + s.d, v + s.dp, 0.0f);
        }
        // Blocks are formed from this call's inputs unless kept factors exist and refresh is
        // false; in that case only their usability is checked and failed_ is set from it.
        if (factors_ == nullptr || refresh_) {
            preconditioner(per_thread);
        } else {
            kept_factors_usable();
        }
        // r = F'(b - A x) - lambda V over the used features; z = M^-1 r; p = z.
        to_rows(v_.get(), rows_a_.get());
        residual_rows();
        to_features(rows_b_.get(), v_.get(), -s.lambda, r_.get());
        precondition(r_.get(), z_.get());
        std::memcpy(p_.get(), z_.get(), sizeof(float) * fv);
        double rz = long_dot(r_.get(), z_.get(), fv, team_);
        // Standard preconditioned conjugate gradient on the used features. rz <= 0 means the
        // preconditioned residual is already zero, so no step is taken and embeddings are copied
        // back unchanged.
        for (std::int32_t it = 0; it < s.cg_steps && rz > 0.0; ++it) {
            to_rows(p_.get(), rows_a_.get());
            // The row products are taken with lambda set to 0; the regularization term lambda * p
            // is added once per feature by to_features just after.
            Problem plain = s;
            plain.lambda = 0.0f;
            const Kernels &k = kernels();
#pragma omp parallel for num_threads(team_) schedule(dynamic, 64)
            for (std::int64_t r = 0; r < s.features.rows; ++r)
                k.apply_rows(plain, rows_a_.get(), rows_b_.get(), r, r + 1);
            to_features(rows_b_.get(), p_.get(), s.lambda, q_.get());
            const double pq = long_dot(p_.get(), q_.get(), fv, team_);
            // A non-positive or NaN curvature p'Ap stops the iteration before alpha is formed,
            // keeping v at its last accepted iterate.
            if (!(pq > 0.0)) break;
            const float alpha = static_cast<float>(rz / pq);
#pragma omp parallel for num_threads(team_) schedule(static)
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(fv); ++i) {
                v_[i] = v_[i] + alpha * p_[i];
                r_[i] = r_[i] - alpha * q_[i];
            }
            // On the last step no new direction is needed, so the preconditioning and the beta
            // update are skipped.
            if (it + 1 == s.cg_steps) break;
            precondition(r_.get(), z_.get());
            const double rz_new = long_dot(r_.get(), z_.get(), fv, team_);
            // beta uses the ratio of successive r'z values (Fletcher-Reeves form); rz is replaced
            // only after beta is taken from the old value.
            const float beta = static_cast<float>(rz_new / rz);
            rz = rz_new;
#pragma omp parallel for num_threads(team_) schedule(static)
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(fv); ++i) p_[i] = z_[i] + beta * p_[i];
        }
        // Only features that some row uses are written back; the embeddings of unused features
        // keep their values exactly.
        for (std::int64_t f = 0; f < s.nf; ++f)
            if (t_.indptr[f + 1] > t_.indptr[f])
                std::memcpy(s.embeddings + f * s.d, v_.get() + f * s.dp, sizeof(float) * s.d);
        return true;
    }

  private:
    void transpose() {
        const Csr &f = s_.features;
        // Counting sort: count the entries per feature into indptr[c + 1], then prefix-sum. For
        // example, row 0 with feature 2 and row 1 with features 0 and 2 give counts [0, 1, 0, 2]
        // and then [0, 1, 1, 3].
        for (std::int64_t e = 0; e < f.indptr[f.rows]; ++e) ++t_.indptr[f.indices[e] + 1];
        for (std::int64_t c = 0; c < s_.nf; ++c) t_.indptr[c + 1] += t_.indptr[c];
        std::int64_t *next = next_.get();
        // next[c] is the next free slot of feature c; rows are visited in order, so each feature's
        // rows end up ascending and the layout is deterministic.
        std::memcpy(next, t_.indptr.get(), sizeof(std::int64_t) * s_.nf);
        for (std::int64_t r = 0; r < f.rows; ++r)
            for (std::int32_t e = f.indptr[r]; e < f.indptr[r + 1]; ++e) {
                const std::int64_t slot = next[f.indices[e]]++;
                t_.rows[slot] = static_cast<std::int32_t>(r);
                t_.values[slot] = f.values[e];
            }
    }

    // rows (n x dp) = F src
    void to_rows(const float *src, float *rows) const {
        // A Csr view of the features whose column count is nf; it is passed with d = dp, so all dp
        // components (zero beyond d in v_ and p_) are summed.
        const Csr f{s_.features.indptr, s_.features.indices, s_.features.values, s_.features.rows, s_.nf};
        represent_rows(f, src, s_.dp, s_.dp, rows, team_);
    }

    // rows_b = b_r - A_r rows_a_r
    void residual_rows() {
        const Kernels &k = kernels();
        Problem plain = s_;
        plain.lambda = 0.0f;
        const Csr &p = s_.positives;
#pragma omp parallel for num_threads(team_) schedule(dynamic, 64)
        for (std::int64_t r = 0; r < s_.features.rows; ++r) {
            float *out = rows_b_.get() + r * s_.dp;
            // apply_rows writes A_r x_r for the single row r, and the sign is flipped to start b_r
            // - A_r x_r.
            k.apply_rows(plain, rows_a_.get(), rows_b_.get(), r, r + 1);
            for (std::int32_t i = 0; i < s_.dp; ++i) out[i] = -out[i];
            // b_r is the sum over r's positives of c_rj y_j, because the target is 1 there and 0
            // elsewhere, so zero-target pairs add nothing to the right-hand side.
            for (std::int32_t e = p.indptr[r]; e < p.indptr[r + 1]; ++e) {
                const float c = p.values[e];
                const float *y = s_.others + static_cast<std::int64_t>(p.indices[e]) * s_.dp;
                for (std::int32_t i = 0; i < s_.dp; ++i) out[i] = out[i] + c * y[i];
            }
        }
    }

    // out_f = sum over f's rows of F_rf rows_r + lambda * add_f for the used
    // features; zero for the others.
    void to_features(const float *rows, const float *add, float lambda, float *out) const {
        const std::int32_t dp = s_.dp;
#pragma omp parallel for num_threads(team_) schedule(dynamic, 64)
        for (std::int64_t f = 0; f < s_.nf; ++f) {
            float *o = out + f * dp;
            const float *a = add + f * dp;
            std::fill(o, o + dp, 0.0f);
            // Unused features get a zero output, so their residual, search direction and update
            // stay zero throughout the iteration.
            if (t_.indptr[f + 1] == t_.indptr[f]) continue;
            for (std::int64_t e = t_.indptr[f]; e < t_.indptr[f + 1]; ++e) {
                const float w = t_.values[e];
                const float *x = rows + static_cast<std::int64_t>(t_.rows[e]) * dp;
                for (std::int32_t i = 0; i < dp; ++i) o[i] = o[i] + w * x[i];
            }
            // The regularization term: called with (v, -lambda) to form the residual and with (p,
            // +lambda) to form q = (F'AF + lambda I) p.
            for (std::int32_t i = 0; i < dp; ++i) o[i] = o[i] + lambda * a[i];
        }
    }

    // Per used feature f: lambda I + s_f G + Y' diag(w_f) Y, with s_f the sum
    // of f's squared weights and w_f[j] the sum over f's rows r with j among
    // their positives of F_rf^2 (c_rj - 1); its Cholesky factor (packed
    // lower triangle) or its diagonal.
    void preconditioner(std::size_t per_thread) {
        const Problem &s = s_;
        const std::int32_t d = s.d, dp = s.dp;
        const std::int64_t n_other = s.positives.cols;
        const std::size_t tri = static_cast<std::size_t>(d) * (d + 1) / 2;
        const Kernels &k = kernels();
#pragma omp parallel for num_threads(team_) schedule(dynamic, 1)
        // schedule(dynamic, 1) because the cost per feature grows with its rows' positives; each
        // thread uses only its own slice of work_ and marks_.
        for (std::int64_t f = 0; f < s.nf; ++f) {
            if (t_.indptr[f + 1] == t_.indptr[f]) continue;
            const int t = omp_get_thread_num();
            double *weight = work_.get() + t * per_thread;
            double *listed = weight + n_other;
            auto *ids = reinterpret_cast<std::int32_t *>(listed + n_other);
            double *block = listed + 2 * n_other;
            double *tmp = block + static_cast<std::size_t>(dp) * dp;
            double *own = tmp + 8 * dp;
            std::uint8_t *mark = marks_.get() + static_cast<std::size_t>(t) * n_other;
            std::int64_t touched = 0;
            double sf = 0.0;
            for (std::int64_t e = t_.indptr[f]; e < t_.indptr[f + 1]; ++e) {
                const double w2 = static_cast<double>(t_.values[e]) * t_.values[e];
                sf += w2;
                const std::int32_t r = t_.rows[e];
                for (std::int32_t q = s.positives.indptr[r]; q < s.positives.indptr[r + 1]; ++q) {
                    const std::int32_t j = s.positives.indices[q];
                    // On first sight of other-side row j in this feature, mark it, zero its weight
                    // and list its id, so the weights are gathered without clearing all n_other
                    // slots.
                    if (!mark[j]) mark[j] = 1, weight[j] = 0.0, ids[touched++] = j;
                    // c_rj - 1 is the extra weight a positive adds over the baseline weight of 1
                    // that the Gramian term sf * G already covers; it is scaled by the feature's
                    // squared weight in row r.
                    weight[j] += w2 * (static_cast<double>(s.positives.values[q]) - 1.0);
                }
            }
            // Compacting the weights into listed in first-seen order and clearing the marks leaves
            // the thread's marks zero for its next feature.
            for (std::int64_t q = 0; q < touched; ++q) listed[q] = weight[ids[q]], mark[ids[q]] = 0;
            if (dense_) {
                std::fill(block, block + static_cast<std::size_t>(dp) * dp, 0.0);
                k.gram_rows(s.others, d, dp, ids, listed, 0, touched, block, tmp);
                // With kept factors the double factorisation goes to the thread's own slot and is
                // then rounded to float into factors_; otherwise it is written straight into pre_
                // at feature f.
                double *l = factors_ != nullptr ? own : pre_.get() + f * tri;
                for (std::int32_t i = 0; i < d; ++i)
                    for (std::int32_t j = 0; j <= i; ++j)
                        l[i * (i + 1) / 2 + j] = block[j * dp + i] + sf * gram_[j * dp + i] + (i == j ? s.lambda : 0.0);
                // A block whose Cholesky fails is marked failed, and precondition then passes the
                // residual through unchanged for that feature.
                failed_[f] = !k.cholesky(l, d);
                if (factors_ != nullptr) {
                    float *kept = factors_ + f * tri;
                    for (std::size_t i = 0; i < tri; ++i) kept[i] = static_cast<float>(l[i]);
                    // The zero first diagonal entry marks the stored factor as failed, so
                    // kept_factors_usable rejects it on a later call that does not refresh.
                    if (failed_[f]) kept[0] = 0.0f;
                }
            } else {
                double *diag = pre_.get() + f * dp;
                // Diagonal fallback: entry i is sf * G_ii + lambda plus the sum over the listed
                // rows of weight * y_i^2, the diagonal of the dense block above.
                for (std::int32_t i = 0; i < d; ++i) diag[i] = sf * gram_[i * dp + i] + s.lambda;
                for (std::int64_t q = 0; q < touched; ++q) {
                    const float *y = s.others + static_cast<std::int64_t>(ids[q]) * dp;
                    for (std::int32_t i = 0; i < d; ++i) diag[i] += listed[q] * y[i] * y[i];
                }
                bool ok = true;
                // Non-positive or non-finite diagonals would make the division in precondition
                // meaningless, so such features fall back to the identity.
                for (std::int32_t i = 0; i < d; ++i) ok = ok && diag[i] > 0.0 && std::isfinite(diag[i]);
                failed_[f] = !ok;
            }
        }
    }

    // Which kept factors precondition: those whose entries are finite and
    // whose diagonal is positive (L L' is then positive definite, whatever
    // else they hold); a block that failed was stored with a zero diagonal.
    void kept_factors_usable() {
        const std::int32_t d = s_.d;
        const std::size_t tri = static_cast<std::size_t>(d) * (d + 1) / 2;
#pragma omp parallel for num_threads(team_) schedule(static)
        for (std::int64_t f = 0; f < s_.nf; ++f) {
            const float *l = factors_ + f * tri;
            bool ok = true;
            // The check stops at the first bad entry; each packed row i starts at i(i + 1)/2, with
            // its diagonal at position i within the row.
            for (std::int32_t i = 0; i < d && ok; ++i) {
                const float *li = l + i * (i + 1) / 2;
                ok = li[i] > 0.0f && std::isfinite(li[i]);
                for (std::int32_t k = 0; k < i && ok; ++k) ok = std::isfinite(li[k]);
            }
            failed_[f] = !ok;
        }
    }

    // z = M^-1 r per feature: zero for unused features, r itself for failed ones, r divided by the
    // diagonal in the diagonal mode, and a triangular solve with the kept or freshly formed factor
    // otherwise.
    void precondition(const float *r, float *z) const {
        const std::int32_t d = s_.d, dp = s_.dp;
        const std::size_t tri = static_cast<std::size_t>(d) * (d + 1) / 2;
#pragma omp parallel for num_threads(team_) schedule(static)
        for (std::int64_t f = 0; f < s_.nf; ++f) {
            const float *rf = r + f * dp;
            float *zf = z + f * dp;
            std::fill(zf, zf + dp, 0.0f);
            if (t_.indptr[f + 1] == t_.indptr[f]) continue;
            if (failed_[f]) {
                std::memcpy(zf, rf, sizeof(float) * d);
            } else if (!dense_) {
                const double *diag = pre_.get() + f * dp;
                for (std::int32_t i = 0; i < d; ++i) zf[i] = static_cast<float>(rf[i] / diag[i]);
            } else if (factors_ != nullptr) {
                solve_factor(factors_ + f * tri, rf, zf, d);
            } else {
                solve_factor(pre_.get() + f * tri, rf, zf, d);
            }
        }
    }

    // zf = (L L')^-1 rf for the packed lower factor l, in double: forward
    // by rows (dot products in eight partial sums), backward by columns of
    // L' (= rows of L, contiguous in the packed form).
    template <class T>
    static void solve_factor(const T *l, const float *rf, float *zf, std::int32_t d) {
        double x[1024];  // d <= 1024, checked by the caller
        for (std::int32_t i = 0; i < d; ++i) {
            // Packed row-major lower triangle: for d = 3 the rows start at 0, 1 and 3, and L[2][1]
            // sits at index 4.
            const T *li = l + i * (i + 1) / 2;
            double sum = rf[i];
            if constexpr (std::is_same_v<T, double>) {
                // Double factors use dot8 directly; float factors are widened entry by entry into
                // eight accumulators of their own, with the leftover entries summed apart and
                // added last.
                sum -= dot8(li, x, i);
            } else {
                double acc[8] = {};
                std::int32_t k = 0;
                for (; k + 8 <= i; k += 8)
                    for (int q = 0; q < 8; ++q) acc[q] += static_cast<double>(li[k + q]) * x[k + q];
                double tail = 0.0;
                for (; k < i; ++k) tail += static_cast<double>(li[k]) * x[k];
                sum -= (((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))) + tail;
            }
            x[i] = sum / li[i];
        }
        for (std::int32_t i = d - 1; i >= 0; --i) {
            const T *li = l + i * (i + 1) / 2;
            // Backward substitution with L': dividing x[i] by L_ii gives the final x_i, and
            // subtracting L_ik x_i from every earlier x_k uses row i of L, which is contiguous.
            x[i] /= li[i];
            const double xi = x[i];
            for (std::int32_t k = 0; k < i; ++k) x[k] -= static_cast<double>(li[k]) * xi;
        }
        for (std::int32_t i = 0; i < d; ++i) zf[i] = static_cast<float>(x[i]);
    }

    const Problem &s_;
    const double *gram_;
    int team_;
    float *factors_;
    bool refresh_;
    bool dense_;
    Transposed t_;
    Scratch<float> v_, r_, z_, p_, q_, rows_a_, rows_b_;
    Scratch<double> pre_, work_;
    Scratch<std::int64_t> next_;
    Scratch<std::uint8_t> failed_, marks_;
};

// Whether every row has one entry and no feature serves two rows (seen:
// nf zeroed bytes).
bool identity_like(const Csr &f, std::uint8_t *seen) {
    for (std::int64_t r = 0; r < f.rows; ++r) {
        // For example, features indices [3, 0, 5] with one entry per row are identity-like, while
        // [3, 3] fails on the repeated feature and indptr [0, 2] fails on the two entries in one
        // row.
        if (f.indptr[r + 1] - f.indptr[r] != 1) return false;
        const std::int32_t c = f.indices[f.indptr[r]];
        if (seen[c]) return false;
        // seen must hold nf zeroed bytes on entry; it is left partly set on return and is not
        // reused after this call.
        seen[c] = 1;
    }
    return true;
}

struct SolveInputs {
    Csr positives, features, other;
    const float *other_embeddings;
    float *embeddings;
    // nf is the number of rows of embeddings (features of this side) and other_nf that of
    // other_embeddings.
    std::int64_t nf, other_nf;
    std::int32_t d;
    double lambda;
    std::int32_t cg_steps;
    std::int64_t block_budget;
    // The kept-factor buffer holds nf x tri floats, written when refresh is set and read
    // otherwise.
    float *factors;  // null, or the kept block factors
    bool refresh;
};

// false: out of memory (reported), embeddings untouched.
bool solve(const SolveInputs &in, int team, bool verbose) {
    // dp is the padded width used for every row of others, the Gramians and the solver vectors,
    // with components beyond d kept at zero.
    const std::int32_t d = in.d, dp = padded(d);
    const std::int64_t n_other = in.other.rows;
    Scratch<float> others =
        Scratch<float>::aligned(64, static_cast<std::size_t>(std::max<std::int64_t>(n_other, 1)) * dp);
    // The double Gramian has stride dp to match SideSolver, which reads gram_[j * dp + i].
    Scratch<double> gram_d(static_cast<std::size_t>(dp) * dp);
    // One float copy of the Gramian per thread (each sums the chunks itself,
    // the same sums in the same order), and thread 0's in double for the
    // whole-side solver.
    Scratch<float> gram_f = Scratch<float>::aligned(64, static_cast<std::size_t>(team) * dp * dp);
    if (!frame::all_ok(others, gram_d, gram_f)) {
        ORVANE_MEMORY_ERROR("solve_side", "cannot allocate the other side's representations\n");
        return false;
    }
    const std::size_t block = static_cast<std::size_t>(dp) * dp;
    Scratch<float> parts = Scratch<float>::aligned(64, kChunks * block);
    Scratch<float> zero = Scratch<float>::zeroed(dp);
    Scratch<double> sums(static_cast<std::size_t>(team) * block);
    // The clamp to at least 1 keeps a side with no features from asking for an empty allocation.
    Scratch<std::uint8_t> seen = Scratch<std::uint8_t>::zeroed(std::max<std::int64_t>(in.nf, 1));
    // Per-thread scratch for solve_rows, sized for kBatch rows at a time.
    const std::size_t per_thread = static_cast<std::size_t>(4 * kBatch + 2) * dp;
    Scratch<float> scratch = Scratch<float>::aligned(64, static_cast<std::size_t>(team) * per_thread);
    if (!frame::all_ok(parts, zero, sums, seen, scratch)) {
        ORVANE_MEMORY_ERROR("solve_side", "cannot allocate the Gramian's partial sums\n");
        return false;
    }
    // The test happens before the parallel region because the region's last loop runs only for
    // identity-like features.
    const bool identity = identity_like(in.features, seen.get());
    const Problem side{in.positives,
                       in.features,
                       others.get(),
                       gram_f.get(),
                       in.embeddings,
                       in.nf,
                       d,
                       dp,
                       static_cast<float>(in.lambda),
                       in.cg_steps};
    const Kernels &k = kernels();
    // One region, so that the team is woken once per half-sweep, with one
    // barrier: each of kChunks ranges of the other side's rows gets its
    // representations and its partial Gramian; then every thread sums the
    // Gramian's upper triangle element by element (chunks in order) into a
    // copy of its own and, for identity-like features, solves rows.  The
    // loops are shared out dynamically, so that a thread held up (a busy
    // machine) does not hold the others.
#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t c = 0; c < kChunks; ++c) {
            std::int64_t b, e;
            // Chunk boundaries depend only on n_other and c, so each chunk's representations and
            // float partial Gramian are the same whichever thread takes it.
            chunk_range(n_other, c, &b, &e);
            for (std::int64_t r = b; r < e; ++r) {
                float *o = others.get() + r * dp;
                std::fill(o, o + dp, 0.0f);
                for (std::int32_t q = in.other.indptr[r]; q < in.other.indptr[r + 1]; ++q) {
                    const float w = in.other.values[q];
                    // other_embeddings rows have stride d, while the representation rows written
                    // here have stride dp.
                    const float *v = in.other_embeddings + static_cast<std::int64_t>(in.other.indices[q]) * d;
                    for (std::int32_t i = 0; i < d; ++i) o[i] = o[i] + w * v[i];
                }
            }
            float *part = parts.get() + c * block;
            std::fill(part, part + block, 0.0f);
            k.gram_chunk(others.get(), d, dp, b, e, part, zero.get());
        }
        // No barrier after this: every thread sums the chunks into its own copy.
        float *gf = gram_f.get() + static_cast<std::size_t>(t) * block;
        double *sum = sums.get() + static_cast<std::size_t>(t) * block;
        std::fill(sum, sum + block, 0.0);
        // The omp for above ends in an implicit barrier, so all kChunks partial Gramians are
        // complete before any thread reads them here.
        for (std::int64_t c = 0; c < kChunks; ++c) {
            const float *part = parts.get() + c * block;
            for (std::int32_t i = 0; i < dp; ++i)
                for (std::int32_t j = i; j < dp; ++j) sum[i * dp + j] += static_cast<double>(part[i * dp + j]);
        }
        for (std::int32_t i = 0; i < dp; ++i) {
            for (std::int32_t j = i; j < dp; ++j) {
                // Only thread 0 writes the shared double Gramian; it is read only after the
                // parallel region ends.
                if (t == 0) gram_d[i * dp + j] = gram_d[j * dp + i] = sum[i * dp + j];
                gf[i * dp + j] = gf[j * dp + i] = static_cast<float>(sum[i * dp + j]);
            }
        }
        // Each thread's Problem points at its own float Gramian copy, so solve_rows reads no
        // shared Gramian memory.
        Problem own = side;
        own.gram = gf;
        if (identity) {
            const std::int64_t rows = in.features.rows;
#pragma omp for schedule(dynamic, 2)
            // Rows go in batches of kBatch, two batches per dynamic grab; each batch uses the
            // thread's own scratch slice.
            for (std::int64_t b = 0; b < rows; b += kBatch)
                k.solve_rows(own, b, std::min(b + kBatch, rows), scratch.get() + t * per_thread);
        }
    }
    // The identity-like path has already written embeddings inside the region; no SideSolver runs
    // and factors is neither read nor written.
    if (identity) {
        ORVANE_DEBUG(verbose, "solve_side", "identity-like features: %lld rows by conjugate gradient\n",
                     static_cast<long long>(in.features.rows));
        return true;
    }
    // The whole-side solver receives the double Gramian with stride dp; a false from run means an
    // allocation failure, already reported, with embeddings left untouched.
    SideSolver solver(side, gram_d.get(), in.block_budget, team, in.factors, in.refresh);
    ORVANE_DEBUG(verbose, "solve_side", "shared features: %lld features by preconditioned conjugate gradient\n",
                 static_cast<long long>(in.nf));
    return solver.run();
}

PyObject *solve_side(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kSolveSig> a;
    // A failed bind returns null with the Python exception already set; failed checks after this
    // point report through the ORVANE macros and return None.
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    constexpr const char *fn = "solve_side";
    const auto pi = a.get<"positives_indptr">(), px = a.get<"positives_indices">(), fi = a.get<"features_indptr">(),
               fx = a.get<"features_indices">(), oi = a.get<"other_indptr">(), ox = a.get<"other_indices">();
    const auto pv = a.get<"confidences">(), fval = a.get<"features_values">(), oval = a.get<"other_values">();
    const auto other_emb = a.get<"other_embeddings">(), emb = a.get<"embeddings">();
    const double lambda = a.get<"regularization">();
    const int cg_steps = a.get<"cg_steps">();
    const long budget = a.get<"block_budget">();
    int num_threads = a.get<"num_threads">();
    const bool verbose = a.get<"verbose">();
    const auto factors = a.get<"factors">();
    const bool keep = !a.is_none<"factors">(), refresh = a.get<"refresh">();
    namespace lim = frame::limits;
    // n_components is capped at 1024 because solve_factor's stack buffer holds 1024 doubles;
    // cg_steps must be at least 1 and block_budget at least 0.
    if (!lim::threads(fn, num_threads) || !lim::at_least(fn, "cg_steps", cg_steps, 1) ||
        !lim::at_least(fn, "block_budget", budget, 0) || !lim::at_least(fn, "n_components", emb.cols, 1) ||
        !lim::at_most(fn, "n_components", emb.cols, 1024))
        Py_RETURN_NONE;
    // The negated comparison also rejects NaN, which fails every ordered comparison.
    if (!(lambda >= 0.0) || !std::isfinite(lambda)) {
        ORVANE_LIMIT_ERROR(fn, "regularization must be finite and >= 0 (got %g)\n", lambda);
        Py_RETURN_NONE;
    }
    if (other_emb.cols != emb.cols) {
        ORVANE_LIMIT_ERROR(fn, "other_embeddings has %zd columns but embeddings has %zd\n", other_emb.cols, emb.cols);
        Py_RETURN_NONE;
    }
    const std::int64_t rows = fi.size - 1, other_rows = oi.size - 1;
    // The positives and the features describe the same rows, so their indptr arrays must have the
    // same length.
    if (pi.size != fi.size) {
        ORVANE_LIMIT_ERROR(fn, "positives has %zd rows but features has %zd\n", pi.size - 1, fi.size - 1);
        Py_RETURN_NONE;
    }
    // Features index this side's embeddings and the other side's features index other_embeddings,
    // both with any finite weight; positives index other-side rows and must have confidences > 0.
    if (!csr_fits(fn, "features", fi, fx, fval, emb.rows, false) ||
        !csr_fits(fn, "other", oi, ox, oval, other_emb.rows, false) ||
        !csr_fits(fn, "positives", pi, px, pv, other_rows, true))
        Py_RETURN_NONE;
    // All inputs read during the solve, in bytes, for the overlap checks against the arrays
    // written in place.
    const lim::Spans read{span("positives_indptr", pi.data, pi.size),
                          span("positives_indices", px.data, px.size),
                          span("confidences", pv.data, pv.size),
                          span("features_indptr", fi.data, fi.size),
                          span("features_indices", fx.data, fx.size),
                          span("features_values", fval.data, fval.size),
                          span("other_indptr", oi.data, oi.size),
                          span("other_indices", ox.data, ox.size),
                          span("other_values", oval.data, oval.size),
                          span("other_embeddings", other_emb.data, other_emb.rows * other_emb.cols)};
    // For example, 16 components need factors of shape (features, 136).
    if (keep && (factors.rows != emb.rows || factors.cols != emb.cols * (emb.cols + 1) / 2)) {
        ORVANE_LIMIT_ERROR(fn, "factors must have shape (%zd, %zd)\n", emb.rows, emb.cols * (emb.cols + 1) / 2);
        Py_RETURN_NONE;
    }
    // Neither written array may overlap any input, and, when factors are kept, factors and
    // embeddings must not overlap each other, since both are written.
    if (!lim::disjoint(fn, read,
                       {span("embeddings", emb.data, emb.rows * emb.cols),
                        span("factors", factors.data, keep ? factors.rows * factors.cols : 0)}) ||
        (keep && !lim::disjoint(fn, {span("factors", factors.data, factors.rows * factors.cols)},
                                {span("embeddings", emb.data, emb.rows * emb.cols)})))
        Py_RETURN_NONE;
    // Each Csr is {indptr, indices, values, rows, cols}: positives have other_rows columns, the
    // features have emb.rows columns, and the other side's features have other_emb.rows columns.
    const SolveInputs in{{pi.data, px.data, pv.data, rows, other_rows},
                         {fi.data, fx.data, fval.data, rows, emb.rows},
                         {oi.data, ox.data, oval.data, other_rows, other_emb.rows},
                         other_emb.data,
                         emb.data,
                         emb.rows,
                         other_emb.rows,
                         static_cast<std::int32_t>(emb.cols),
                         lambda,
                         cg_steps,
                         budget,
                         keep ? factors.data : nullptr,
                         refresh};
    ORVANE_DEBUG(verbose, "solve_side", "rows=%lld other_rows=%lld n_components=%d\n", static_cast<long long>(rows),
                 static_cast<long long>(other_rows), in.d);
    // Everything from here on touches only raw buffers checked above, so the interpreter lock is
    // released for the whole solve.
    Py_BEGIN_ALLOW_THREADS
    solve(in, lim::team_size(num_threads), verbose);  // a failure is recorded
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// G = Y'Y of the rows of `others` into gram (d x d, both triangles), as
// solve_side forms it: kChunks float partial sums of the padded rows, added
// in double in chunk order, so the same for every team.  False when the
// scratch cannot be allocated.  Runs without the GIL.
bool form_gram(const frame::Mat<float> &others, int team, double *gram) {
    // others has stride d; the rows are copied into padded rows of stride dp so gram_chunk sees
    // the same layout as in solve.
    const std::int32_t d = static_cast<std::int32_t>(others.cols);
    const std::int32_t dp = padded(d);
    const std::size_t block = static_cast<std::size_t>(dp) * dp;
    const std::int64_t n_other = others.rows;
    Scratch<float> ys = Scratch<float>::aligned(64, static_cast<std::size_t>(std::max<std::int64_t>(n_other, 1)) * dp);
    Scratch<float> parts = Scratch<float>::aligned(64, kChunks * block);
    Scratch<float> zero = Scratch<float>::zeroed(dp);
    if (!frame::all_ok(ys, parts, zero)) return false;
    const Kernels &k = kernels();
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (std::int64_t c = 0; c < kChunks; ++c) {
        std::int64_t b, e;
        chunk_range(n_other, c, &b, &e);
        for (std::int64_t j = b; j < e; ++j) {
            float *y = ys.get() + j * dp;
            std::memcpy(y, others.data + j * d, sizeof(float) * d);
            std::fill(y + d, y + dp, 0.0f);
        }
        float *part = parts.get() + c * block;
        std::fill(part, part + block, 0.0f);
        // The same chunking and per-chunk float kernel as solve's region, so the chunk partial
        // sums match when the representations match.
        k.gram_chunk(ys.get(), d, dp, b, e, part, zero.get());
    }
    for (std::int32_t i = 0; i < d; ++i) {
        for (std::int32_t j = i; j < d; ++j) {
            double sum = 0.0;
            // For each element, the chunks are added in order in double, as solve adds them, so
            // the d x d entries equal the ones solve forms from the same rows.
            for (std::int64_t c = 0; c < kChunks; ++c) sum += static_cast<double>(parts[c * block + i * dp + j]);
            // The output has stride d (solve's has stride dp); both triangles are filled from the
            // upper one.
            gram[i * d + j] = gram[j * d + i] = sum;
        }
    }
    return true;
}

// A Gramian given by the caller: d x d, finite and symmetric.
bool gram_fits(const char *fn, frame::Mat<double> gram, std::int32_t d) {
    if (gram.rows != d || gram.cols != d) {
        ORVANE_LIMIT_ERROR(fn, "gram must have shape (%d, %d)\n", d, d);
        return false;
    }
    for (std::int32_t i = 0; i < d; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            const double v = gram.data[i * d + j];
            // Exact symmetry is required, compared bit for bit, because fold_in copies only the
            // lower triangle into its Cholesky factor.
            if (!std::isfinite(v) || v != gram.data[j * d + i] || (i == j && v < 0.0)) {
                ORVANE_LIMIT_ERROR(fn, "gram must be finite and symmetric with a diagonal >= 0\n");
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// gramian

PyObject *gramian(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kGramSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    constexpr const char *fn = "gramian";
    const auto others = a.get<"others">();
    const auto out = a.get<"out">();
    int num_threads = a.get<"num_threads">();
    namespace lim = frame::limits;
    if (!lim::threads(fn, num_threads) || !lim::at_least(fn, "n_components", others.cols, 1) ||
        !lim::at_most(fn, "n_components", others.cols, 1024))
        Py_RETURN_NONE;
    const std::int32_t d = static_cast<std::int32_t>(others.cols);
    if (out.rows != d || out.cols != d) {
        ORVANE_LIMIT_ERROR(fn, "out must have shape (%d, %d)\n", d, d);
        Py_RETURN_NONE;
    }
    const std::int64_t cells = static_cast<std::int64_t>(d) * d;
    if (!lim::disjoint(fn, {span("others", others.data, others.rows * d)}, {span("out", out.data, cells)}))
        Py_RETURN_NONE;
    const int team = lim::team_size(num_threads);
    // The Gramian is formed in scratch and copied to out only on success, so out is left unchanged
    // when the allocation fails.
    Scratch<double> gram(static_cast<std::size_t>(cells));
    if (!frame::all_ok(gram)) {
        ORVANE_MEMORY_ERROR("gramian", "cannot allocate the Gramian\n");
        Py_RETURN_NONE;
    }
    bool formed;
    Py_BEGIN_ALLOW_THREADS
    formed = form_gram(others, team, gram.get());
    Py_END_ALLOW_THREADS
    if (!formed) {
        ORVANE_MEMORY_ERROR("gramian", "cannot allocate the Gramian\n");
        Py_RETURN_NONE;
    }
    std::memcpy(out.data, gram.get(), sizeof(double) * static_cast<std::size_t>(cells));
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// fold_in

PyObject *fold_in(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kFoldSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    constexpr const char *fn = "fold_in";
    const auto pi = a.get<"positives_indptr">(), px = a.get<"positives_indices">();
    const auto pv = a.get<"confidences">(), targets = a.get<"targets">();
    const auto others = a.get<"others">(), offsets = a.get<"offsets">(), priors = a.get<"priors">(),
               out = a.get<"out">();
    const double lambda = a.get<"regularization">();
    int num_threads = a.get<"num_threads">();
    namespace lim = frame::limits;
    // The row count comes from positives_indptr; offsets, priors and out must all have that many
    // rows and d columns.
    const std::int64_t rows = pi.size - 1;
    const std::int32_t d = static_cast<std::int32_t>(others.cols);
    if (!lim::threads(fn, num_threads) || !lim::at_least(fn, "n_components", others.cols, 1) ||
        !lim::at_most(fn, "n_components", others.cols, 1024))
        Py_RETURN_NONE;
    if (!(lambda >= 0.0) || !std::isfinite(lambda)) {
        ORVANE_LIMIT_ERROR(fn, "regularization must be finite and >= 0 (got %g)\n", lambda);
        Py_RETURN_NONE;
    }
    if (!csr_fits(fn, "positives", pi, px, pv, others.rows, true)) Py_RETURN_NONE;
    // targets pairs one-to-one with the positive entries, indexed by the same e as px and pv.
    if (targets.size != px.size) {
        ORVANE_LIMIT_ERROR(fn, "targets has %zd entries but positives has %zd\n", targets.size, px.size);
        Py_RETURN_NONE;
    }
    for (const auto &m : {offsets, priors, out}) {
        if (m.rows != rows || m.cols != d) {
            ORVANE_LIMIT_ERROR(fn, "offsets, priors and out must have shape (%lld, %d)\n", static_cast<long long>(rows),
                               d);
            Py_RETURN_NONE;
        }
    }
    for (Py_ssize_t e = 0; e < targets.size; ++e) {
        if (!std::isfinite(targets[e])) {
            ORVANE_LIMIT_ERROR(fn, "targets holds a non-finite value at entry %zd\n", e);
            Py_RETURN_NONE;
        }
    }
    const lim::Spans read{span("positives_indptr", pi.data, pi.size),  span("positives_indices", px.data, px.size),
                          span("confidences", pv.data, pv.size),       span("others", others.data, others.rows * d),
                          span("targets", targets.data, targets.size), span("offsets", offsets.data, rows * d),
                          span("priors", priors.data, rows * d)};
    if (!lim::disjoint(fn, read, {span("out", out.data, rows * d)})) Py_RETURN_NONE;
    const auto given = a.get<"gram">();
    // A caller's Gramian is validated and also kept apart from out, since out is written while
    // gram is read.
    if (given.data != nullptr && !gram_fits(fn, given, d)) Py_RETURN_NONE;
    if (given.data != nullptr && !lim::disjoint(fn, {span("gram", given.data, static_cast<std::int64_t>(d) * d)},
                                                {span("out", out.data, rows * d)}))
        Py_RETURN_NONE;
    const int team = lim::team_size(num_threads);
    // No own Gramian is allocated when one is given; the per-thread work holds a packed triangle
    // plus the right-hand side x.
    Scratch<double> own(given.data != nullptr ? 0 : static_cast<std::size_t>(d) * d);
    Scratch<double> work(static_cast<std::size_t>(team) * (d * (d + 1) / 2 + d));
    if (!frame::all_ok(own, work)) {
        ORVANE_MEMORY_ERROR("fold_in", "cannot allocate the Gramian\n");
        Py_RETURN_NONE;
    }
    bool formed = true;
    Py_BEGIN_ALLOW_THREADS
    if (given.data == nullptr) formed = form_gram(others, team, own.get());
    Py_END_ALLOW_THREADS
    if (!formed) {
        ORVANE_MEMORY_ERROR("fold_in", "cannot allocate the Gramian\n");
        Py_RETURN_NONE;
    }
    const double *gram = given.data != nullptr ? given.data : own.get();
    Py_BEGIN_ALLOW_THREADS
#pragma omp parallel for num_threads(team) schedule(dynamic, 8)
    for (std::int64_t r = 0; r < rows; ++r) {
        double *l = work.get() + static_cast<std::size_t>(omp_get_thread_num()) * (d * (d + 1) / 2 + d);
        double *x = l + d * (d + 1) / 2;
        for (std::int32_t i = 0; i < d; ++i) {
            for (std::int32_t k = 0; k <= i; ++k) l[i * (i + 1) / 2 + k] = gram[i * d + k];
            l[i * (i + 1) / 2 + i] += lambda;
            // The right-hand side starts from offsets[r] + lambda * priors[r]; the positives then
            // add c * targets[e] * y.
            x[i] = offsets.data[r * d + i] + lambda * priors.data[r * d + i];
        }
        for (std::int32_t e = pi[r]; e < pi[r + 1]; ++e) {
            const float *y = others.data + static_cast<std::int64_t>(px[e]) * d;
            const double c = pv[e];
            for (std::int32_t i = 0; i < d; ++i) {
                // A positive's confidence c replaces the baseline weight 1 already in G, so c - 1
                // times y y' is added; with c = 1 the matrix is unchanged.
                for (std::int32_t k = 0; k <= i; ++k) l[i * (i + 1) / 2 + k] += (c - 1.0) * y[i] * y[k];
                x[i] += c * targets[e] * y[i];
            }
        }
        bool ok = true;
        for (std::int32_t i = 0; i < d && ok; ++i) {
            double *li = l + i * (i + 1) / 2;
            // In-place Cholesky by rows: L_ij = (a_ij - sum over k < j of L_ik L_jk) / L_jj, and
            // L_ii = sqrt(a_ii - sum over k < i of L_ik^2), with dot8 giving the sums.
            for (std::int32_t j = 0; j <= i; ++j) {
                const double *lj = l + j * (j + 1) / 2;
                double sum = li[j];
                sum -= dot8(li, lj, j);
                if (i == j) {
                    // A non-positive or non-finite pivot stops the factorisation, and the row
                    // falls back to its prior below.
                    if (!(sum > 0.0) || !std::isfinite(sum)) {
                        ok = false;
                        break;
                    }
                    li[i] = std::sqrt(sum);
                } else {
                    li[j] = sum / lj[j];
                }
            }
        }
        if (ok) {
            for (std::int32_t i = 0; i < d; ++i) {
                const double *li = l + i * (i + 1) / 2;
                // Forward solve L y = x in place, row by row.
                x[i] -= dot8(li, x, i);
                x[i] /= li[i];
            }
            for (std::int32_t i = d - 1; i >= 0; --i) {
                // Backward solve L' x = y in place; column i of L' is read at l[k(k + 1)/2 + i]
                // for k > i. For example, d = 2 gives x_1 = y_1 / L_11, then x_0 = (y_0 - L_10
                // x_1) / L_00.
                for (std::int32_t k = i + 1; k < d; ++k) x[i] -= l[k * (k + 1) / 2 + i] * x[k];
                x[i] /= l[i * (i + 1) / 2 + i];
            }
        } else {  // singular (regularization 0 and too few items): keep the prior
            for (std::int32_t i = 0; i < d; ++i) x[i] = priors.data[r * d + i];
        }
        // Each task writes only row r of out, so out does not depend on the number of threads.
        for (std::int32_t i = 0; i < d; ++i) out.data[r * d + i] = static_cast<float>(x[i]);
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Registers the method table on the module; it returns the result of frame::add_functions.
int setup_plain(PyObject *module, PyMethodDef *methods) { return frame::add_functions(module, methods); }

}  // namespace
}  // namespace velbrik

// Module _als exposes solve_side, fold_in and gramian with their signatures and docstrings,
// together with the thread-limit function.
VELBRIK_MODULE(_als, setup_plain, ORVANE_FUNCTION(solve_side, kSolveSig, kSolveProse),
               ORVANE_FUNCTION(fold_in, kFoldSig, kFoldProse), ORVANE_FUNCTION(gramian, kGramSig, kGramProse),
               ORVANE_THREAD_LIMIT_FUNCTION)
