// The failure record of a module: whether the calling thread's last call of
// one of the module's functions failed to produce its full result, and why.
//
// A function reports every "[ERROR]" line through report() (the macros
// ORVANE_ERROR, ORVANE_MEMORY_ERROR and ORVANE_LIMIT_ERROR), which writes the
// line and keeps the text of the call's first one, without "[ERROR] " and the
// newline, with its kind:
//   Input   an input the function refused (a limit check, mismatched lengths);
//   Memory  scratch memory that could not be allocated, so that the output
//           was left untouched or incomplete.
// "[WARN]" lines (nothing to do) are not failures.
//
// The record is per module (each module is a single translation unit, so the
// state below is its own) and per thread; binding a call's arguments clears
// it (frame::Bound::bind), so it describes the calling thread's last call.
// The module's private function _take_failure() hands it to Python and
// clears it.
//
// The threads of a parallel region do not write the record (thread 0 of a
// team is the calling thread, and another thread may take over the work of
// one that failed): they count their scratch failures in a TeamFailures, and
// after the region has joined the calling thread records a Memory failure if
// part of the output was left unwritten.
#pragma once

#include "frame/compat.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace frame::failure {

enum class Kind : std::uint8_t { None, Input, Memory };

struct Record {
    Kind kind;
    char message[1024];  // a longer line is kept truncated
};

static thread_local Record t_record;

// Forgets the calling thread's last failure.
inline void clear() { t_record.kind = Kind::None; }

// Keeps `text` ("<function>: <message>", a trailing newline dropped) as the
// calling thread's failure of `kind`, unless its call has recorded one already.
inline void record(Kind kind, const char *text) {
    if (t_record.kind != Kind::None) return;  // the call's first line counts
    std::size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len >= sizeof t_record.message) len = sizeof t_record.message - 1;
    std::memcpy(t_record.message, text, len);
    t_record.message[len] = '\0';
    t_record.kind = kind;
}

// Writes one diagnostic line `fmt` (which begins with "[ERROR] " and ends
// with a newline) in a single formatted write, and records it as a failure
// of `kind`.
[[gnu::format(printf, 2, 3)]] inline void report(Kind kind, const char *fmt, ...) {
    constexpr std::size_t kLevel = sizeof "[ERROR] " - 1;
    std::va_list args, copy;
    va_start(args, fmt);
    va_copy(copy, args);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    if (t_record.kind == Kind::None) {
        char text[sizeof t_record.message + kLevel];
        std::vsnprintf(text, sizeof text, fmt, copy);
        record(kind, std::strlen(text) >= kLevel ? text + kLevel : text);
    }
    va_end(copy);
}

// Scratch failures of the threads of one parallel region of function `fn`,
// whose line reads "[ERROR] <fn>: <what>".
class TeamFailures {
  public:
    TeamFailures(const char *fn, const char *what) : fn_(fn), what_(what) {}
    TeamFailures(const TeamFailures &) = delete;
    TeamFailures &operator=(const TeamFailures &) = delete;

    // A thread of the team that has no scratch: prints the line, once per
    // failing thread.
    void failed() {
        std::fprintf(stderr, "[ERROR] %s: %s\n", fn_, what_);
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    // Threads that have called failed(); all of them after a barrier.
    int count() const { return count_.load(std::memory_order_relaxed); }
    // A thread leaves part of the output unwritten.
    void lost_work() { lost_.store(true, std::memory_order_relaxed); }

    // After the region, on the calling thread: a Memory failure when work was
    // lost (the line was printed by the team).
    void settle() const {
        if (!lost_.load(std::memory_order_relaxed)) return;
        char text[sizeof t_record.message];
        std::snprintf(text, sizeof text, "%s: %s", fn_, what_);
        record(Kind::Memory, text);
    }

  private:
    const char *fn_;
    const char *what_;
    std::atomic<int> count_{0};
    std::atomic<bool> lost_{false};
};

// _take_failure(): None, or (kind, message), and the record cleared.
inline PyObject *take(PyObject *, PyObject *) {
    Record &r = t_record;
    if (r.kind == Kind::None) Py_RETURN_NONE;
    const char *kind = r.kind == Kind::Input ? "input" : "memory";
    r.kind = Kind::None;
    return Py_BuildValue("(ss)", kind, r.message);
}

inline constexpr const char kTakeDoc[] = "_take_failure()\n"
                                         "\n"
                                         "Whether this thread's last call of a function of this module failed to\n"
                                         "produce its full result: None, or (kind, message), where kind is 'input'\n"
                                         "(an input was refused) or 'memory' (scratch memory could not be allocated;\n"
                                         "the output is untouched or incomplete) and message is the text of the\n"
                                         "call's first [ERROR] line.  Clears the record.\n";

}  // namespace frame::failure

// The PyMethodDef entry of a module's _take_failure.
#define ORVANE_TAKE_FAILURE_FUNCTION {"_take_failure", frame::failure::take, METH_NOARGS, frame::failure::kTakeDoc}
