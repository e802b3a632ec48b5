// The scores of a batch of candidate negatives against one user: the inner
// kernel of the WARP trainers' negative search.
//
// Each candidate's score is a chain of n_components dependent float32
// additions in the order of score_representations (both bias slots first,
// then the latent products in increasing order), so the vector lanes run
// across the candidates, never along one chain: lane k holds candidate k's
// accumulator, and component i of the kBatch candidates is brought into one
// vector by an 8 x 8 transpose of their rows.  Every lane performs the scalar
// code's operations in its order, so each score has the bits of
// score_representations.
//
//   score_batch         candidates given as representations, kBatch apart
//                       by n + 1 floats;
//   score_batch_single  candidates whose feature rows have one entry each:
//                       the representation 0 + w * (row, bias) is formed in
//                       the loop (the zero makes a -0 product +0, as the
//                       build from a zeroed buffer does).
//
// With `extra`, out[kBatch] is also the score of `extra` (the positive item),
// accumulated in the same loop.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "models/velbrik/CLproximity/kernels.hpp"

namespace velbrik {

inline constexpr std::int32_t kBatch = 8;

using BatchFn = void (*)(const float *user, const float *items, std::int32_t count, std::int32_t n, const float *extra,
                         float *out);
using BatchSingleFn = void (*)(const float *user, const float *const *e, const float *b, const float *w,
                               std::int32_t count, std::int32_t n, const float *extra, float *out);

namespace candidates {

// out[k] = score_representations(user, items + k * (n + 1), n) for k < count
// (count <= kBatch), the chains of the batch interleaved; with `extra`, also
// out[kBatch] = score_representations(user, extra, n) in the same loop.
inline void score_batch(const float *user, const float *items, std::int32_t count, std::int32_t n, const float *extra,
                        float *out) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n) + 1;
    if (count == kBatch && extra != nullptr) {
        float acc[kBatch + 1];
        for (int k = 0; k < kBatch; ++k) acc[k] = user[n] + items[k * stride + n];
        acc[kBatch] = user[n] + extra[n];
        for (std::int32_t i = 0; i < n; ++i) {
            const float u = user[i];
            for (int k = 0; k < kBatch; ++k) acc[k] = acc[k] + u * items[k * stride + i];
            acc[kBatch] = acc[kBatch] + u * extra[i];
        }
        for (int k = 0; k <= kBatch; ++k) out[k] = acc[k];
        return;
    }
    if (count == kBatch) {
        float acc[kBatch];
        for (int k = 0; k < kBatch; ++k) acc[k] = user[n] + items[k * stride + n];
        for (std::int32_t i = 0; i < n; ++i) {
            const float u = user[i];
            for (int k = 0; k < kBatch; ++k) acc[k] = acc[k] + u * items[k * stride + i];
        }
        for (int k = 0; k < kBatch; ++k) out[k] = acc[k];
        return;
    }
    for (std::int32_t k = 0; k < count; ++k) out[k] = score_representations(user, items + k * stride, n);
    if (extra != nullptr) out[kBatch] = score_representations(user, extra, n);
}

// out[k] as score_batch would give it for candidates whose feature rows have
// one entry each (feature row e[k], bias b[k], weight w[k] after scaling):
// their representation 0 + w * (row, bias), accumulated from a zeroed
// buffer, is formed inside the score's loop instead of in memory.
inline void score_batch_single(const float *user, const float *const *e, const float *b, const float *w,
                               std::int32_t count, std::int32_t n, const float *extra, float *out) {
    if (count == kBatch && extra != nullptr) {
        float acc[kBatch + 1];
        for (int k = 0; k < kBatch; ++k) acc[k] = user[n] + (0.0f + w[k] * b[k]);
        acc[kBatch] = user[n] + extra[n];
        for (std::int32_t i = 0; i < n; ++i) {
            const float u = user[i];
            for (int k = 0; k < kBatch; ++k) acc[k] = acc[k] + u * (0.0f + w[k] * e[k][i]);
            acc[kBatch] = acc[kBatch] + u * extra[i];
        }
        for (int k = 0; k <= kBatch; ++k) out[k] = acc[k];
        return;
    }
    if (count == kBatch) {
        float acc[kBatch];
        for (int k = 0; k < kBatch; ++k) acc[k] = user[n] + (0.0f + w[k] * b[k]);
        for (std::int32_t i = 0; i < n; ++i) {
            const float u = user[i];
            for (int k = 0; k < kBatch; ++k) acc[k] = acc[k] + u * (0.0f + w[k] * e[k][i]);
        }
        for (int k = 0; k < kBatch; ++k) out[k] = acc[k];
        return;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        float acc = user[n] + (0.0f + w[k] * b[k]);
        for (std::int32_t i = 0; i < n; ++i) acc = acc + user[i] * (0.0f + w[k] * e[k][i]);
        out[k] = acc;
    }
    if (extra != nullptr) out[kBatch] = score_representations(user, extra, n);
}

// The 8 x 8 transpose: on return r[j] holds element j of the eight vectors
// given, lane k from r[k].
[[gnu::target("avx2")]] inline void transpose8(__m256 *r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// A candidate's element as the score reads it: 0 + w[k] * element for
// kSingle, else the element itself.
template <bool kSingle>
[[gnu::target("avx2")]] inline __m256 element(__m256 weights, __m256 x) {
    if constexpr (kSingle) return _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(weights, x));
    return x;
}

// A full batch, the candidates' rows at rows[k] (their bias slots in
// `biases`); kSingle: each element is first formed as 0 + w[k] * element.
template <bool kSingle>
[[gnu::target("avx2")]] inline void transposed(const float *user, const float *const *rows, __m256 biases,
                                               const float *w, std::int32_t n, const float *extra, float *out) {
    const __m256 weights = kSingle ? _mm256_loadu_ps(w) : _mm256_setzero_ps();
    __m256 acc = _mm256_add_ps(_mm256_set1_ps(user[n]), element<kSingle>(weights, biases));
    float positive = extra != nullptr ? user[n] + extra[n] : 0.0f;
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 c[8];
        for (int k = 0; k < 8; ++k) c[k] = _mm256_loadu_ps(rows[k] + i);
        transpose8(c);
        for (int j = 0; j < 8; ++j) {
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(user[i + j]), element<kSingle>(weights, c[j])));
            if (extra != nullptr) positive = positive + user[i + j] * extra[i + j];
        }
    }
    for (; i < n; ++i) {
        const __m256 c = _mm256_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i], rows[5][i],
                                        rows[6][i], rows[7][i]);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(user[i]), element<kSingle>(weights, c)));
        if (extra != nullptr) positive = positive + user[i] * extra[i];
    }
    _mm256_storeu_ps(out, acc);
    if (extra != nullptr) out[kBatch] = positive;
}

// score_batch with the batch transposed into vectors (AVX2 and wider).  A
// batch of fewer than kBatch candidates fills the spare lanes with its first
// candidate, whose scores there are not returned.
[[gnu::target("avx2")]] inline void score_batch_wide(const float *user, const float *items, std::int32_t count,
                                                     std::int32_t n, const float *extra, float *out) {
    if (count < 1 || count > kBatch) return score_batch(user, items, count, n, extra, out);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n) + 1;
    const float *rows[kBatch];
    float biases[kBatch];
    for (int k = 0; k < kBatch; ++k) {
        rows[k] = items + (k < count ? k : 0) * stride;
        biases[k] = rows[k][n];
    }
    float lanes[kBatch + 1];
    transposed<false>(user, rows, _mm256_loadu_ps(biases), nullptr, n, extra, lanes);
    for (std::int32_t k = 0; k < count; ++k) out[k] = lanes[k];
    if (extra != nullptr) out[kBatch] = lanes[kBatch];
}

// score_batch_single with the batch transposed into vectors (AVX2 and
// wider), spare lanes as in score_batch_wide.
[[gnu::target("avx2")]] inline void score_batch_single_wide(const float *user, const float *const *e, const float *b,
                                                            const float *w, std::int32_t count, std::int32_t n,
                                                            const float *extra, float *out) {
    if (count < 1 || count > kBatch) return score_batch_single(user, e, b, w, count, n, extra, out);
    const float *rows[kBatch];
    float biases[kBatch], weights[kBatch];
    for (int k = 0; k < kBatch; ++k) {
        const int from = k < count ? k : 0;
        rows[k] = e[from];
        biases[k] = b[from];
        weights[k] = w[from];
    }
    float lanes[kBatch + 1];
    transposed<true>(user, rows, _mm256_loadu_ps(biases), weights, n, extra, lanes);
    for (std::int32_t k = 0; k < count; ++k) out[k] = lanes[k];
    if (extra != nullptr) out[kBatch] = lanes[kBatch];
}

}  // namespace candidates
}  // namespace velbrik
