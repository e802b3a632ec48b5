// The one dispatch point of the vector kernels: for each instruction set a
// context of the kernels compiled for it, and the context of the set that
// simd::isa() chose, built once per process.
//
//   score       panels::score_tile: a register tile of users against item
//               panels (8 users with AVX-512's 32 registers, else 4);
//   score_narrow the same kernel over tiles of 1, 2 and 4 users, so that a
//               few users are not scored as a whole tile (each lane's sum is
//               the same whatever the tile);
//   count       panels::count_at_or_above: scores at or above thresholds;
//   above       panels::first_above: the first vector of scores with a lane
//               above a threshold (the cheap rejection of top-n selection);
//   triple<A>   step_triple: the component steps of a triple's three rows
//               over a block of components, with plain (A = PlainAccess) or
//               shared (RelaxedAccess) moves;
//   represent<A> represent: a feature row's representation, likewise;
//   batch       candidates::score_batch(_wide): the scores of a batch of
//               candidate negatives (transposed into vectors with AVX2 and
//               wider);
//   batch_single candidates::score_batch_single(_wide), likewise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/velbrik/CLproximity/access.hpp"
#include "models/velbrik/CLproximity/candidates.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/steps.hpp"
#include "models/velbrik/CLproximity/tiles.hpp"
#include "simd/simd.hpp"

namespace velbrik {

using ScoreFn = void (*)(const float *const *, std::int32_t, const float *, std::size_t, float *, std::size_t);
using CountFn = void (*)(const float *, std::size_t, const float *, std::int32_t, std::int32_t *);
using AboveFn = std::size_t (*)(const float *, std::size_t, float, std::size_t);
using TripleFn = bool (*)(const ComponentBlock &);
using RepresentFn = void (*)(const CSRMatrix *, RowRange, const float *, const float *, std::int32_t, double, float *);

struct Kernels {
    int width;       // items per panel (floats per vector)
    int tile_users;  // users per register tile
    ScoreFn score;
    CountFn count;
    AboveFn above;
    TripleFn triple_plain, triple_shared;
    RepresentFn represent_plain, represent_shared;
    BatchFn batch;
    BatchSingleFn batch_single;
    ScoreFn score_narrow[3];  // tiles of 1, 2 and 4 users

    // The kernel for a tile of `users` (1 to tile_users) users, and in
    // `lanes` the users it scores: the narrowest tile that holds them.
    ScoreFn score_for(int users, int &lanes) const {
        for (int j = 0; j < 3; ++j) {
            lanes = 1 << j;
            if (users <= lanes && lanes <= tile_users) return score_narrow[j];
        }
        lanes = tile_users;
        return score;
    }

    template <class A>
    TripleFn triple() const {
        return std::is_same_v<A, PlainAccess> ? triple_plain : triple_shared;
    }
    template <class A>
    RepresentFn represent() const {
        return std::is_same_v<A, PlainAccess> ? represent_plain : represent_shared;
    }
};

// The kernels of instruction set I, each compiled for it (ATTR: the target
// attribute that lets the compiler use its instructions).
template <simd::Isa I>
struct IsaKernels;

#define VELBRIK_ISA_KERNELS(I, ...)                                                                                   \
    template <>                                                                                                       \
    struct IsaKernels<I> {                                                                                            \
        static constexpr int kWidth = simd::Traits<I>::floats;                                                        \
        static constexpr int kTileUsers = simd::Traits<I>::registers >= 32 ? 8 : 4;                                   \
        __VA_ARGS__ static void score(const float *const *u, std::int32_t n, const float *p, std::size_t k, float *o, \
                                      std::size_t s) {                                                                \
            panels::score_tile<kWidth, kTileUsers>(u, n, p, k, o, s);                                                 \
        }                                                                                                             \
        template <int G>                                                                                              \
        __VA_ARGS__ static void score_narrow(const float *const *u, std::int32_t n, const float *p, std::size_t k,    \
                                             float *o, std::size_t s) {                                               \
            panels::score_tile<kWidth, G>(u, n, p, k, o, s);                                                          \
        }                                                                                                             \
        __VA_ARGS__ static void count(const float *s, std::size_t k, const float *t, std::int32_t m,                  \
                                      std::int32_t *c) {                                                              \
            panels::count_at_or_above<kWidth>(s, k, t, m, c);                                                         \
        }                                                                                                             \
        __VA_ARGS__ static std::size_t above(const float *s, std::size_t k, float t, std::size_t from) {              \
            return panels::first_above<kWidth>(s, k, t, from);                                                        \
        }                                                                                                             \
        template <class A>                                                                                            \
        __VA_ARGS__ static bool triple(const ComponentBlock &b) {                                                     \
            return step_triple<A, I>(b);                                                                              \
        }                                                                                                             \
        template <class A>                                                                                            \
        __VA_ARGS__ static void represent(const CSRMatrix *f, RowRange row, const float *e, const float *b,           \
                                          std::int32_t n, double scale, float *out) {                                 \
            velbrik::represent<A, I>(f, row, e, b, n, scale, out);                                                    \
        }                                                                                                             \
        static constexpr Kernels kernels() {                                                                          \
            return {kWidth,                                                                                           \
                    kTileUsers,                                                                                       \
                    score,                                                                                            \
                    count,                                                                                            \
                    above,                                                                                            \
                    triple<PlainAccess>,                                                                              \
                    triple<RelaxedAccess>,                                                                            \
                    represent<PlainAccess>,                                                                           \
                    represent<RelaxedAccess>,                                                                         \
                    kWidth >= 8 ? candidates::score_batch_wide : candidates::score_batch,                             \
                    kWidth >= 8 ? candidates::score_batch_single_wide : candidates::score_batch_single,               \
                    {score_narrow<1>, score_narrow<2>, score_narrow<4>}};                                             \
        }                                                                                                             \
    };

VELBRIK_ISA_KERNELS(simd::Isa::Avx512, [[gnu::target("avx512f")]])
VELBRIK_ISA_KERNELS(simd::Isa::Avx2, [[gnu::target("avx2")]])
VELBRIK_ISA_KERNELS(simd::Isa::Sse2)
#undef VELBRIK_ISA_KERNELS

// The kernels of the chosen instruction set.
inline const Kernels &kernels() {
    static const Kernels chosen = [] {
        switch (simd::isa()) {
            case simd::Isa::Avx512: return IsaKernels<simd::Isa::Avx512>::kernels();
            case simd::Isa::Avx2: return IsaKernels<simd::Isa::Avx2>::kernels();
            default: return IsaKernels<simd::Isa::Sse2>::kernels();
        }
    }();
    return chosen;
}

}  // namespace velbrik
