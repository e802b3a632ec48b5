// Element access policies of the model kernels.
//
// The single-threaded code reads and writes the model's arrays with plain
// memory access.  The multi-threaded trainer shares one model between the
// threads of its team without locks; there every element is read and written
// whole through relaxed atomic loads and stores, which add no ordering and on
// common hardware compile to the same plain moves.
#pragma once

#include <atomic>
#include <type_traits>

#include "simd/simd.hpp"

namespace velbrik {

struct PlainAccess {
    template <class T>
    static T load(const T *p) {
        return *p;
    }
    template <class T>
    static void store(T *p, T v) {
        *p = v;
    }
};

// Lock-free shared updates: every element is read and written whole, with no
// ordering between threads (the model tolerates stale values by design).
struct RelaxedAccess {
    template <class T>
    static T load(const T *p) {
        return std::atomic_ref<T>(*const_cast<T *>(p)).load(std::memory_order_relaxed);
    }
    template <class T>
    static void store(T *p, T v) {
        std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
    }
};

// N floats of the model's arrays (N = the set's doubles per vector unless
// given) under policy A: plain vector moves, or shared-memory moves, which
// read and write every element whole (simd.hpp).
template <class A, simd::Isa I, int N = simd::Traits<I>::doubles>
[[gnu::always_inline]] inline simd::vec<float, N> load_f(const float *p) {
    if constexpr (std::is_same_v<A, PlainAccess>) {
        return simd::load<float, N>(p);
    } else {
        return simd::shared_load<N, simd::Traits<I>::encoding>(p);
    }
}

template <class A, simd::Isa I, int N = simd::Traits<I>::doubles>
[[gnu::always_inline]] inline void store_f(float *p, const simd::vec<float, N> &v) {
    if constexpr (std::is_same_v<A, PlainAccess>) {
        simd::store<float, N>(p, v);
    } else {
        simd::shared_store<N, simd::Traits<I>::encoding>(p, v);
    }
}

}  // namespace velbrik
