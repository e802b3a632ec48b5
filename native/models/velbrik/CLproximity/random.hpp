// The generators of the trainers' draws.
//
// CandidateGenerator, of the WARP trainers.  Negative (and, for k-OS,
// positive) candidates are drawn from a generator of our own: one PCG32 state
// per thread, started from a fixed seed, never seeded from the caller's
// random_state, continuing from call to call unless the caller seeds it
// (seeded(), the modules' _seed_generator).  A draw is a non-negative 31-bit
// value reduced with the remainder operator, so every item row of any
// catalogue that fits in int32 can be drawn.  The state is a plain value: a
// batch of draws can be taken ahead and the generator rewound to the state
// after the draw that was actually used.
#pragma once

#include <cstdint>

namespace velbrik {

struct CandidateGenerator {
    static constexpr std::uint64_t kDefaultState = 0x853c49e6748fea9bULL;
    static constexpr std::uint64_t kIncrement = 0xda3e39cb94b95bdbULL;  // odd
    std::uint64_t state = kDefaultState;

    // Next non-negative 31-bit value.
    std::int32_t next() {
        const std::uint64_t old = state;
        state = old * 6364136223846793005ULL + kIncrement;
        const std::uint32_t xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
        const std::uint32_t rot = static_cast<std::uint32_t>(old >> 59u);
        const std::uint32_t out = (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
        return static_cast<std::int32_t>(out >> 1);
    }

    // A draw in [0, rows) for rows >= 1.
    std::int32_t below(std::int32_t rows) { return next() % rows; }

    // The generator PCG32's seeding gives for `seed` (on our stream): from
    // state 0, one step, the seed added, one more step.
    static CandidateGenerator seeded(std::uint64_t seed) {
        CandidateGenerator g;
        g.state = 0;
        g.next();
        g.state += seed;
        g.next();
        return g;
    }

    // The generator of thread `t` of a team whose first thread is seeded with
    // `seed` (the seeds of the other threads are spread by a multiple of the
    // golden ratio).
    static CandidateGenerator of_thread(std::uint64_t seed, int t) {
        return seeded(seed + static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ULL);
    }
};

// The calling thread's generator (per module, per thread).
inline CandidateGenerator &thread_generator() {
    thread_local CandidateGenerator generator;
    return generator;
}

// The generator of the BPR trainer, one per thread, seeded from the caller's
// random_state: a 32-bit linear congruential step, its output tempered like
// the Mersenne Twister's, the top 31 bits returned.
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

}  // namespace velbrik
