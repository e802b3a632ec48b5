// Element access policies of the model kernels.
//
// The single-threaded code reads and writes the model's arrays with plain
// memory access.  The multi-threaded trainer shares one model between the
// threads of its team without locks; there every element is read and written
// whole through relaxed atomic loads and stores, which add no ordering and on
// common hardware compile to the same plain moves.
#pragma once

#include <atomic>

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

}  // namespace velbrik
