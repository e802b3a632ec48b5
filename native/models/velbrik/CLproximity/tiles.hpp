// The micro-kernels of scoring one user against many items, vectorised
// across items (see panels.hpp for the packing and the loops around them).
//
// Every score is accumulated exactly as score_representations does it: the
// two bias slots first, then user[c] * item[c] for c = 0, 1, ... with a
// separate float32 multiply and add per step.  The vector lanes hold
// different items, never parts of one sum, so each lane's result is
// bit-identical to the scalar kernel's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/simd.hpp"

namespace velbrik::panels {

// Scores the G representations `users[g]` (n + 1 floats each)
// against panels [0, count); user g's scores go to out + g * out_stride,
// W per panel.  P panels are scored at a time, so that G * P sums (at least
// eight) are in flight: enough to hide the latency of the adds, which a
// tile of one or two users could not do with two panels.
template <int W, int G>
[[gnu::always_inline]] inline void score_tile(const float *const *users, std::int32_t n, const float *panels,
                                              std::size_t count, float *out, std::size_t out_stride) {
    constexpr int P = G >= 4 ? 2 : 8 / G;
    using V = simd::vec<float, W>;
    const std::size_t stride = static_cast<std::size_t>(n + 1) * W;
    std::size_t p = 0;
    for (; p + P <= count; p += P) {
        const float *b = panels + p * stride;
        V a[P][G];
#pragma GCC unroll 8
        for (int q = 0; q < P; ++q) {
            const V x = simd::load<float, W>(b + q * stride + n * W);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) a[q][g] = users[g][n] + x;  // a scalar operand stands for all lanes
        }
        for (std::int32_t c = 0; c < n; ++c) {
#pragma GCC unroll 8
            for (int q = 0; q < P; ++q) {
                const V y = simd::load<float, W>(b + q * stride + c * W);
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) a[q][g] = a[q][g] + users[g][c] * y;
            }
        }
#pragma GCC unroll 8
        for (int q = 0; q < P; ++q)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) simd::store<float, W>(out + g * out_stride + (p + q) * W, a[q][g]);
    }
    for (; p < count; ++p) {
        const float *b0 = panels + p * stride;
        V a0[G];
        const V x0 = simd::load<float, W>(b0 + n * W);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) a0[g] = users[g][n] + x0;
        for (std::int32_t c = 0; c < n; ++c) {
            const V y0 = simd::load<float, W>(b0 + c * W);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) a0[g] = a0[g] + users[g][c] * y0;
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) simd::store<float, W>(out + g * out_stride + p * W, a0[g]);
    }
}

// counts[j] = how many of scores[0, count * W) are >= thresholds[j], for
// j < m.  NaN scores count nothing; four thresholds share one pass.
template <int W>
[[gnu::always_inline]] inline void count_at_or_above(const float *scores, std::size_t count, const float *thresholds,
                                                     std::int32_t m, std::int32_t *counts) {
    using ivec = decltype(simd::vec<float, W>{} >= simd::vec<float, W>{});
    std::int32_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const float t0 = thresholds[j], t1 = thresholds[j + 1], t2 = thresholds[j + 2], t3 = thresholds[j + 3];
        ivec c0 = {}, c1 = {}, c2 = {}, c3 = {};
        for (std::size_t p = 0; p < count; ++p) {
            const simd::vec<float, W> v = simd::load<float, W>(scores + p * W);
            c0 -= (v >= t0);
            c1 -= (v >= t1);
            c2 -= (v >= t2);
            c3 -= (v >= t3);
        }
        std::int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int i = 0; i < W; ++i) {
            s0 += c0[i];
            s1 += c1[i];
            s2 += c2[i];
            s3 += c3[i];
        }
        counts[j] = s0;
        counts[j + 1] = s1;
        counts[j + 2] = s2;
        counts[j + 3] = s3;
    }
    for (; j < m; ++j) {
        const float t = thresholds[j];
        ivec c = {};
        for (std::size_t p = 0; p < count; ++p) c -= (simd::load<float, W>(scores + p * W) >= t);
        std::int32_t sum = 0;
        for (int i = 0; i < W; ++i) sum += c[i];
        counts[j] = sum;
    }
}

// The first vector v in [from, count) of W scores (scores + v * W) with a
// lane above `threshold` (not NaN), or count when there is none.  NaN
// lanes are never above.  The lane-wise maximum of the threshold and four
// vectors is taken first (NaN lanes leave it unchanged), so that four
// vectors cost one reduction while nothing is found.
template <int W>
[[gnu::always_inline]] inline std::size_t first_above(const float *scores, std::size_t count, float threshold,
                                                      std::size_t from) {
    using V = simd::vec<float, W>;
    const V floor = V{} + threshold;
    auto raise = [](V top, V v) { return v > top ? v : top; };
    std::size_t v = from;
    for (; v + 4 <= count; v += 4) {
        const float *s = scores + v * W;
        V top = raise(floor, simd::load<float, W>(s));
        top = raise(top, simd::load<float, W>(s + W));
        top = raise(top, simd::load<float, W>(s + 2 * W));
        top = raise(top, simd::load<float, W>(s + 3 * W));
        if (simd::max_lane<W>(top) > threshold) break;
    }
    for (; v < count; ++v)
        if (simd::max_lane<W>(raise(floor, simd::load<float, W>(scores + v * W))) > threshold) return v;
    return count;
}

}  // namespace velbrik::panels
