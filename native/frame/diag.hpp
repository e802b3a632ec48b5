// Diagnostic lines on the process's standard error stream.
//
// Every line is one formatted write through C stdio (file descriptor 2), not
// through Python's sys.stderr: "[LEVEL] <function>: <message>".  The function
// name and the message format must be string literals so the whole line is a
// single fprintf call.  "[ERROR]" lines are also the call's failure record
// (frame/failure.hpp).
#pragma once

#include <cstdio>

#include "frame/failure.hpp"

#define ORVANE_DIAG(level, fn, fmt, ...) std::fprintf(stderr, level fn ": " fmt __VA_OPT__(, ) __VA_ARGS__)

// "[DEBUG]" lines only when the call asked for them; "[WARN]"/"[ERROR]" always.
#define ORVANE_DEBUG(verbose, fn, fmt, ...)                                       \
    do {                                                                          \
        if (verbose) ORVANE_DIAG("[DEBUG] ", fn, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
// A "[DEBUG]" line whose text after the level is given whole, for the few
// lines that do not read "<function>: <message>".
#define ORVANE_DEBUG_TEXT(verbose, fmt, ...)                                          \
    do {                                                                              \
        if (verbose) std::fprintf(stderr, "[DEBUG] " fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define ORVANE_WARN(fn, fmt, ...) ORVANE_DIAG("[WARN] ", fn, fmt __VA_OPT__(, ) __VA_ARGS__)
// An input the function refuses.
#define ORVANE_ERROR(fn, fmt, ...) \
    ::frame::failure::report(::frame::failure::Kind::Input, "[ERROR] " fn ": " fmt __VA_OPT__(, ) __VA_ARGS__)
// Scratch memory the calling thread could not allocate, leaving the output
// untouched or incomplete.
#define ORVANE_MEMORY_ERROR(fn, fmt, ...) \
    ::frame::failure::report(::frame::failure::Kind::Memory, "[ERROR] " fn ": " fmt __VA_OPT__(, ) __VA_ARGS__)
