// Scoring one user against many items, vectorised across items.
//
// Every score is accumulated exactly as score_representations does it: the
// two bias slots first, then user[c] * item[c] for c = 0, 1, ... with a
// separate float32 multiply and add per step.  The vector lanes hold
// different items, never parts of one sum, so each lane's result is
// bit-identical to the scalar kernel's.
//
//   packing       pack_item_panels: item representations, W items per panel,
//                 stored component-major (panel[c * W + lane], bias at c = n);
//   inner kernel  score_tile<W, G>: a register tile of G users against two
//                 panels, so each panel load feeds G users and 2 G add chains
//                 are in flight (G = 8 with AVX-512's 32 registers, else 4);
//   blocking      score_group: a group of users passes over the catalogue
//                 block by block, each block read from memory once per group;
//   dispatch      the widest instruction set the processor offers, chosen
//                 once at run time (AVX-512, AVX2, else SSE2).
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "models/velbrik/CLproximity/kernels.hpp"

namespace velbrik::panels {

// A vector of W floats, and an alias of it for unaligned access.
template <int W>
struct Vector;
#define ORVANE_VECTOR(W)                                                                     \
    template <>                                                                              \
    struct Vector<W> {                                                                       \
        typedef float type __attribute__((vector_size(W * sizeof(float))));                  \
        typedef float unaligned __attribute__((vector_size(W * sizeof(float)), aligned(4))); \
    };
ORVANE_VECTOR(4)
ORVANE_VECTOR(8)
ORVANE_VECTOR(16)
#undef ORVANE_VECTOR

template <int W>
using vec = typename Vector<W>::type;
template <int W>
using vec_u = typename Vector<W>::unaligned;

template <int W>
[[gnu::always_inline]] inline vec<W> load(const float *p) {
    return *reinterpret_cast<const vec_u<W> *>(p);
}

template <int W>
[[gnu::always_inline]] inline void store(float *p, vec<W> v) {
    *reinterpret_cast<vec_u<W> *>(p) = v;
}

// Most users per register tile (the kernel's `tile_users`).
inline constexpr int kMaxTileUsers = 8;

// Users scored together, block of items by block of items (see score_group).
inline constexpr int kGroupUsers = 8;

// Bytes of panels per item block: small enough to stay in the first-level
// data cache while every tile of a group passes over it.
inline constexpr std::size_t kBlockBytes = 32 * 1024;

// Scores the G representations `users[g]` (n + 1 floats each)
// against panels [0, count); user g's scores go to out + g * out_stride,
// W per panel.
template <int W, int G>
[[gnu::always_inline]] inline void score_tile(const float *const *users, std::int32_t n, const float *panels,
                                              std::size_t count, float *out, std::size_t out_stride) {
    const std::size_t stride = static_cast<std::size_t>(n + 1) * W;
    std::size_t p = 0;
    for (; p + 2 <= count; p += 2) {
        const float *b0 = panels + p * stride;
        const float *b1 = b0 + stride;
        vec<W> a0[G], a1[G];
        const vec<W> x0 = load<W>(b0 + n * W), x1 = load<W>(b1 + n * W);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            // A scalar operand of a vector operation stands for all lanes.
            a0[g] = users[g][n] + x0;
            a1[g] = users[g][n] + x1;
        }
        for (std::int32_t c = 0; c < n; ++c) {
            const vec<W> y0 = load<W>(b0 + c * W), y1 = load<W>(b1 + c * W);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const float u = users[g][c];
                a0[g] = a0[g] + u * y0;
                a1[g] = a1[g] + u * y1;
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            store<W>(out + g * out_stride + p * W, a0[g]);
            store<W>(out + g * out_stride + (p + 1) * W, a1[g]);
        }
    }
    if (p < count) {
        const float *b0 = panels + p * stride;
        vec<W> a0[G];
        const vec<W> x0 = load<W>(b0 + n * W);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) a0[g] = users[g][n] + x0;
        for (std::int32_t c = 0; c < n; ++c) {
            const vec<W> y0 = load<W>(b0 + c * W);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) a0[g] = a0[g] + users[g][c] * y0;
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) store<W>(out + g * out_stride + p * W, a0[g]);
    }
}

// counts[j] = how many of scores[0, count * W) are >= thresholds[j], for
// j < m.  NaN scores count nothing; four thresholds share one pass.
template <int W>
[[gnu::always_inline]] inline void count_at_or_above(const float *scores, std::size_t count, const float *thresholds,
                                                     std::int32_t m, std::int32_t *counts) {
    using ivec = decltype(vec<W>{} >= vec<W>{});
    std::int32_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const float t0 = thresholds[j], t1 = thresholds[j + 1], t2 = thresholds[j + 2], t3 = thresholds[j + 3];
        ivec c0 = {}, c1 = {}, c2 = {}, c3 = {};
        for (std::size_t p = 0; p < count; ++p) {
            const vec<W> v = load<W>(scores + p * W);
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
        for (std::size_t p = 0; p < count; ++p) c -= (load<W>(scores + p * W) >= t);
        std::int32_t sum = 0;
        for (int i = 0; i < W; ++i) sum += c[i];
        counts[j] = sum;
    }
}

using ScoreFn = void (*)(const float *const *, std::int32_t, const float *, std::size_t, float *, std::size_t);
using CountFn = void (*)(const float *, std::size_t, const float *, std::int32_t, std::int32_t *);

[[gnu::target("avx512f")]] inline void score_avx512(const float *const *u, std::int32_t n, const float *p,
                                                    std::size_t k, float *o, std::size_t s) {
    score_tile<16, 8>(u, n, p, k, o, s);
}
[[gnu::target("avx2")]] inline void score_avx2(const float *const *u, std::int32_t n, const float *p, std::size_t k,
                                               float *o, std::size_t s) {
    score_tile<8, 4>(u, n, p, k, o, s);
}
inline void score_sse2(const float *const *u, std::int32_t n, const float *p, std::size_t k, float *o, std::size_t s) {
    score_tile<4, 4>(u, n, p, k, o, s);
}

[[gnu::target("avx512f")]] inline void count_avx512(const float *s, std::size_t k, const float *t, std::int32_t m,
                                                    std::int32_t *c) {
    count_at_or_above<16>(s, k, t, m, c);
}
[[gnu::target("avx2")]] inline void count_avx2(const float *s, std::size_t k, const float *t, std::int32_t m,
                                               std::int32_t *c) {
    count_at_or_above<8>(s, k, t, m, c);
}
inline void count_sse2(const float *s, std::size_t k, const float *t, std::int32_t m, std::int32_t *c) {
    count_at_or_above<4>(s, k, t, m, c);
}

struct Kernel {
    int width;       // items per panel
    int tile_users;  // users per register tile
    ScoreFn score;
    CountFn count;
};

inline Kernel select_kernel() {
    __builtin_cpu_init();
#if !defined(ORVANE_KERNEL_ISA_AVX2) && !defined(ORVANE_KERNEL_ISA_SSE2)
    if (__builtin_cpu_supports("avx512f")) return {16, 8, score_avx512, count_avx512};
#endif
#if !defined(ORVANE_KERNEL_ISA_SSE2)
    if (__builtin_cpu_supports("avx2")) return {8, 4, score_avx2, count_avx2};
#endif
    return {4, 4, score_sse2, count_sse2};
}

// Scores `n_users` (at most kGroupUsers) representations against every
// panel; user u's scores go to out + u * out_stride, padded to whole panels
// (the buffer must hold kGroupUsers rows: lanes of an incomplete tile repeat
// the last user into the rows after it).  The catalogue is taken in blocks
// of panels, each read from memory once for the whole group and from cache
// for each of its tiles.
template <class Panels>
inline void score_group(const Kernel &kernel, const float *const *users, int n_users, std::int32_t n,
                        const Panels &items, float *out, std::size_t out_stride) {
    const std::size_t panel_bytes = items.stride() * sizeof(float);
    const std::size_t block = std::max<std::size_t>(2, kBlockBytes / panel_bytes);
    const float *tile[kMaxTileUsers];
    for (std::size_t p0 = 0; p0 < items.count(); p0 += block) {
        const std::size_t len = std::min(block, items.count() - p0);
        for (int t = 0; t < n_users; t += kernel.tile_users) {
            for (int g = 0; g < kernel.tile_users; ++g) tile[g] = users[std::min(t + g, n_users - 1)];
            kernel.score(tile, n, items.data() + p0 * items.stride(), len,
                         out + static_cast<std::size_t>(t) * out_stride + p0 * kernel.width, out_stride);
        }
    }
}

// Item representations of rows [0, n_items), packed into panels of `width`
// items (lanes past the last item are zero).  Shared by all threads of a
// call and built once, in parallel; freed with std::free.
class ItemPanels {
  public:
    ItemPanels(const FastVelbrik *model, std::int32_t n_items, int width)
        : width_(width), n_(model->n_components), n_items_(n_items) {
        count_ = (static_cast<std::size_t>(n_items) + width - 1) / width;
        const std::size_t bytes = count_ * stride() * sizeof(float);
        data_ = static_cast<float *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64 + 64));
    }
    ItemPanels(const ItemPanels &) = delete;
    ItemPanels &operator=(const ItemPanels &) = delete;
    ~ItemPanels() { std::free(data_); }

    bool ok() const { return data_ != nullptr; }
    std::size_t count() const { return count_; }
    std::size_t stride() const { return static_cast<std::size_t>(n_ + 1) * width_; }
    const float *data() const { return data_; }

    // Fills panel p; `repr` is scratch of n_components + 1 floats.
    void pack_panel(std::size_t p, const CSRMatrix *item_features, const FastVelbrik *model, float *repr) {
        float *panel = data_ + p * stride();
        for (int lane = 0; lane < width_; ++lane) {
            const std::int64_t item = static_cast<std::int64_t>(p) * width_ + lane;
            if (item < n_items_) {
                build_representation(item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                                     static_cast<std::int32_t>(item), model->item_scale, repr);
                for (std::int32_t c = 0; c <= n_; ++c) panel[c * width_ + lane] = repr[c];
            } else {
                for (std::int32_t c = 0; c <= n_; ++c) panel[c * width_ + lane] = 0.0f;
            }
        }
    }

    // Fills every panel; a worksharing loop, to be reached by all threads of
    // the enclosing parallel region.
    void pack(const CSRMatrix *item_features, const FastVelbrik *model, float *repr) {
#pragma omp for schedule(static)
        for (std::size_t p = 0; p < count_; ++p) pack_panel(p, item_features, model, repr);
    }

  private:
    int width_;
    std::int32_t n_;
    std::int32_t n_items_;
    std::size_t count_ = 0;
    float *data_ = nullptr;
};

}  // namespace velbrik::panels
