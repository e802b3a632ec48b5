// Limit checks of a function's inputs, shared by every module.
//
// The compute sections index the caller's memory without bounds checks, so
// a function verifies everything it will index with before it touches an
// output or a model, takes a lock or allocates: ids within a bound, buffers
// long enough, counts that fit in 32 bits, a team size that is neither
// negative nor absurdly large, index arrays that the call does not overwrite
// while it uses them.
//
// Each check returns true when the input is within its limit.  Otherwise it
// writes one line "[ERROR] <function>: <message>" (a single fprintf to the
// process's standard error, like every diagnostic) naming the argument and the
// offending value, and returns false; the function then returns None with
// everything untouched.  Every check is linear in the input it looks at.
#pragma once

#include "frame/compat.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "frame/failure.hpp"

#if defined(_OPENMP)
#include <omp.h>

#include <algorithm>
#endif

// One "[ERROR]" line of a function named at run time, recorded as a refused
// input (frame/failure.hpp).
#define ORVANE_LIMIT_ERROR(fn, fmt, ...) \
    ::frame::failure::report(::frame::failure::Kind::Input, "[ERROR] %s: " fmt, (fn)__VA_OPT__(, ) __VA_ARGS__)

namespace frame::limits {

// An integer argument with a lower limit: "<name> must be >= <minimum> (got <value>)".
inline bool at_least(const char *fn, const char *name, long long value, long long minimum) {
    if (value >= minimum) return true;
    ORVANE_LIMIT_ERROR(fn, "%s must be >= %lld (got %lld)\n", name, minimum, value);
    return false;
}

// An integer argument with an upper limit: "<name> must be <= <maximum> (got <value>)".
inline bool at_most(const char *fn, const char *name, long long value, long long maximum) {
    if (value <= maximum) return true;
    ORVANE_LIMIT_ERROR(fn, "%s must be <= %lld (got %lld)\n", name, maximum, value);
    return false;
}

#if defined(_OPENMP)
// The largest team a parallel function accepts: four times the processors
// available to the process, and never below 256, so that no team a large
// machine can use is refused while the counts that would make the OpenMP
// runtime fail to create its threads (and end the process) are.
inline int thread_limit() {
    static const int limit = std::max(256, 4 * omp_get_num_procs());
    return limit;
}

// The team of a parallel region for num_threads: 0 selects the OpenMP
// default (which OMP_NUM_THREADS sets).
inline int team_size(int num_threads) { return num_threads == 0 ? omp_get_max_threads() : num_threads; }

// The team num_threads asks for is within thread_limit(), the OpenMP default
// included.
inline bool team_fits(const char *fn, int num_threads) {
    const int limit = thread_limit();
    if (num_threads != 0) return at_most(fn, "num_threads", num_threads, limit);
    const int team = team_size(0);
    if (team <= limit) return true;
    ORVANE_LIMIT_ERROR(fn, "num_threads must be <= %d (got 0, which selects the OpenMP default of %d threads)\n", limit,
                       team);
    return false;
}

// The team size of a parallel region: not negative, and within the limit.
inline bool threads(const char *fn, int num_threads) {
    return at_least(fn, "num_threads", num_threads, 0) && team_fits(fn, num_threads);
}

// _thread_limit(): thread_limit() as a Python int.
inline PyObject *thread_limit_py(PyObject *, PyObject *) { return PyLong_FromLong(thread_limit()); }

inline constexpr const char kThreadLimitDoc[] =
    "_thread_limit()\n"
    "\n"
    "The largest num_threads the parallel functions of this module accept:\n"
    "max(256, 4 * the processors available to the process).\n";
#endif

// A buffer whose length the function takes as a signed 32-bit count.
inline bool length_fits(const char *fn, const char *name, Py_ssize_t length) {
    if (length <= INT32_MAX) return true;
    ORVANE_LIMIT_ERROR(fn, "%s has %zd elements, more than a signed 32-bit count holds\n", name, length);
    return false;
}

// A buffer that must hold at least `need` elements; `what` says where the
// need comes from ("no_examples", "rows of ranks").
inline bool length_at_least(const char *fn, const char *name, Py_ssize_t length, Py_ssize_t need, const char *what) {
    if (length >= need) return true;
    ORVANE_LIMIT_ERROR(fn, "%s has length %zd, needs at least %zd (%s)\n", name, length, need, what);
    return false;
}

// A count of `unit` ("elements", "rows") that must not exceed `limit`.
inline bool count_at_most(const char *fn, const char *name, Py_ssize_t count, const char *unit, Py_ssize_t limit,
                          const char *what) {
    if (count <= limit) return true;
    ORVANE_LIMIT_ERROR(fn, "%s has %zd %s, more than %zd (%s)\n", name, count, unit, limit, what);
    return false;
}

// A product of two counts that the function computes in 32-bit arithmetic.
inline bool product_fits(const char *fn, const char *what, long long a, long long b) {
    const long long product = a * b;  // both factors are 32-bit counts
    if (product >= INT32_MIN && product <= INT32_MAX) return true;
    ORVANE_LIMIT_ERROR(fn, "%s = %lld * %lld = %lld overflows a signed 32-bit count\n", what, a, b, product);
    return false;
}

// Every id in [0, bound): ids[i] for i < count, or, with `at`, ids[at[i]]
// (the positions an index array selects, already checked to be in range).
// `what` names the bound ("rows of user_features").
inline bool ids_below(const char *fn, const char *name, const std::int32_t *ids, Py_ssize_t count, std::int32_t bound,
                      const char *what, const std::int32_t *at = nullptr) {
    // One unsigned comparison covers both ends; a fast scan first, the
    // offending position only when there is one.
    const std::uint32_t limit = bound < 0 ? 0u : static_cast<std::uint32_t>(bound);
    bool ok = true;
    if (at == nullptr) {
        for (Py_ssize_t i = 0; i < count; ++i) ok &= static_cast<std::uint32_t>(ids[i]) < limit;
    } else {
        for (Py_ssize_t i = 0; i < count; ++i) ok &= static_cast<std::uint32_t>(ids[at[i]]) < limit;
    }
    if (ok) return true;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Py_ssize_t pos = at == nullptr ? i : at[i];
        if (static_cast<std::uint32_t>(ids[pos]) >= limit) {
            ORVANE_LIMIT_ERROR(fn, "%s[%zd]=%d is out of range [0, %d) (%s)\n", name, pos, ids[pos], bound, what);
            break;
        }
    }
    return false;
}

// A named range of the caller's memory.
struct Span {
    const char *name;
    const void *data;
    Py_ssize_t bytes;
    const char *field = "";  // appended to the name in messages (".indices")

    bool overlaps(const Span &o) const {
        if (data == nullptr || o.data == nullptr || bytes <= 0 || o.bytes <= 0) return false;
        const auto a = reinterpret_cast<std::uintptr_t>(data);
        const auto b = reinterpret_cast<std::uintptr_t>(o.data);
        return a < b + static_cast<std::uintptr_t>(o.bytes) && b < a + static_cast<std::uintptr_t>(bytes);
    }
};

// A short list of spans, built on the stack.
struct Spans {
    static constexpr int kCapacity = 32;
    Span items[kCapacity];
    int count = 0;

    Spans(std::initializer_list<Span> spans = {}) {
        for (const Span &s : spans) add(s);
    }
    Spans &add(const Span &s) {
        if (count < kCapacity) items[count++] = s;
        return *this;
    }
    const Span *begin() const { return items; }
    const Span *end() const { return items + count; }
};

// The arrays whose values the call indexes with must not share memory with
// the arrays it writes: a write would move an index that was checked.
inline bool disjoint(const char *fn, const Spans &indexing, const Spans &written) {
    for (const Span &r : indexing) {
        for (const Span &w : written) {
            if (r.overlaps(w)) {
                ORVANE_LIMIT_ERROR(fn, "%s%s shares memory with %s%s, which the call writes\n", r.name, r.field, w.name,
                                   w.field);
                return false;
            }
        }
    }
    return true;
}

}  // namespace frame::limits

#if defined(_OPENMP)
// The PyMethodDef entry of a parallel module's _thread_limit.
#define ORVANE_THREAD_LIMIT_FUNCTION \
    {"_thread_limit", frame::limits::thread_limit_py, METH_NOARGS, frame::limits::kThreadLimitDoc}
#endif
