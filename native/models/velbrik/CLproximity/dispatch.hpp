// The one dispatch point of the vector kernels: for each instruction set a
// context of the kernels compiled for it, and the context of the set that
// simd::isa() chose, built once per process.
//
//   score       panels::score_tile: a register tile of users against item
//               panels (8 users with AVX-512's 32 registers, else 4);
//   count       panels::count_at_or_above: scores at or above thresholds;
//   above       panels::first_above: the first vector of scores with a lane
//               above a threshold (the cheap rejection of top-n selection);
//   step<A>     step_rows: a block of latent components of a feature row,
//               with plain (A = PlainAccess) or shared (RelaxedAccess) moves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/velbrik/CLproximity/access.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/steps.hpp"
#include "models/velbrik/CLproximity/tiles.hpp"
#include "simd/simd.hpp"

namespace velbrik {

using ScoreFn = void (*)(const float *const *, std::int32_t, const float *, std::size_t, float *, std::size_t);
using CountFn = void (*)(const float *, std::size_t, const float *, std::int32_t, std::int32_t *);
using AboveFn = std::size_t (*)(const float *, std::size_t, float, std::size_t);

struct Kernels {
    int width;       // items per panel (floats per vector)
    int tile_users;  // users per register tile
    ScoreFn score;
    CountFn count;
    AboveFn above;
    RowStepFn<PlainAccess> step_plain;
    RowStepFn<RelaxedAccess> step_shared;

    template <class A>
    RowStepFn<A> step() const {
        if constexpr (std::is_same_v<A, PlainAccess>)
            return step_plain;
        else
            return step_shared;
    }
};

// The kernels of instruction set I, each compiled for it (ATTR: the target
// attribute that lets the compiler use its instructions).
template <simd::Isa I>
struct IsaKernels;

#define VELBRIK_ISA_KERNELS(I, ...)                                                                                    \
    template <>                                                                                                        \
    struct IsaKernels<I> {                                                                                             \
        static constexpr int kWidth = simd::Traits<I>::floats;                                                         \
        static constexpr int kTileUsers = simd::Traits<I>::registers >= 32 ? 8 : 4;                                    \
        __VA_ARGS__ static void score(const float *const *u, std::int32_t n, const float *p, std::size_t k, float *o,  \
                                      std::size_t s) {                                                                 \
            panels::score_tile<kWidth, kTileUsers>(u, n, p, k, o, s);                                                  \
        }                                                                                                              \
        __VA_ARGS__ static void count(const float *s, std::size_t k, const float *t, std::int32_t m,                   \
                                      std::int32_t *c) {                                                               \
            panels::count_at_or_above<kWidth>(s, k, t, m, c);                                                          \
        }                                                                                                              \
        __VA_ARGS__ static std::size_t above(const float *s, std::size_t k, float t, std::size_t from) {               \
            return panels::first_above<kWidth>(s, k, t, from);                                                         \
        }                                                                                                              \
        template <class A>                                                                                             \
        __VA_ARGS__ static void step(const CSRMatrix *f, std::int32_t a, std::int32_t b, float *P, float *G, float *S, \
                                     std::int32_t stride, std::int32_t count, const double *g, double alpha,           \
                                     const StepRule &r, double *sums) {                                                \
            step_rows<A, I>(f, a, b, P, G, S, stride, count, g, alpha, r, sums);                                       \
        }                                                                                                              \
        static constexpr Kernels kernels() {                                                                           \
            return {kWidth, kTileUsers, score, count, above, step<PlainAccess>, step<RelaxedAccess>};                  \
        }                                                                                                              \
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
