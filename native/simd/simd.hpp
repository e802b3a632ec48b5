// Vector types, memory moves and the choice of instruction set.
//
// The kernels compute in GCC vector extensions: vec<T, N> is N lanes of T,
// and every operation on it is lane-wise IEEE arithmetic, so a lane's result
// has the bits of the scalar code it stands for.
//
// Shared-memory moves: where other threads update the same arrays without
// locks, a vector of floats is read or written with one move instruction of
// its own, which the compiler neither splits, repeats nor merges.  A move
// reads or writes every naturally aligned 4-byte element of its operand
// whole (the processor may split a wide access, at cache-line or smaller
// aligned boundaries, never inside an aligned element), which is what
// relaxed element loads and stores guarantee: no element is torn and no
// ordering is added.  Clang, which builds the ThreadSanitizer modules, takes
// an element at a time through relaxed atomics instead, so that the
// sanitizer sees every shared access.
//
// Instruction sets: isa() is the widest the processor offers, chosen once
// per process (AVX-512, AVX2, else the x86-64 baseline SSE2).  The
// environment variable ORVANE_DISABLE_CPU_FEATURES (a comma-separated list
// of avx512f and avx2, read at that first choice) turns sets off at run time,
// so that one build's tests run every path on a wide machine; turning off a
// set turns off the wider ones built on it.  The build option
// ORVANE_KERNEL_ISA caps the choice at compile time (ORVANE_KERNEL_ISA_AVX2
// or _SSE2).  Traits<I> gives the vector widths of each.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace simd {

template <class T, int N>
struct Vector {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
    typedef T unaligned __attribute__((vector_size(N * sizeof(T)), aligned(sizeof(T))));
};

template <class T, int N>
using vec = typename Vector<T, N>::type;

// Unaligned loads and stores of private memory.
template <class T, int N>
[[gnu::always_inline]] inline vec<T, N> load(const T *p) {
    return *reinterpret_cast<const typename Vector<T, N>::unaligned *>(p);
}

template <class T, int N>
[[gnu::always_inline]] inline void store(T *p, vec<T, N> v) {
    *reinterpret_cast<typename Vector<T, N>::unaligned *>(p) = v;
}

// The greatest lane of v, which has no NaN lane: the halves are compared
// lane by lane until one lane is left (a max instruction per step).
template <int N>
[[gnu::always_inline]] inline float max_lane(vec<float, N> v) {
    if constexpr (N == 1) {
        return v[0];
    } else {
        vec<float, N / 2> lo, hi;
        __builtin_memcpy(&lo, &v, sizeof lo);
        __builtin_memcpy(&hi, reinterpret_cast<const char *>(&v) + sizeof lo, sizeof hi);
        return max_lane<N / 2>(hi > lo ? hi : lo);
    }
}

// How the instructions of a set are encoded: the SSE forms, or the VEX forms
// that code compiled for AVX must use (mixing in SSE forms costs a state
// transition).
enum class Encoding : std::uint8_t { Legacy, Vex };

// N floats of shared memory, read with one move (see above).
template <int N, Encoding E>
[[gnu::always_inline]] inline vec<float, N> shared_load(const float *p) {
    vec<float, N> v;
#if defined(__clang__)
    for (int i = 0; i < N; ++i)
        v[i] = std::atomic_ref<float>(*const_cast<float *>(p + i)).load(std::memory_order_relaxed);
#else
    using unaligned = typename Vector<float, N>::unaligned;
    if constexpr (N == 2) {
        static_assert(E == Encoding::Legacy);
        // Two floats: an 8-byte move into a 16-byte register.
        vec<float, 4> t;
        asm volatile("movq %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const unaligned *>(p)));
        v[0] = t[0];
        v[1] = t[1];
    } else if constexpr (E == Encoding::Legacy) {
        static_assert(N == 4);
        asm volatile("movups %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const unaligned *>(p)));
    } else if constexpr (N == 16) {
        asm volatile("vmovups %1, %0" : "=v"(v) : "m"(*reinterpret_cast<const unaligned *>(p)));
    } else {
        static_assert(N == 4 || N == 8);
        asm volatile("vmovups %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const unaligned *>(p)));
    }
#endif
    return v;
}

// N floats of shared memory, written with one move.
template <int N, Encoding E>
[[gnu::always_inline]] inline void shared_store(float *p, const vec<float, N> &v) {
#if defined(__clang__)
    for (int i = 0; i < N; ++i) std::atomic_ref<float>(p[i]).store(static_cast<float>(v[i]), std::memory_order_relaxed);
#else
    using unaligned = typename Vector<float, N>::unaligned;
    if constexpr (N == 2) {
        static_assert(E == Encoding::Legacy);
        const vec<float, 4> t = {v[0], v[1], 0.0f, 0.0f};
        asm volatile("movq %1, %0" : "=m"(*reinterpret_cast<unaligned *>(p)) : "x"(t));
    } else if constexpr (E == Encoding::Legacy) {
        static_assert(N == 4);
        asm volatile("movups %1, %0" : "=m"(*reinterpret_cast<unaligned *>(p)) : "x"(v));
    } else if constexpr (N == 16) {
        asm volatile("vmovups %1, %0" : "=m"(*reinterpret_cast<unaligned *>(p)) : "v"(v));
    } else {
        static_assert(N == 4 || N == 8);
        asm volatile("vmovups %1, %0" : "=m"(*reinterpret_cast<unaligned *>(p)) : "x"(v));
    }
#endif
}

// Lane-wise IEEE square root, exactly std::sqrt per lane: N = 2 is the SSE2
// width (sqrtpd), 4 the AVX2 width and 8 the AVX-512 width (vsqrtpd).
#if defined(__clang__)
template <int N>
[[gnu::always_inline]] inline vec<double, N> sqrt(vec<double, N> x) {
    return __builtin_elementwise_sqrt(x);
}
#else
template <int N>
[[gnu::always_inline]] inline vec<double, N> sqrt(vec<double, N> x) {
    vec<double, N> r;
    if constexpr (N == 8) {
        asm("vsqrtpd %1, %0" : "=v"(r) : "v"(x));
    } else if constexpr (N == 4) {
        asm("vsqrtpd %1, %0" : "=x"(r) : "x"(x));
    } else {
        static_assert(N == 2);
        asm("sqrtpd %1, %0" : "=x"(r) : "x"(x));
    }
    return r;
}
#endif

enum class Isa : std::uint8_t { Sse2, Avx2, Avx512 };

// Widths and registers of an instruction set.
template <Isa I>
struct Traits;
template <>
struct Traits<Isa::Sse2> {
    static constexpr int floats = 4, doubles = 2, registers = 16;
    static constexpr Encoding encoding = Encoding::Legacy;
};
template <>
struct Traits<Isa::Avx2> {
    static constexpr int floats = 8, doubles = 4, registers = 16;
    static constexpr Encoding encoding = Encoding::Vex;
};
template <>
struct Traits<Isa::Avx512> {
    static constexpr int floats = 16, doubles = 8, registers = 32;
    static constexpr Encoding encoding = Encoding::Vex;
};

// Whether `feature` is named in the comma-separated list ORVANE_DISABLE_CPU_FEATURES
// (case and spaces ignored).
inline bool disabled(const char *feature) {
    const char *list = std::getenv("ORVANE_DISABLE_CPU_FEATURES");
    if (list == nullptr) return false;
    const std::size_t n = std::strlen(feature);
    for (const char *p = list; *p != '\0';) {
        while (*p == ',' || *p == ' ') ++p;
        std::size_t i = 0;
        while (i < n && std::tolower(static_cast<unsigned char>(p[i])) == feature[i]) ++i;
        const char *end = p + i;
        while (*end == ' ') ++end;
        if (i == n && (*end == ',' || *end == '\0')) return true;
        while (*p != ',' && *p != '\0') ++p;
    }
    return false;
}

// The widest instruction set the processor offers, within the build's cap
// and what the environment turns off; chosen once per process.
inline Isa isa() {
    static const Isa chosen = [] {
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") && !disabled("avx2");
#if !defined(ORVANE_KERNEL_ISA_AVX2) && !defined(ORVANE_KERNEL_ISA_SSE2)
        if (avx2 && __builtin_cpu_supports("avx512f") && !disabled("avx512f")) return Isa::Avx512;
#endif
#if !defined(ORVANE_KERNEL_ISA_SSE2)
        if (avx2) return Isa::Avx2;
#endif
        return Isa::Sse2;
    }();
    return chosen;
}

inline const char *isa_name(Isa i) {
    switch (i) {
        case Isa::Avx512: return "avx512f";
        case Isa::Avx2: return "avx2";
        default: return "sse2";
    }
}

}  // namespace simd
