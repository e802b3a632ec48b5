// Candidate generator of the WARP trainers.
//
// Negative (and, for k-OS, positive) candidates are drawn from a generator of
// our own: one PCG32 state per thread, started from a fixed seed, never seeded
// from the caller's random_state, continuing from call to call.  A draw is a
// non-negative 31-bit value reduced with the remainder operator, so every
// item row of any catalogue that fits in int32 can be drawn.  The state is a
// plain value: a batch of draws can be taken ahead and the generator rewound
// to the state after the draw that was actually used.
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
};

// The calling thread's generator (per module, per thread).
inline CandidateGenerator &thread_generator() {
    thread_local CandidateGenerator generator;
    return generator;
}

}  // namespace velbrik
