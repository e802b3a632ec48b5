// Scratch memory of a call, or of one thread of a call's parallel region,
// and the sharing of a region's work among threads of which some may have
// failed to get theirs.
//
// Scratch<T> owns an array of T from the native heap (malloc, calloc or
// aligned_alloc) and frees it when it goes out of scope; ok() says whether
// the allocation succeeded.  Allocations are made once per call or once per
// thread, before any loop.
//
// Team: the threads of one parallel region that each need scratch.  Every
// thread calls joined(ok) once it has tried to allocate (a thread without
// scratch prints its "[ERROR]" line there), then the loops of the region go
// through own_blocks() or share(); after the region the calling thread calls
// settle(), which records a Memory failure when part of the output was left
// unwritten (frame/failure.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "frame/failure.hpp"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace frame {

template <class T>
class Scratch {
  public:
    Scratch() = default;
    // `count` elements, uninitialised.
    explicit Scratch(std::size_t count) : data_(static_cast<T *>(std::malloc(sizeof(T) * count))) {}
    // `count` elements set to zero bytes.
    static Scratch zeroed(std::size_t count) { return Scratch(static_cast<T *>(std::calloc(count, sizeof(T)))); }
    // `count` elements at an address that is a multiple of `alignment`
    // (sizeof(T) * count a multiple of it).
    static Scratch aligned(std::size_t alignment, std::size_t count) {
        return Scratch(static_cast<T *>(std::aligned_alloc(alignment, sizeof(T) * count)));
    }

    Scratch(Scratch &&other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    Scratch &operator=(Scratch &&other) noexcept {
        std::swap(data_, other.data_);
        return *this;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { std::free(data_); }

    bool ok() const { return data_ != nullptr; }
    T *get() const { return data_; }
    T &operator[](std::size_t i) const { return data_[i]; }

  private:
    explicit Scratch(T *data) : data_(data) {}
    T *data_ = nullptr;
};

// True when every one of `scratch` was obtained.
template <class... S>
bool all_ok(const S &...scratch) {
    return (scratch.ok() && ...);
}

#if defined(_OPENMP)
// The threads of one parallel region of function `fn`, whose scratch
// failures read "[ERROR] <fn>: <what>".  Created before the region.
class Team {
  public:
    // One index after another to the threads that ask, for share().
    using Counter = std::atomic<std::int64_t>;

    Team(const char *fn, const char *what) : failures_(fn, what) {}

    // In the region, by every thread once it has tried to get its scratch;
    // returns when the whole team has.
    void joined(bool ok) {
        if (!ok) failures_.failed();
#pragma omp barrier
    }

    // Indices [0, n) in static blocks, one block per thread; a thread without
    // scratch leaves its block undone.  Reached by every thread.
    template <class Body>
    void own_blocks(bool ok, std::int64_t n, Body &&body) {
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) {
            if (!ok) {
                failures_.lost_work();
                continue;
            }
            body(i);
        }
    }

    // Indices [0, n), each to one thread: with every thread's scratch in
    // place, a worksharing loop (static blocks, or one index at a time to
    // whichever thread asks next); otherwise the threads with scratch take
    // the indices from `next` one at a time, in increasing order, and the
    // others none, and when no thread has scratch nothing is done.  Reached
    // by every thread; returns when the whole team is done.
    template <bool Dynamic, class Body>
    void share(bool ok, Counter &next, std::int64_t n, Body &&body) {
        // After joined(), every thread sees the same count, so either all of
        // them enter the worksharing loop or none does.
        if (failures_.count() == 0) {
            if constexpr (Dynamic) {
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t i = 0; i < n; ++i) body(i);
            } else {
#pragma omp for schedule(static)
                for (std::int64_t i = 0; i < n; ++i) body(i);
            }
            return;
        }
        if (failures_.count() == omp_get_num_threads()) failures_.lost_work();
        if (ok) {
            for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
                 i = next.fetch_add(1, std::memory_order_relaxed))
                body(i);
        }
#pragma omp barrier
    }

    // As share<true>, with the indices [0, n) handed out in increasing order
    // `chunk` at a time (one at a time: the order of a dynamic schedule of
    // chunk 1) to whichever thread with scratch asks next (all of them to the
    // threads with scratch; none when no thread has it), except that a
    // thread asks for its next chunk when it starts on the last index of the
    // current one, so that it can prepare for what follows: body(i, j) works
    // on i, and j is the index the thread takes next (n or more when there is
    // none).  Reached by every thread; returns when the whole team is done.
    template <class Body>
    void share_ahead(bool ok, Counter &next, std::int64_t n, std::int64_t chunk, Body &&body) {
        const int threads = omp_get_num_threads();
        if (failures_.count() == threads) failures_.lost_work();
        if (ok && threads == 1) {
            for (std::int64_t i = 0; i < n; ++i) body(i, i + 1);
        } else if (ok) {
            std::int64_t i = next.fetch_add(chunk, std::memory_order_relaxed);
            while (i < n) {
                const std::int64_t end = i + chunk < n ? i + chunk : n;
                for (; i + 1 < end; ++i) body(i, i + 1);
                const std::int64_t j = next.fetch_add(chunk, std::memory_order_relaxed);
                body(i, j);
                i = j;
            }
        }
#pragma omp barrier
    }

    // After the region, on the calling thread.
    void settle() const { failures_.settle(); }

  private:
    failure::TeamFailures failures_;
};
#endif

}  // namespace frame
